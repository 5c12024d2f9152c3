// SciPy's L-BFGS-B solve, driven from here (see scipy_lbfgsb.hpp).
#include "scipy_lbfgsb.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

#include "compat.hpp"
#include "fast_globals.hpp"
#include "module_state.hpp"
#include "numpy_layout.hpp"
#include "numpy_scalar.hpp"
#include "sqrt_binding.hpp"

namespace lvde {
namespace scipy {
namespace {

// ---------------------------------------------------------------------------
// What the driver relies on, and how it is watched.
//
// A name bound in one of SciPy's module namespaces: the object found there
// when the driver was bound (a process-lifetime reference, so that it is
// never another object at the same address), trusted while the namespace's
// stamp says a lookup would find it again.
struct Watch {
  PyObject* dict = nullptr;  // the module's namespace (its module is held)
  PyObject* key = nullptr;   // interned, process-lifetime
  PyObject* value = nullptr;
  compat::DictBinding binding;
  // Without the interpreter lock: the value that the last change of this
  // name announced (compared, never read through), written by the watcher
  // before the host stores it.
  PyObject* announced = nullptr;
};

// A Python function the solve runs through, with what decides what it does
// besides its name: its code, defaults and keyword defaults.
struct Body {
  PyObject* function = nullptr;
  PyObject* code = nullptr;
  PyObject* defaults = nullptr;
  PyObject* kwdefaults = nullptr;
  // Without the interpreter lock: what the last change of each announced,
  // as for a Watch.
  PyObject* announced_code = nullptr;
  PyObject* announced_defaults = nullptr;
  PyObject* announced_kwdefaults = nullptr;
};

// A class the solve makes instances of, or whose methods it runs: trusted
// while its stamp says that nothing of it or its bases changed.
struct ClassWatch {
  PyTypeObject* type = nullptr;  // held for the life of the process
  compat::TypeStamp stamp;
};

constexpr int kMaxWatches = 40;
constexpr int kMaxBodies = 8;
constexpr int kMaxClasses = 8;

// The core's arrays, made once, owned by the driver and handed to nobody
// else; each with its data (contiguous, native) and length.
struct CoreArray {
  PyObject* array = nullptr;
  char* data = nullptr;
  Py_ssize_t length = 0;
};

// One solve's arrays for the core: x, l, u, nbd, g, wa, iwa, task, ln_task
// (C) or csave (Fortran), lsave, isave, dsave. With the interpreter lock
// the driver has one; without it, a solve takes one of its own from a pool
// (below), so that threads solve at once.
struct Workspace {
  CoreArray x, l, u, nbd, g, wa, iwa, task, ln_task, lsave, isave, dsave;
  // The core's float arguments, made with the workspace (without the lock,
  // by the thread that made it).
  PyObject* factr = nullptr;
  PyObject* pgtol = nullptr;
};

enum class State : unsigned char { unbound, binding, bound, off };

struct Driver {
  State state = State::unbound;
  int release = 0;  // 100 * minor of SciPy 1.x
  PyObject* minimize = nullptr;
  PyObject* setulb = nullptr;
  PyObject* get_tool = nullptr;  // sys.monitoring.get_tool, where there is one
  PyTypeObject* float64 = nullptr;
  Watch watches[kMaxWatches];
  int watch_count = 0;
  Body bodies[kMaxBodies];
  int body_count = 0;
  ClassWatch classes[kMaxClasses];
  int class_count = 0;
  bool wide_ints = false;  // SciPy built with 64-bit integers for the core
  bool fortran = false;    // the core's older interface (up to 1.14)
  Workspace main;
  // What makes a workspace: numpy.zeros and the dtypes of its arrays
  // (process-lifetime references).
  PyObject* zeros = nullptr;
  PyObject* float_dtype = nullptr;
  PyObject* int_dtype = nullptr;
  PyObject* text_dtype = nullptr;
  PyObject* m = nullptr;  // the constants of every call of the core (small ints)
  PyObject* maxls = nullptr;
  PyObject* iprint = nullptr;
  bool busy = false;
};
Driver driver;

// ---------------------------------------------------------------------------
// SciPy 1.13, 1.15, 1.17 and 1.18: the options and constants of the solve.
//
// scipy/optimize/_lbfgsb_py.py, _minimize_lbfgsb() (1.13.1, 1.15.3, 1.17.1,
// 1.18.1): maxcor 10, gtol 1e-5, eps 1e-8, maxfun 15000, maxls 20 by
// default; factr = ftol / np.finfo(float).eps; the core's arrays sized from
// m = maxcor and n; the loop below. The solve passes ftol 0.1 and maxiter
// 10.
constexpr int kMaxcor = 10;
constexpr int kMaxls = 20;
constexpr double kFtol = 0.1;
constexpr double kGtol = 1e-5;
constexpr double kEps = 1e-8;
constexpr int kMaxiter = 10;
constexpr long kMaxfun = 15000;
constexpr int kN = 2;
// The core's task codes (task[0]) and the stop reasons the loop writes
// (task[1]) in that loop.
constexpr long kTaskFg = 3;
constexpr long kTaskNewX = 1;
constexpr long kTaskStop = 5;
constexpr long kStopMaxiter = 504;
constexpr long kStopMaxfun = 502;

// SciPy 1.13: the older interface of the same loop, on the Fortran core.
//
// scipy/optimize/_lbfgsb_py.py, _minimize_lbfgsb() (1.13.1): the same
// defaults and steps, with task and csave strings of 60 bytes (task set to
// "START" first; FG and NEW_X read as the task's first bytes; the stops
// written as their messages), iprint -1, and the integers of
// _lbfgsb.types.intvar.dtype. 1.14 was not read: it is left to minimize.
constexpr char kFortranStart[] = "START";
constexpr char kFortranStopMaxiter[] = "STOP: TOTAL NO. of ITERATIONS REACHED LIMIT";
constexpr char kFortranStopMaxfun[] = "STOP: TOTAL NO. of f AND g EVALUATIONS EXCEEDS LIMIT";
constexpr Py_ssize_t kFortranText = 60;

bool release_read(int release) {
  return release == kOldestRead || release == 115 || release == 117 || release == kNewestRead;
}
// More calls of the core than any solve of 10 iterations of at most 20
// line-search steps makes: the driver declines rather than loop on.
constexpr int kMaxCoreCalls = 1000;

// scipy/optimize/_numdiff.py, approx_derivative() with an absolute step and
// _eps_for_method() for float64 and '2-point' (1.13.1, 1.15.3, 1.17.1, 1.18.1): where
// x + h == x the step is np.finfo(np.float64).eps ** 0.5 * sign(x) *
// max(1, |x|), the sign of 0 being +1. eps ** 0.5 is 2^-26 exactly.
constexpr double kRelativeStep = 0x1p-26;

// ---------------------------------------------------------------------------
// Binding.

#if LVDE_FREE_THREADED
// ---------------------------------------------------------------------------
// Without the interpreter lock, the host's watchers stand in for the stamps.
//
// Every watched namespace has the driver's dictionary watcher
// (PyDict_AddWatcher, PyDict_Watch), every function the solve goes through
// its function watcher (PyFunction_AddWatcher) and every class its type
// watcher (PyType_AddWatcher, PyType_Watch). The host calls a dictionary's
// and a function's watchers before it stores the change, with the new
// value: the watcher writes that value to the name's `announced` word and
// then counts the change in `changes`. A solve trusts what it checked at a
// count of changes while the count is the same (read with acquire); after
// any change it checks again, and a name is good only where the lookup
// finds the recorded object and the last change announced that object too,
// so that a change announced but not yet stored is seen as a change. A class
// that changes (its type watcher is called once the change is made) turns
// the driver off for the process, as its stamp does with the lock.
// The workspaces of solves on several threads at once: a solve takes the
// first free slot from one that its thread's identity picks, so that a
// thread keeps using the same workspace, whose objects it made itself (the
// host counts their references without atomic operations then). A slot's
// workspace is made at its first use and kept for the life of the
// process; with every slot taken, the solve is minimize's.
constexpr int kSlots = 64;
Workspace* slots[kSlots];
int slot_taken[kSlots];

struct Watchers {
  int dict = -1;
  int function = -1;
  int type = -1;
  uint64_t changes = 0;   // changes counted by the watchers
  uint64_t verified = 0;  // the count at which the last check found all as recorded
  bool ever_verified = false;
};
Watchers watchers;

void count_change() { __atomic_fetch_add(&watchers.changes, 1, __ATOMIC_ACQ_REL); }

PyObject* announced(PyObject* const& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }
void announce(PyObject*& word, PyObject* value) {
  __atomic_store_n(&word, value, __ATOMIC_RELEASE);
}

// Not an object of the caller's: what a name is announced as after its
// namespace was cleared or replaced whole, until it is stored again.
PyObject* const kGone = reinterpret_cast<PyObject*>(&watchers);

bool same_key(PyObject* key, PyObject* watched) {
  return key == watched ||
         (key != nullptr && PyUnicode_CheckExact(key) && PyUnicode_Compare(key, watched) == 0);
}

int dict_changed(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject* new_value) {
  const int count = __atomic_load_n(&driver.watch_count, __ATOMIC_ACQUIRE);
  const bool by_key = event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED ||
                      event == PyDict_EVENT_DELETED;
  for (int k = 0; k < count; ++k) {
    Watch& w = driver.watches[k];
    if (w.dict != dict) continue;
    if (!by_key) {
      announce(w.announced, kGone);
    } else if (same_key(key, w.key)) {
      announce(w.announced, new_value);
    }
  }
  count_change();
  return 0;
}

int function_changed(PyFunction_WatchEvent event, PyFunctionObject* func, PyObject* new_value) {
  if (event != PyFunction_EVENT_MODIFY_CODE && event != PyFunction_EVENT_MODIFY_DEFAULTS &&
      event != PyFunction_EVENT_MODIFY_KWDEFAULTS) {
    return 0;
  }
  const int count = __atomic_load_n(&driver.body_count, __ATOMIC_ACQUIRE);
  for (int k = 0; k < count; ++k) {
    Body& b = driver.bodies[k];
    if (b.function != reinterpret_cast<PyObject*>(func)) continue;
    announce(event == PyFunction_EVENT_MODIFY_CODE       ? b.announced_code
             : event == PyFunction_EVENT_MODIFY_DEFAULTS ? b.announced_defaults
                                                         : b.announced_kwdefaults,
             new_value);
  }
  count_change();
  return 0;
}

int type_changed(PyTypeObject* type) {
  const int count = __atomic_load_n(&driver.class_count, __ATOMIC_ACQUIRE);
  for (int k = 0; k < count; ++k) {
    if (driver.classes[k].type == type) store_word(driver.state, State::off);
  }
  count_change();
  return 0;
}

bool add_watchers() {
  watchers.dict = PyDict_AddWatcher(dict_changed);
  if (watchers.dict < 0) return false;
  watchers.function = PyFunction_AddWatcher(function_changed);
  if (watchers.function < 0) return false;
  watchers.type = PyType_AddWatcher(type_changed);
  return watchers.type >= 0;
}
#endif

// Whether every key of `dict` is an exact string: without the lock, read
// under the dictionary's critical section, which its changes take too.
bool string_keys_only(PyObject* dict) {
#if LVDE_FREE_THREADED
  bool only = false;
  Py_BEGIN_CRITICAL_SECTION(dict);
  only = fast::only_string_keys(dict);
  Py_END_CRITICAL_SECTION();
  return only;
#else
  return fast::only_string_keys(dict);
#endif
}

// dict[name] at binding, borrowed: with the lock, as the dictionary holds
// it; without it, held for the life of the process (binding runs once), so
// that a thread rebinding the name cannot free it under the driver.
PyObject* dict_value(PyObject* dict, const char* name) {
#if LVDE_FREE_THREADED
  PyObject* value = nullptr;
  if (PyDict_GetItemStringRef(dict, name, &value) < 0) PyErr_Clear();
  return value;
#else
  return PyDict_GetItemString(dict, name);
#endif
}

PyObject* module_dict(PyObject* modules, const char* name) {
  PyObject* module = dict_value(modules, name);
  if (module == nullptr || !PyModule_CheckExact(module)) return nullptr;
  PyObject* dict = PyModule_GetDict(module);
  if (dict == nullptr || !PyDict_CheckExact(dict) || !string_keys_only(dict)) return nullptr;
#if LVDE_FREE_THREADED
  if (PyDict_Watch(watchers.dict, dict) < 0) {
    PyErr_Clear();
    return nullptr;
  }
#else
  Py_INCREF(module);  // kept for the life of the process, with its namespace
#endif
  return dict;
}

// Whether `value`, found under a name SciPy's solve goes through, is
// SciPy's or NumPy's own where it is a Python function: one defined in a
// module of theirs, not a stand-in of the caller's put there before the
// first solve (whose calls the driver would leave out). Runs no code.
bool defined_by_scipy_or_numpy(PyObject* value) {
  if (!PyFunction_Check(value)) return true;
  PyObject* globals = PyFunction_GET_GLOBALS(value);
  if (globals == nullptr || !PyDict_CheckExact(globals) || !string_keys_only(globals)) return false;
  bool own = false;
#if LVDE_FREE_THREADED
  PyObject* held = nullptr;
  if (PyDict_GetItemStringRef(globals, "__name__", &held) < 0) PyErr_Clear();
  const Ref name(held);
  PyObject* module = held;
#else
  PyObject* module = PyDict_GetItemString(globals, "__name__");
#endif
  if (module != nullptr && PyUnicode_CheckExact(module)) {
    const char* text = PyUnicode_AsUTF8(module);
    own = text != nullptr &&
          (std::strncmp(text, "scipy.", 6) == 0 || std::strcmp(text, "numpy") == 0 ||
           std::strncmp(text, "numpy.", 6) == 0);
  }
  PyErr_Clear();
  return own;
}

// Watches `name` of `dict`, found there now; null where it cannot be.
PyObject* watch(PyObject* dict, const char* name) {
  if (dict == nullptr || driver.watch_count == kMaxWatches) return nullptr;
  PyObject* key = PyUnicode_InternFromString(name);
  if (key == nullptr) return nullptr;
  Watch& w = driver.watches[driver.watch_count];
#if LVDE_FREE_THREADED
  // Looked up under the namespace's critical section, so that no change is
  // between its announcement and its store (the watcher is on already).
  PyObject* value = nullptr;
  Py_BEGIN_CRITICAL_SECTION(dict);
  value = Py_XNewRef(PyDict_GetItemWithError(dict, key));
  Py_END_CRITICAL_SECTION();
  if (value == nullptr || !defined_by_scipy_or_numpy(value)) {
    Py_XDECREF(value);
    Py_DECREF(key);
    return nullptr;
  }
  w.dict = dict;
  w.key = key;
  w.value = value;  // the reference taken above
  w.announced = value;
  __atomic_store_n(&driver.watch_count, driver.watch_count + 1, __ATOMIC_RELEASE);
#else
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr || !defined_by_scipy_or_numpy(value) ||
      compat::bind_dict_value(dict, key, value, w.binding) == Taken::declined) {
    Py_DECREF(key);
    return nullptr;
  }
  w.dict = dict;
  w.key = key;
  w.value = Py_NewRef(value);
  ++driver.watch_count;
#endif
  return value;
}

bool watch_body(PyObject* function) {
  if (function == nullptr || !PyFunction_Check(function) || driver.body_count == kMaxBodies) {
    return false;
  }
  Body& b = driver.bodies[driver.body_count];
  b.function = Py_NewRef(function);
#if LVDE_FREE_THREADED
  // Watched before its fields are read: a change announced meanwhile is
  // kept as announced (and declined against, if it is not what was read).
  b.announced_code = b.announced_defaults = b.announced_kwdefaults = kGone;
  __atomic_store_n(&driver.body_count, driver.body_count + 1, __ATOMIC_RELEASE);
#endif
  b.code = Py_NewRef(PyFunction_GET_CODE(function));
  b.defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(function));
  b.kwdefaults = Py_XNewRef(PyFunction_GET_KW_DEFAULTS(function));
#if LVDE_FREE_THREADED
  for (auto [word, value] :
       {std::pair{&b.announced_code, b.code}, std::pair{&b.announced_defaults, b.defaults},
        std::pair{&b.announced_kwdefaults, b.kwdefaults}}) {
    PyObject* unset = kGone;
    __atomic_compare_exchange_n(word, &unset, value, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  }
#else
  ++driver.body_count;
#endif
  return true;
}

bool watch_class(PyObject* cls) {
  if (cls == nullptr || !PyType_Check(cls) || driver.class_count == kMaxClasses) return false;
  ClassWatch& c = driver.classes[driver.class_count];
  c.type = reinterpret_cast<PyTypeObject*>(cls);
  // A lookup on the class gives it a version tag where it had none yet
  // (type_getattro() through _PyType_Lookup(), Objects/typeobject.c).
  Ref init(PyObject_GetAttrString(cls, "__init__"));
  if (!init) return false;
#if LVDE_FREE_THREADED
  // Watched first, then given a version tag: the host calls the watchers
  // of a changed class only where it has one (type_modified_unlocked(),
  // Objects/typeobject.c, 3.13), and the tag is taken away by the change.
  if (PyType_Watch(watchers.type, cls) < 0) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnstable_Type_AssignVersionTag(c.type)) return false;
  Py_INCREF(cls);
  __atomic_store_n(&driver.class_count, driver.class_count + 1, __ATOMIC_RELEASE);
#else
  if (!compat::plain_namespaces_stamp(c.type, c.stamp)) return false;
  Py_INCREF(cls);
  ++driver.class_count;
#endif
  return true;
}

// SciPy's release as 100 * minor of 1.x, from scipy.__version__, or 0.
int release_of(PyObject* modules) {
  PyObject* dict = module_dict(modules, "scipy");
  PyObject* version = dict ? dict_value(dict, "__version__") : nullptr;
  const char* text = version && PyUnicode_CheckExact(version) ? PyUnicode_AsUTF8(version) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return 0;
  }
  char* end = nullptr;
  const long major = std::strtol(text, &end, 10);
  if (major != 1 || *end != '.') return 0;
  const long minor = std::strtol(end + 1, &end, 10);
  return minor >= 0 && minor < 100 ? static_cast<int>(100 + minor) : 0;
}

// numpy.zeros(length, dtype) as one of the core's arrays.
bool make_array(PyObject* zeros, PyObject* dtype, Py_ssize_t length, Py_ssize_t item,
                CoreArray& a) {
  Ref n(PyLong_FromSsize_t(length));
  if (!n) return false;
  PyObject* args[] = {n.get(), dtype};
  Ref array(PyObject_Vectorcall(zeros, args, 2, nullptr));
  if (!array || Py_TYPE(array.get()) != fast::numpy_ndarray) return false;
  a.data = numpy::contiguous_data(array.get(), length, item);
  if (a.data == nullptr) return false;
  a.length = length;
  a.array = array.release();
  return true;
}

// What every release read here has in common: the functions minimize goes
// through on its way to the core, by the names each caller finds them under.
//
// scipy/optimize/_minimize.py: minimize() calls _minimize_lbfgsb;
// _lbfgsb_py.py: _minimize_lbfgsb() calls _prepare_scalar_function and
// _lbfgsb.setulb; _optimize.py: _prepare_scalar_function() makes a
// ScalarFunction; _differentiable_functions.py: its gradient is
// approx_derivative; _numdiff.py: approx_derivative() steps through
// _dense_difference (1.13.1, 1.15.3, 1.17.1, 1.18.1).
bool bind_functions(PyObject* modules) {
  PyObject* minimize_ns = module_dict(modules, "scipy.optimize._minimize");
  PyObject* lbfgsb_ns = module_dict(modules, "scipy.optimize._lbfgsb_py");
  PyObject* optimize_ns = module_dict(modules, "scipy.optimize._optimize");
  PyObject* functions_ns = module_dict(modules, "scipy.optimize._differentiable_functions");
  PyObject* numdiff_ns = module_dict(modules, "scipy.optimize._numdiff");
  PyObject* minimize = watch(minimize_ns, "minimize");
  PyObject* lbfgsb = watch(minimize_ns, "_minimize_lbfgsb");
  PyObject* prepare = watch(lbfgsb_ns, "_prepare_scalar_function");
  PyObject* core = watch(lbfgsb_ns, "_lbfgsb");
  PyObject* scalar_function = watch(optimize_ns, "ScalarFunction");
  PyObject* derivative = watch(functions_ns, "approx_derivative");
  PyObject* difference = watch(numdiff_ns, "_dense_difference");
  if (!watch_body(minimize) || !watch_body(lbfgsb) || !watch_body(prepare) ||
      !watch_body(derivative) || !watch_body(difference) || !watch_class(scalar_function) ||
      !watch_class(watch(lbfgsb_ns, "OptimizeResult")) || core == nullptr ||
      !PyModule_CheckExact(core)) {
    return false;
  }
  // The helpers they call on the way, where the release has them.
  for (auto [ns, name] :
       {std::pair{minimize_ns, "standardize_constraints"}, std::pair{minimize_ns, "_wrap_callback"},
        std::pair{lbfgsb_ns, "_check_unknown_options"}, std::pair{numdiff_ns, "_prepare_bounds"},
        std::pair{numdiff_ns, "_eps_for_method"},
        std::pair{numdiff_ns, "_adjust_scheme_to_bounds"}}) {
    if (dict_value(ns, name) != nullptr && watch(ns, name) == nullptr) return false;
  }
  // The wrappers that later releases made classes of (1.17 and 1.18), where
  // there are.
  for (auto [ns, name] :
       {std::pair{functions_ns, "_ScalarFunctionWrapper"},
        std::pair{functions_ns, "_ScalarGradWrapper"}, std::pair{numdiff_ns, "_Fun_Wrapper"},
        std::pair{numdiff_ns, "MapWrapper"}}) {
    if (dict_value(ns, name) != nullptr && !watch_class(watch(ns, name))) return false;
  }
  PyObject* core_ns = PyModule_GetDict(core);
  if (core_ns == nullptr || !PyDict_CheckExact(core_ns) || !string_keys_only(core_ns)) {
    return false;
  }
#if LVDE_FREE_THREADED
  if (PyDict_Watch(watchers.dict, core_ns) < 0) {
    PyErr_Clear();
    return false;
  }
#endif
  Py_INCREF(core);
  PyObject* setulb = watch(core_ns, "setulb");
  // A C function (1.15 on), or f2py's wrapper of the Fortran routine.
  if (setulb == nullptr ||
      !(PyCFunction_Check(setulb) ||
        (driver.fortran && std::strcmp(Py_TYPE(setulb)->tp_name, "fortran") == 0))) {
    return false;
  }
  // The NumPy functions they call on the way, all read from numpy's
  // namespace as `np.<name>`.
  PyObject* numpy_ns = module_dict(modules, "numpy");
  for (const char* name : {"asarray", "atleast_1d", "array", "zeros", "copy", "array_equal",
                           "isscalar", "where", "maximum", "abs", "finfo"}) {
    if (watch(numpy_ns, name) == nullptr) return false;
  }
  if (driver.fortran) {
    // The integers of the Fortran core: _lbfgsb.types.intvar.dtype.
    Ref types(PyObject_GetAttrString(core, "types"));
    Ref intvar(types ? PyObject_GetAttrString(types.get(), "intvar") : nullptr);
    Ref dtype(intvar ? PyObject_GetAttrString(intvar.get(), "dtype") : nullptr);
    Ref size(dtype ? PyObject_GetAttrString(dtype.get(), "itemsize") : nullptr);
    if (!size || !PyLong_CheckExact(size.get())) return false;
    const long bytes = PyLong_AsLong(size.get());
    if (bytes != 4 && bytes != 8) return false;
    driver.wide_ints = bytes == 8;
  } else {
    PyObject* ilp64 = dict_value(lbfgsb_ns, "HAS_ILP64");
    driver.wide_ints = ilp64 == Py_True;
  }
  driver.minimize = minimize;
  driver.setulb = setulb;
  return true;
}

// The arrays of one workspace, made by numpy.zeros as SciPy makes its own.
bool make_workspace(Workspace& w) {
  const Driver& c = driver;
  const Py_ssize_t i = c.wide_ints ? 8 : 4, d = 8, m = kMaxcor, n = kN;
  PyObject *zeros = c.zeros, *float64 = c.float_dtype, *ints = c.int_dtype;
  w.factr = PyFloat_FromDouble(kFtol / DBL_EPSILON);
  w.pgtol = PyFloat_FromDouble(kGtol);
  if (w.factr == nullptr || w.pgtol == nullptr) return false;
  bool texts = true;
  if (c.fortran) {
    texts = make_array(zeros, c.text_dtype, 1, kFortranText, w.task) &&
            make_array(zeros, c.text_dtype, 1, kFortranText, w.ln_task);
  } else {
    texts = make_array(zeros, ints, 2, i, w.task) && make_array(zeros, ints, 2, i, w.ln_task);
  }
  return texts && make_array(zeros, float64, n, d, w.x) && make_array(zeros, float64, n, d, w.l) &&
         make_array(zeros, float64, n, d, w.u) && make_array(zeros, ints, n, i, w.nbd) &&
         make_array(zeros, float64, n, d, w.g) &&
         make_array(zeros, float64, 2 * m * n + 5 * n + 11 * m * m + 8 * m, d, w.wa) &&
         make_array(zeros, ints, 3 * n, i, w.iwa) && make_array(zeros, ints, 4, i, w.lsave) &&
         make_array(zeros, ints, 44, i, w.isave) && make_array(zeros, float64, 29, d, w.dsave);
}

bool bind_arrays(PyObject* modules) {
  PyObject* numpy_ns = module_dict(modules, "numpy");
  if (numpy_ns == nullptr) return false;
  PyObject* zeros = dict_value(numpy_ns, "zeros");
  PyObject* float64 = dict_value(numpy_ns, "float64");
  PyObject* ints = dict_value(numpy_ns, driver.wide_ints ? "int64" : "int32");
  PyObject* ndarray = dict_value(numpy_ns, "ndarray");
  if (zeros == nullptr || float64 == nullptr || ints == nullptr || ndarray == nullptr ||
      !PyType_Check(float64) || !PyType_Check(ndarray) ||
      !fast::is_static_type(reinterpret_cast<PyTypeObject*>(ndarray), "numpy.ndarray",
                            fast::numpy_ndarray) ||
      !fast::is_float64(reinterpret_cast<PyTypeObject*>(float64))) {
    return false;
  }
  driver.float64 = reinterpret_cast<PyTypeObject*>(float64);
  // Kept for the life of the process, for the workspaces made later.
  driver.zeros = Py_NewRef(zeros);
  driver.float_dtype = Py_NewRef(float64);
  driver.int_dtype = Py_NewRef(ints);
  if (driver.fortran) {
    driver.text_dtype = PyUnicode_FromString("S60");
    if (driver.text_dtype == nullptr) return false;
  }
  return make_workspace(driver.main);
}

bool bind_constants() {
  driver.m = PyLong_FromLong(kMaxcor);
  driver.maxls = PyLong_FromLong(kMaxls);
  driver.iprint = PyLong_FromLong(-1);
  return driver.m && driver.maxls && driver.iprint;
}

bool bind_monitoring() {
  if (!compat::kHasMonitoring) return true;
  Ref sys(PyImport_AddModuleRef("sys"));
  Ref monitoring(sys ? PyObject_GetAttrString(sys.get(), "monitoring") : nullptr);
  if (!monitoring) return false;
  driver.get_tool = PyObject_GetAttrString(monitoring.get(), "get_tool");
  return driver.get_tool != nullptr && PyCFunction_Check(driver.get_tool);
}

#if LVDE_FREE_THREADED
// dict[key] as a new reference, or null (with an exception set where the
// lookup failed).
[[nodiscard]] PyObject* dict_value_ref(PyObject* dict, PyObject* key) {
  PyObject* value = nullptr;
  (void)PyDict_GetItemRef(dict, key, &value);
  return value;
}

// `math` in the module's namespace and its `sqrt`, which the error function
// resolves at every pair: without the lock they are watched with SciPy's
// names, and the solve is the driver's only while they are the math module
// and its own sqrt. Whether they are now (looked up, held until answered).
bool math_as_found(PyObject* globals) {
  if (!PyDict_CheckExact(globals) || !string_keys_only(globals)) return false;
  Ref math(dict_value_ref(globals, strings.math));
  if (!math || !PyModule_CheckExact(math.get())) {
    PyErr_Clear();
    return false;
  }
  PyObject* ns = PyModule_GetDict(math.get());  // an exact module's, which nothing replaces
  if (ns == nullptr || !PyDict_CheckExact(ns) || !string_keys_only(ns)) return false;
  Ref sqrt(dict_value_ref(ns, strings.sqrt));
  PyErr_Clear();
  return sqrt && fast::is_math_sqrt(sqrt.get());
}

bool bind_math(PyObject* globals) {
  if (PyDict_Watch(watchers.dict, globals) < 0) return false;
  PyObject* math = watch(globals, "math");
  if (math == nullptr || !PyModule_CheckExact(math)) return false;
  PyObject* ns = PyModule_GetDict(math);
  if (ns == nullptr || !PyDict_CheckExact(ns) || PyDict_Watch(watchers.dict, ns) < 0) return false;
  PyObject* sqrt = watch(ns, "sqrt");
  return sqrt != nullptr && fast::is_math_sqrt(sqrt);
}
#endif

// Binds once per process; a failure leaves the driver off for good.
[[gnu::cold]] void bind(PyObject* globals) {
  (void)globals;
  store_word(driver.state, State::off);
#if LVDE_FREE_THREADED
  if (!kFastPaths) return;
#else
  if (!kFastPaths || !kInternals) return;
#endif
  PyObject* modules = PyImport_GetModuleDict();
  if (modules == nullptr || !PyDict_CheckExact(modules)) return;
#if LVDE_FREE_THREADED
  // Where `math` is not the math module now, the driver is bound at a
  // later solve.
  if (!math_as_found(globals)) {
    store_word(driver.state, State::unbound);
    return;
  }
  if (watchers.dict < 0 && !add_watchers()) {
    PyErr_Clear();
    return;
  }
#endif
  const int release = release_of(modules);
  if (!release_read(release)) return;
  driver.release = release;
  driver.fortran = release < 115;
#if LVDE_FREE_THREADED
  // Changes made while binding are seen at the first solve, which checks
  // everything against what was recorded.
  const bool ok = bind_math(globals) && bind_functions(modules) && bind_arrays(modules) &&
                  bind_constants() && bind_monitoring();
  PyErr_Clear();
  if (ok) {
    slots[0] = &driver.main;
    store_word(driver.state, State::bound);
  }
#else
  const bool ok = bind_functions(modules) && bind_arrays(modules) && bind_constants() &&
                  bind_monitoring();
  PyErr_Clear();
  if (ok) driver.state = State::bound;
#endif
}

#if LVDE_FREE_THREADED
// Whether every watched name, function and namespace is as recorded: each
// name found as recorded by a lookup, and announced as that too by its last
// change (else a change is on its way); each function's code and defaults
// the recorded ones, announced so as well. Runs no code.
[[gnu::cold]] bool all_as_recorded() {
  for (int k = 0; k < driver.watch_count; ++k) {
    Watch& w = driver.watches[k];
    if (announced(w.announced) != w.value) return false;
    // Under the namespace's critical section, which a change holds from its
    // announcement to its store; the value found is compared, never used.
    bool found = false;
    Py_BEGIN_CRITICAL_SECTION(w.dict);
    found = fast::only_string_keys(w.dict) && PyDict_GetItemWithError(w.dict, w.key) == w.value;
    Py_END_CRITICAL_SECTION();
    PyErr_Clear();
    if (!found || announced(w.announced) != w.value) return false;
  }
  for (int k = 0; k < driver.body_count; ++k) {
    Body& b = driver.bodies[k];
    if (announced(b.announced_code) != b.code || announced(b.announced_defaults) != b.defaults ||
        announced(b.announced_kwdefaults) != b.kwdefaults) {
      return false;
    }
    // Compared, never read through: the function holds what it has.
    if (PyFunction_GET_CODE(b.function) != b.code ||
        PyFunction_GET_DEFAULTS(b.function) != b.defaults ||
        PyFunction_GET_KW_DEFAULTS(b.function) != b.kwdefaults) {
      return false;
    }
  }
  return true;
}
#else
// Whether the watched name still holds its object: by its binding, else
// (after any change to the namespace) looked up again where that runs no
// code, and bound anew.
[[gnu::cold]] bool rewatch(Watch& w) {
  if (!fast::only_string_keys(w.dict) || PyDict_GetItemWithError(w.dict, w.key) != w.value) {
    return false;
  }
  return compat::bind_dict_value(w.dict, w.key, w.value, w.binding) == Taken::done;
}
#endif

// SciPy's solve nests some twenty frames of Python functions below
// minimize(); where fewer than this many are left before the recursion
// limit, its RecursionError is SciPy's to raise.
constexpr int kFramesNeeded = 100;

bool unwatched() {
  if (compat::thread_profiled_or_traced() || compat::frames_left() < kFramesNeeded) return false;
  if (compat::kHasMonitoring) {
    // sys.monitoring's six tool ids: a registered tool may watch SciPy's
    // frames.
    for (long id = 0; id < 6; ++id) {
      Ref n(PyLong_FromLong(id));
      Ref tool(n ? PyObject_CallOneArg(driver.get_tool, n.get()) : nullptr);
      if (!tool) {
        PyErr_Clear();
        return false;
      }
      if (tool.get() != Py_None) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The core's arrays.

long int_at(const CoreArray& a, Py_ssize_t i) {
  if (driver.wide_ints) {
    int64_t v;
    std::memcpy(&v, a.data + 8 * i, sizeof v);
    return static_cast<long>(v);
  }
  int32_t v;
  std::memcpy(&v, a.data + 4 * i, sizeof v);
  return v;
}

void set_int(CoreArray& a, Py_ssize_t i, long value) {
  if (driver.wide_ints) {
    const int64_t v = value;
    std::memcpy(a.data + 8 * i, &v, sizeof v);
  } else {
    const int32_t v = static_cast<int32_t>(value);
    std::memcpy(a.data + 4 * i, &v, sizeof v);
  }
}

double double_at(const CoreArray& a, Py_ssize_t i) {
  double v;
  std::memcpy(&v, a.data + 8 * i, sizeof v);
  return v;
}

void set_double(CoreArray& a, Py_ssize_t i, double v) { std::memcpy(a.data + 8 * i, &v, sizeof v); }

void clear(CoreArray& a, size_t item) {
  std::memset(a.data, 0, static_cast<size_t>(a.length) * item);
}

// The core's task, as the loop reads it.
long task_now(const Workspace& w) {
  const CoreArray& t = w.task;
  if (!driver.fortran) return int_at(t, 0);
  if (std::memcmp(t.data, "FG", 2) == 0) return kTaskFg;
  if (std::memcmp(t.data, "NEW_X", 5) == 0) return kTaskNewX;
  return 0;
}

// task[:] = text, or task[0], task[1] = code, reason.
void write_task(Workspace& w, const char* text, long code, long reason) {
  CoreArray& t = w.task;
  if (driver.fortran) {
    std::memset(t.data, 0, kFortranText);
    std::memcpy(t.data, text, std::strlen(text));
  } else {
    set_int(t, 0, code);
    set_int(t, 1, reason);
  }
}

// One call of the core, with f and g as the loop holds them: false (nothing
// raised) where it failed.
bool call_core(Workspace& w, double f, const double (&g)[2]) {
  const Driver& c = driver;
  set_double(w.g, 0, g[0]);
  set_double(w.g, 1, g[1]);
  Ref fun(PyFloat_FromDouble(f));
  if (!fun) {
    PyErr_Clear();
    return false;
  }
  Ref result;
  if (c.fortran) {
    PyObject* args[] = {c.m,           w.x.array,     w.l.array, w.u.array,       w.nbd.array,
                        fun.get(),     w.g.array,     w.factr,   w.pgtol,         w.wa.array,
                        w.iwa.array,   w.task.array,  c.iprint,  w.ln_task.array, w.lsave.array,
                        w.isave.array, w.dsave.array, c.maxls};
    result.reset(PyObject_Vectorcall(c.setulb, args, 18, nullptr));
  } else {
    PyObject* args[] = {c.m,         w.x.array,      w.l.array,     w.u.array,     w.nbd.array,
                        fun.get(),   w.g.array,      w.factr,       w.pgtol,       w.wa.array,
                        w.iwa.array, w.task.array,   w.lsave.array, w.isave.array, w.dsave.array,
                        c.maxls,     w.ln_task.array};
    result.reset(PyObject_Vectorcall(c.setulb, args, 17, nullptr));
  }
  if (!result) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// SciPy 1.13, 1.15, 1.17 and 1.18: ScalarFunction and its finite-difference
// gradient.
//
// scipy/optimize/_differentiable_functions.py, ScalarFunction (1.13.1,
// 1.15.3, 1.17.1, 1.18.1; a class of closures up to 1.15, of wrapper objects
// from 1.17, computing the same): on construction the function at x0, then the gradient there;
// fun_and_grad(x) evaluates again only where not np.array_equal(x, self.x)
// (compared by value: 0.0 equals -0.0), keeping x, f and g of the point
// evaluated last. The gradient, scipy/optimize/_numdiff.py,
// approx_derivative() with method '2-point', abs_step eps and unbounded
// variables, _dense_difference() (1.13.1, 1.15.3, 1.17.1, 1.18.1; up to
// 1.15 the point is x0 + h * e_i, adding 0.0 to the other coordinate, which
// changes no square): for each coordinate i
// in turn, h = eps unless (x[i] + h) - x[i] == 0 (then the relative step
// above), f at x with x[i] replaced by x[i] + h, and g[i] = (f1 - f0) / dx
// with dx = (x[i] + h) - x[i], all in float64 arrays.

struct Memo {
  double x[2];
  double f;
  double g[2];
};

// A NumPy float64 operation whose result NumPy might report (not finite, or
// in the subnormal range from a nonzero exact value).
bool reportable(double v) { return !std::isfinite(v) || (v != 0.0 && std::fabs(v) < DBL_MIN); }

bool gradient(Objective objective, const void* context, Memo& s, long& nfev) {
  for (int i = 0; i < kN; ++i) {
    const double xi = s.x[i];
    double h = kEps;
    if ((xi + h) - xi == 0.0)
      h = (kRelativeStep * (xi >= 0.0 ? 1.0 : -1.0)) * std::fmax(1.0, std::fabs(xi));
    double x1[2] = {s.x[0], s.x[1]};
    x1[i] = xi + h;
    double f1;
    if (objective(context, x1[0], x1[1], f1) == Taken::declined) return false;
    ++nfev;
    const double dx = (xi + h) - xi;
    const double df = f1 - s.f;
    if (dx == 0.0 || reportable(df)) return false;
    const double gi = df / dx;
    if (reportable(gi) || (df != 0.0 && gi == 0.0)) return false;
    s.g[i] = gi;
  }
  return true;
}

bool evaluate(Objective objective, const void* context, Memo& s, long& nfev) {
  if (objective(context, s.x[0], s.x[1], s.f) == Taken::declined) return false;
  ++nfev;
  return gradient(objective, context, s, nfev);
}

#if LVDE_FREE_THREADED

void drop_arrays(Workspace& w) {
  for (CoreArray* a : {&w.x, &w.l, &w.u, &w.nbd, &w.g, &w.wa, &w.iwa, &w.task, &w.ln_task, &w.lsave,
                       &w.isave, &w.dsave}) {
    Py_CLEAR(a->array);
  }
  Py_CLEAR(w.factr);
  Py_CLEAR(w.pgtol);
}

[[gnu::cold]] Workspace* new_workspace() {
  void* room = PyMem_RawCalloc(1, sizeof(Workspace));
  if (room == nullptr) return nullptr;
  Workspace* w = new (room) Workspace();
  if (!make_workspace(*w)) {
    PyErr_Clear();
    drop_arrays(*w);
    PyMem_RawFree(room);
    return nullptr;
  }
  return w;
}

// One solve's hold of a workspace.
struct Busy {
  Workspace* w = nullptr;
  int slot = -1;

  Busy() {
    const uint64_t id = PyThread_get_thread_ident();
    const int first = static_cast<int>((id * 0x9E3779B97F4A7C15ull) >> 58);
    for (int k = 0; k < kSlots; ++k) {
      const int i = (first + k) % kSlots;
      int free = 0;
      if (!__atomic_compare_exchange_n(&slot_taken[i], &free, 1, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED)) {
        continue;
      }
      if (slots[i] == nullptr) slots[i] = new_workspace();
      if (slots[i] == nullptr) {
        __atomic_store_n(&slot_taken[i], 0, __ATOMIC_RELEASE);
        return;
      }
      w = slots[i];
      slot = i;
      return;
    }
  }
  ~Busy() {
    if (slot >= 0) __atomic_store_n(&slot_taken[slot], 0, __ATOMIC_RELEASE);
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
};
#else
struct Busy {
  Workspace* w = &driver.main;
  Busy() { driver.busy = true; }
  ~Busy() { driver.busy = false; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
};
#endif

}  // namespace

bool drives(PyObject* minimize, PyObject* globals) {
#if LVDE_FREE_THREADED
  State state = load_word(driver.state);
  if (state != State::bound) {
    // One thread binds; the others leave their solves to minimize meanwhile.
    if (state != State::unbound || compat::thread_profiled_or_traced() ||
        !__atomic_compare_exchange_n(&driver.state, &state, State::binding, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
      return false;
    }
    bind(globals);
    if (load_word(driver.state) != State::bound) return false;
  }
  if (minimize != driver.minimize) return false;
  const uint64_t changes = __atomic_load_n(&watchers.changes, __ATOMIC_ACQUIRE);
  // Off once a watched class changed (its watcher counts that change too).
  if (load_word(driver.state) != State::bound) return false;
  if (__atomic_load_n(&watchers.verified, __ATOMIC_ACQUIRE) != changes + 1) {
    if (!all_as_recorded()) return false;
    __atomic_store_n(&watchers.verified, changes + 1, __ATOMIC_RELEASE);
  }
  return unwatched();
#else
  (void)globals;
  if (driver.state != State::bound) {
    if (driver.state == State::off) return false;
    if (compat::thread_profiled_or_traced()) return false;
    bind(globals);
    if (driver.state != State::bound) return false;
  }
  if (minimize != driver.minimize || driver.busy) return false;
  for (int k = 0; k < driver.watch_count; ++k) {
    Watch& w = driver.watches[k];
    if (compat::bound_dict_value(w.dict, w.key, w.binding) != w.value && !rewatch(w)) return false;
  }
  for (int k = 0; k < driver.class_count; ++k) {
    if (!compat::type_unchanged(driver.classes[k].type, driver.classes[k].stamp)) return false;
  }
  for (int k = 0; k < driver.body_count; ++k) {
    const Body& b = driver.bodies[k];
    if (PyFunction_GET_CODE(b.function) != b.code ||
        PyFunction_GET_DEFAULTS(b.function) != b.defaults ||
        PyFunction_GET_KW_DEFAULTS(b.function) != b.kwdefaults) {
      return false;
    }
  }
  return unwatched();
#endif
}

bool may_drive(PyObject* minimize) {
  const State state = load_word(driver.state);
  return state == State::bound ? minimize == driver.minimize : state == State::unbound;
}

PyTypeObject* float64_type() { return driver.float64; }

#if LVDE_FREE_THREADED
uint64_t changes() { return __atomic_load_n(&watchers.changes, __ATOMIC_ACQUIRE); }

bool watch_class_changes(PyTypeObject* type) {
  if (watchers.type < 0 || PyType_Watch(watchers.type, reinterpret_cast<PyObject*>(type)) < 0) {
    PyErr_Clear();
    return false;
  }
  return PyUnstable_Type_AssignVersionTag(type) != 0;
}
#endif

// ---------------------------------------------------------------------------
// SciPy 1.15, 1.17 and 1.18: the loop of _minimize_lbfgsb().
//
// scipy/optimize/_lbfgsb_py.py (1.15.3, 1.17.1, 1.18.1; 1.13.1 with the
// Fortran interface above): x a
// float64 copy of x0, f a float64 zero, g zeros, the workspaces zeros; then
// the core is called with f and a float64 copy of g until its task is
// neither FG (3: f and g wanted at x, from fun_and_grad) nor NEW_X (1: an
// iteration done; at maxiter iterations, or past maxfun evaluations, the
// loop writes STOP with its reason and calls the core once more). The
// result's fun is the last f, its x the array x.
Taken minimize_lbfgsb(Objective objective, const void* context, const double (&start)[2],
                      double& fun, double (&x)[2]) {
  const Driver& c = driver;
  if (load_word(c.state) != State::bound || (!kFreeThreaded && c.busy)) return Taken::declined;
  const Busy busy;
  if (busy.w == nullptr) return Taken::declined;
  Workspace& w = *busy.w;
  long nfev = 0;
  Memo s{{start[0], start[1]}, 0.0, {0.0, 0.0}};
  if (!evaluate(objective, context, s, nfev)) return Taken::declined;
  for (CoreArray* a : {&w.x, &w.l, &w.u, &w.g, &w.wa, &w.dsave}) clear(*a, 8);
  for (CoreArray* a : {&w.nbd, &w.iwa, &w.lsave, &w.isave}) clear(*a, c.wide_ints ? 8 : 4);
  for (CoreArray* a : {&w.task, &w.ln_task}) {
    clear(*a, c.fortran ? kFortranText : c.wide_ints ? 8 : 4);
  }
  if (c.fortran) write_task(w, kFortranStart, 0, 0);
  set_double(w.x, 0, start[0]);
  set_double(w.x, 1, start[1]);
  double f = 0.0;
  double g[2] = {0.0, 0.0};
  int iterations = 0;
  for (int calls = 0;; ++calls) {
    if (calls == kMaxCoreCalls || !call_core(w, f, g)) return Taken::declined;
    const long task = task_now(w);
    if (task == kTaskFg) {
      const double p[2] = {double_at(w.x, 0), double_at(w.x, 1)};
      if (!(p[0] == s.x[0] && p[1] == s.x[1])) {
        s.x[0] = p[0];
        s.x[1] = p[1];
        if (!evaluate(objective, context, s, nfev)) return Taken::declined;
      }
      f = s.f;
      g[0] = s.g[0];
      g[1] = s.g[1];
    } else if (task == kTaskNewX) {
      ++iterations;
      if (iterations >= kMaxiter) {
        write_task(w, kFortranStopMaxiter, kTaskStop, kStopMaxiter);
      } else if (nfev > kMaxfun) {
        write_task(w, kFortranStopMaxfun, kTaskStop, kStopMaxfun);
      }
    } else {
      break;
    }
  }
  fun = f;
  x[0] = double_at(w.x, 0);
  x[1] = double_at(w.x, 1);
  return Taken::done;
}

}  // namespace scipy
}  // namespace lvde
