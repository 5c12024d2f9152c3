// The position engine: anchor set-up, the residual error function and the
// position solve through the module-level minimiser.
#include "engine.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "compat.hpp"
#include "fast_globals.hpp"
#include "fast_mse.hpp"
#include "numpy_scalar.hpp"
#include "scipy_lbfgsb.hpp"
#include "slot_cache.hpp"
#include "sqrt_binding.hpp"

namespace lvde {
namespace {

constexpr int kLineClass = 14;

// Unpacks `pair` into exactly two items, as `a, b = pair` does, each a
// new reference of its out-parameter (which a failure may leave partly
// written).
[[nodiscard]] Status unpack_pair(PyObject* pair, Ref& first, Ref& second) {
  if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
    first = Ref::borrow(PyTuple_GET_ITEM(pair, 0));
    second = Ref::borrow(PyTuple_GET_ITEM(pair, 1));
    return Status::ok;
  }
  if (Py_TYPE(pair)->tp_iter == nullptr && !PySequence_Check(pair)) {
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                 Py_TYPE(pair)->tp_name);
    return Status::failed;
  }
  Ref it(PyObject_GetIter(pair));
  if (!it) return Status::failed;
  Ref* slots[] = {&first, &second};
  for (int got = 0; got < 2; ++got) {
    slots[got]->reset(PyIter_Next(it.get()));
    if (!*slots[got]) {
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
      }
      return Status::failed;
    }
  }
  Ref extra(PyIter_Next(it.get()));
  if (extra) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return Status::failed;
  }
  return PyErr_Occurred() ? Status::failed : Status::ok;
}

// ---------------------------------------------------------------------------
// __init__(self, nb_anchors)
constexpr int kLineInit = 15;
constexpr int kLineStoreSse = 16;
constexpr int kLineStoreNbAnchors = 17;

// Where plain engine classes keep each attribute of the engine's state.
fast::SlotCache<1> sse_class, nb_anchors_class, anchors_class;

PyObject* init_body(const Function& m, PyObject* const* a) {
  PyObject *self = a[0], *nb_anchors = a[1];
  PyObject* const sse[] = {strings.sse};
  PyObject* const nb[] = {strings.nb_anchors};
  if (fast::store_attribute(sse_class, sse, 0, self, numbers.int_0) == Status::failed) {
    return raise_at(m, kLineStoreSse);
  }
  if (fast::store_attribute(nb_anchors_class, nb, 0, self, nb_anchors) == Status::failed) {
    return raise_at(m, kLineStoreNbAnchors);
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// set_anchor_positions(self, anchor_positions)
constexpr int kLineSetAnchors = 19;
constexpr int kLineStoreAnchors = 20;

PyObject* set_anchors_body(const Function& m, PyObject* const* a) {
  PyObject* const names[] = {strings.anchor_positions};
  if (fast::store_attribute(anchors_class, names, 0, a[0], a[1]) == Status::failed) {
    return raise_at(m, kLineStoreAnchors);
  }
  Py_RETURN_NONE;
}

PyObject* set_anchors_quick(const Function&, PyObject* const* a) {
  PyObject* const names[] = {strings.anchor_positions};
  if (fast::poke_attribute(anchors_class, names, 0, a[0], a[1], /*keep_old=*/true,
                           fast::Miss::kDecline) == Taken::declined) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// compute_tag_position(self, measurements, initial_position)
constexpr int kLineCompute = 22;
constexpr int kLineComputeCall = 23;

// Where plain classes of starting positions keep x and y.
fast::SlotCache<2> start_class;

PyObject* compute_body(const Function& m, PyObject* const* a) {
  PyObject *self = a[0], *measurements = a[1], *initial_position = a[2];
  // As `self._optimize(...)` does: a plain function found on the type is
  // called with `self` in front instead of being bound first.
  auto [optimize, unbound] = compat::get_method(self, strings.optimize_);
  if (!optimize) return raise_at(m, kLineComputeCall);
  PyObject* const names[] = {strings.x, strings.y};
  Ref x(fast::load_attribute(start_class, names, 0, initial_position));
  if (!x) return raise_at(m, kLineComputeCall);
  Ref y(fast::load_attribute(start_class, names, 1, initial_position));
  if (!y) return raise_at(m, kLineComputeCall);
  Ref start(PyList_New(2));
  if (!start) return raise_at(m, kLineComputeCall);
  PyList_SET_ITEM(start.get(), 0, x.release());
  PyList_SET_ITEM(start.get(), 1, y.release());
  PyObject* call_args[] = {self, measurements, start.get()};
  PyObject* result = unbound ? PyObject_Vectorcall(optimize.get(), call_args, 3, nullptr)
                             : PyObject_Vectorcall(optimize.get(), call_args + 1,
                                                   2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (result == nullptr) return raise_at(m, kLineComputeCall);
  return result;
}

// ---------------------------------------------------------------------------
// get_sse(self)
constexpr int kLineGetSse = 25;
constexpr int kLineReadSse = 26;

PyObject* get_sse_body(const Function& m, PyObject* const* a) {
  PyObject* const names[] = {strings.sse};
  PyObject* sse = fast::load_attribute(sse_class, names, 0, a[0]);
  if (sse == nullptr) return raise_at(m, kLineReadSse);
  return sse;
}

PyObject* get_sse_quick(const Function&, PyObject* const* a) {
  PyObject* const names[] = {strings.sse};
  return fast::peek_attribute(sse_class, names, 0, a[0], fast::Miss::kDecline);
}

// ---------------------------------------------------------------------------
// _mse(self, x, locations, distances)
constexpr int kLineMse = 28;
constexpr int kLinePairs = 30;
constexpr int kLinePlanarDistance = 31;
constexpr int kLineAccumulate = 32;
constexpr int kLineDivide = 36;

// (a[i] - b) ** 2 with `b` read from `location` after `x[i]`: a new
// reference, or null with an exception set.
[[nodiscard]] PyObject* squared_offset(PyObject* x, Py_ssize_t i, PyObject* location,
                                       PyObject* attribute) {
  Ref component(item_at(x, i));
  if (!component) return nullptr;
  Ref anchor(PyObject_GetAttr(location, attribute));
  if (!anchor) return nullptr;
  Ref offset(PyNumber_Subtract(component.get(), anchor.get()));
  anchor.reset();
  component.reset();
  if (!offset) return nullptr;
  return PyNumber_Power(offset.get(), numbers.int_2, Py_None);
}

// math.sqrt((x[0] - location.x) ** 2 + (x[1] - location.y) ** 2); `math`
// is let go once its `sqrt` is read, `sqrt` once it has been called.
[[nodiscard]] PyObject* planar_distance(const Function& m, PyObject* x, PyObject* location) {
  Ref math(lookup_global(m, strings.math));
  if (!math) return nullptr;
  Ref sqrt(PyObject_GetAttr(math.get(), strings.sqrt));
  math.reset();
  if (!sqrt) return nullptr;
  Ref dx2(squared_offset(x, 0, location, strings.x));
  if (!dx2) return nullptr;
  Ref dy2(squared_offset(x, 1, location, strings.y));
  if (!dy2) return nullptr;
  Ref sum(PyNumber_Add(dx2.get(), dy2.get()));
  dy2.reset();
  dx2.reset();
  if (!sum) return nullptr;
  return PyObject_CallOneArg(sqrt.get(), sum.get());
}

// The error function through the host's generic operations.
[[nodiscard]] PyObject* mse_generic(const Function& m, PyObject* x, PyObject* locations,
                                    PyObject* distances) {
  Ref mse = Ref::borrow(numbers.float_0_0);
  // The loop's variables, kept from one pair to the next as a frame keeps
  // its locals, and released after the result is made.
  Ref location, distance, calculated;
  PyObject* zip_args[] = {locations, distances};
  Ref pairs(PyObject_Vectorcall(recorded.zip, zip_args, 2, nullptr));
  if (!pairs) return raise_at(m, kLinePairs);
  Ref it(PyObject_GetIter(pairs.get()));
  if (!it) return raise_at(m, kLinePairs);
  for (;;) {
    // A Python loop would run pending signal handlers here; so must this one,
    // which may run without end on endless iterables.
    if (PyErr_CheckSignals() < 0) return raise_at(m, kLinePairs);
    Ref pair(PyIter_Next(it.get()));
    if (!pair) {
      if (PyErr_Occurred()) return raise_at(m, kLinePairs);
      break;
    }
    Ref next_location, next_distance;
    if (unpack_pair(pair.get(), next_location, next_distance) == Status::failed) {
      return raise_at(m, kLinePairs);
    }
    pair.reset();
    location = std::move(next_location);
    distance = std::move(next_distance);
    Ref next_calculated(planar_distance(m, x, location.get()));
    if (!next_calculated) return raise_at(m, kLinePlanarDistance);
    calculated = std::move(next_calculated);
    Ref residual(PyNumber_Subtract(calculated.get(), distance.get()));
    if (!residual) return raise_at(m, kLineAccumulate);
    Ref square(PyNumber_Power(residual.get(), numbers.int_2, Py_None));
    residual.reset();
    if (!square) return raise_at(m, kLineAccumulate);
    Ref sum(PyNumber_InPlaceAdd(mse.get(), square.get()));
    square.reset();
    if (!sum) return raise_at(m, kLineAccumulate);
    mse = std::move(sum);
  }
  it.reset();
  pairs.reset();
  Py_ssize_t n = PyObject_Length(distances);
  if (n < 0) return raise_at(m, kLineDivide);
  Ref count(PyLong_FromSsize_t(n));
  if (!count) return raise_at(m, kLineDivide);
  PyObject* value = PyNumber_TrueDivide(mse.get(), count.get());
  if (value == nullptr) return raise_at(m, kLineDivide);
  return value;
}

constexpr fast::Lines kMseLines{kLinePairs, kLinePlanarDistance, kLineAccumulate, kLineDivide};

PyObject* mse_body(const Function& m, PyObject* const* a) {
  PyObject *x = a[1], *locations = a[2], *distances = a[3];
  if (kFastPaths && fast::applies(locations, distances)) {
    return fast::mean_squared_residual(m, kMseLines, x, locations, distances);
  }
  return mse_generic(m, x, locations, distances);
}

// ---------------------------------------------------------------------------
// _optimize(self, measurements, initial_position)
constexpr int kLineOptimize = 38;
constexpr int kLineMinimize = 39;
constexpr int kLineReadMse = 40;
constexpr int kLineKeywords = 42;
constexpr int kLineOptions = 45;
constexpr int kLineStoreFun = 49;
constexpr int kLineNewPosition = 54;

// The keyword names of the minimiser call, in their order (for the life of
// the process).
PyObject* minimize_kwnames = nullptr;
// {"ftol": 0.1, "maxiter": 10}, built as the display builds it.
[[nodiscard]] PyObject* build_options() {
  Ref options(PyDict_New());
  if (!options || PyDict_SetItem(options.get(), strings.ftol, numbers.float_0_1) < 0 ||
      PyDict_SetItem(options.get(), strings.maxiter, numbers.int_10) < 0) {
    return nullptr;
  }
  return options.release();
}

// One built that way, copied for each call: the copy has the same entries,
// order and table size as a dictionary built anew (for the life of the
// process).
PyObject* options_template = nullptr;

[[nodiscard]] PyObject* new_options() {
  return kFastPaths ? PyDict_Copy(options_template) : build_options();
}

fast::GlobalName minimize_name, position_name;

// ---------------------------------------------------------------------------
// The solve through SciPy's compiled core.
//
// Where the minimiser is SciPy's own and nothing of the caller's would run
// inside it (the error function is the module's own, its anchors and ranges
// fast kinds read from plain classes, math.sqrt the math module's), the
// solve is run by the driver of scipy_lbfgsb.hpp on the pairs read once:
// the same evaluations as SciPy's, so the same `fun` and `x`, made as
// SciPy's result holds them. Anything else is left to the minimiser.

// The entry of `_mse` in the method table (below).
extern const FunctionDef* const kMseMethod;

// Where plain classes of anchors keep x and y, for the solve's reads.
fast::SlotCache<2> solve_anchor_class;

// The value of an exact float, a small exact int or a numpy.float64, and
// whether it is NumPy's; false for anything else.
bool plain_number(PyObject* o, double& v, bool& numpy) {
  numpy = false;
  if (PyFloat_CheckExact(o)) {
    v = PyFloat_AS_DOUBLE(o);
  } else if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long n = PyLong_AsLongAndOverflow(o, &overflow);
    if (overflow != 0 || n > (1L << 25) || n < -(1L << 25)) return false;
    v = static_cast<double>(n);
  } else if (fast::is_float64(Py_TYPE(o))) {
    v = PyFloat_AS_DOUBLE(o);
    numpy = true;
  } else {
    return false;
  }
  return std::isfinite(v);
}

// The pairs of a solve as the error function reads them, and the kind of
// the value it gives (NumPy's where any residual is). Its storage comes from
// the host's allocator: nothing of the C++ library is linked in (its
// allocations would bind a newer libstdc++ than the wheels promise).
struct SolvePairs {
  static constexpr Py_ssize_t kInPlace = 64;  // anchors kept without allocating
  double in_place[3 * kInPlace];
  unsigned char in_place_kinds[kInPlace];
  void* allocated = nullptr;
  fast::PlainPairs view{};
  bool numpy_value = false;

  SolvePairs() = default;
  SolvePairs(const SolvePairs&) = delete;
  SolvePairs& operator=(const SolvePairs&) = delete;
  ~SolvePairs() { PyMem_Free(allocated); }

  // Room for `count` pairs: false (nothing raised) where there is none.
  bool reserve(Py_ssize_t count, double*& values, unsigned char*& kinds) {
    if (count <= kInPlace) {
      values = in_place;
      kinds = in_place_kinds;
      return true;
    }
    const size_t n = static_cast<size_t>(count);
    allocated = PyMem_Malloc(n * (3 * sizeof(double) + 1));
    values = static_cast<double*>(allocated);
    kinds = reinterpret_cast<unsigned char*>(values + 3 * n);
    return allocated != nullptr;
  }
};

#if LVDE_FREE_THREADED
// Without the interpreter lock, where the slot caches are off, the pairs are
// read with references of their own: items by the host's reads that take
// them, and the anchors' coordinates from their own dictionaries, for
// classes whose generic attribute read would find them there and run no
// code. Every object read is held until the pairs are read.

// dict[key] as a new reference, or null (with an exception set where the
// lookup failed).
[[nodiscard]] PyObject* dict_value_ref(PyObject* dict, PyObject* key) {
  PyObject* value = nullptr;
  (void)PyDict_GetItemRef(dict, key, &value);
  return value;
}

// Item i of an exact list or tuple, owned; null (nothing raised) where the
// list is shorter by now.
[[nodiscard]] PyObject* item_ref(PyObject* sequence, Py_ssize_t i) {
  if (!PyList_CheckExact(sequence)) return Py_NewRef(PyTuple_GET_ITEM(sequence, i));
  PyObject* item = PyList_GetItemRef(sequence, i);
  if (item == nullptr) PyErr_Clear();
  return item;
}

// Whether the generic attribute read of `x` and `y` on an instance of
// `type` goes to the instance's dictionary and runs no code: `type` made by
// `type`, the generic lookup, and no namespace along its method resolution
// order that holds either name or a key that is not an exact string (read
// under the namespace's critical section, which changes of a class take
// too; an immutable class's never changes).
bool plain_anchor_class(PyTypeObject* type) {
  if (Py_TYPE(type) != &PyType_Type || type->tp_getattro != PyObject_GenericGetAttr) return false;
  Ref mro(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__mro__"));
  if (!mro || !PyTuple_CheckExact(mro.get())) {
    PyErr_Clear();
    return false;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
    PyObject* base = PyTuple_GET_ITEM(mro.get(), i);
    if (!PyType_Check(base)) return false;
    Ref ns(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
    if (!ns || !PyDict_CheckExact(ns.get())) {
      PyErr_Clear();
      return false;
    }
    bool plain = false;
    if (PyType_HasFeature(reinterpret_cast<PyTypeObject*>(base), Py_TPFLAGS_IMMUTABLETYPE)) {
      plain = PyDict_GetItemWithError(ns.get(), strings.x) == nullptr &&
              PyDict_GetItemWithError(ns.get(), strings.y) == nullptr;
    } else {
      Py_BEGIN_CRITICAL_SECTION(ns.get());
      plain = fast::only_string_keys(ns.get()) &&
              PyDict_GetItemWithError(ns.get(), strings.x) == nullptr &&
              PyDict_GetItemWithError(ns.get(), strings.y) == nullptr;
      Py_END_CRITICAL_SECTION();
    }
    if (!plain || PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
  }
  return true;
}

// Anchor classes found plain, each with the count of watched changes at
// which it was (scipy::changes()): trusted while no change was counted
// since, and checked again after one. The class is watched by the driver's
// type watcher, which counts its changes and those of its bases. The first
// eight classes met are kept for the life of the process (held, so that no
// other class is ever met at their address); others are checked at every
// solve.
struct KnownClass {
  PyTypeObject* type = nullptr;
  uint64_t checked = 0;  // the count of changes + 1 when found plain
};
constexpr int kKnownClasses = 8;
KnownClass known_classes[kKnownClasses];

// The classes of one solve's anchors found plain, held while it reads them,
// and the count of changes when the first was: where the count moved while
// the anchors were read, they are checked again after.
struct AnchorClasses {
  static constexpr int kMax = 4;
  Ref held[kMax];
  int count = 0;
  uint64_t seen = scipy::changes() + 1;

  // Whether `type` is plain by a check made at the count seen.
  bool known(PyTypeObject* type) {
    for (KnownClass& k : known_classes) {
      PyTypeObject* t = load_word(k.type);
      if (t == nullptr) {
        Py_INCREF(type);
        if (__atomic_compare_exchange_n(&k.type, &t, type, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
          t = type;
        } else {
          Py_DECREF(type);
        }
      }
      if (t != type) continue;
      if (load_word(k.checked) == seen) return true;
      if (!scipy::watch_class_changes(type) || !plain_anchor_class(type)) return false;
      store_word(k.checked, seen);
      return true;
    }
    return false;
  }

  bool admit(PyTypeObject* type) {
    for (int k = 0; k < count; ++k) {
      if (held[k].get() == reinterpret_cast<PyObject*>(type)) return true;
    }
    if (count == kMax) return false;
    if (!known(type) && !plain_anchor_class(type)) return false;
    held[count++] = Ref::borrow(reinterpret_cast<PyObject*>(type));
    return true;
  }

  bool still_plain() const {
    if (scipy::changes() + 1 == seen) return true;
    for (int k = 0; k < count; ++k) {
      if (!plain_anchor_class(reinterpret_cast<PyTypeObject*>(held[k].get()))) return false;
    }
    return true;
  }
};

// x and y of `anchor` from its own dictionary (made where the host keeps
// its attributes apart): owned, by the host's lookup that takes the
// reference (a store through the instance may replace them meanwhile), or
// false where either is missing or a key is not an exact string (read under
// the dictionary's critical section).
bool anchor_coordinates(PyObject* anchor, Ref& x, Ref& y) {
  Ref dict(PyObject_GenericGetDict(anchor, nullptr));
  if (!dict || !PyDict_CheckExact(dict.get())) {
    PyErr_Clear();
    return false;
  }
  bool plain = false;
  Py_BEGIN_CRITICAL_SECTION(dict.get());
  plain = fast::only_string_keys(dict.get());
  Py_END_CRITICAL_SECTION();
  if (!plain) return false;
  x.reset(dict_value_ref(dict.get(), strings.x));
  y.reset(x ? dict_value_ref(dict.get(), strings.y) : nullptr);
  PyErr_Clear();
  return x && y;
}

// The length of an exact list or tuple, as the host reads a list's that
// other threads may change (an atomic load).
Py_ssize_t sequence_size(PyObject* sequence) {
  return PyList_CheckExact(sequence) ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence);
}

[[nodiscard]] Taken read_pairs(PyObject* anchors, PyObject* measurements, SolvePairs& p) {
  if (!fast::applies(anchors, measurements)) return Taken::declined;
  const Py_ssize_t length = sequence_size(measurements);
  const Py_ssize_t count = std::min(sequence_size(anchors), length);
  double* values;
  unsigned char* kinds;
  if (length == 0 || !p.reserve(count, values, kinds)) return Taken::declined;
  double *ax = values, *ay = values + count, *d = values + 2 * count;
  AnchorClasses classes;
  for (Py_ssize_t i = 0; i < count; ++i) {
    bool numpy;
    Ref anchor(item_ref(anchors, i));
    if (!anchor || !classes.admit(Py_TYPE(anchor.get()))) return Taken::declined;
    Ref x, y;
    if (!anchor_coordinates(anchor.get(), x, y) || !plain_number(x.get(), ax[i], numpy) ||
        !plain_number(y.get(), ay[i], numpy)) {
      return Taken::declined;
    }
    Ref distance(item_ref(measurements, i));
    if (!distance || !plain_number(distance.get(), d[i], numpy)) return Taken::declined;
    kinds[i] = numpy;
    p.numpy_value = p.numpy_value || numpy;
  }
  if (!classes.still_plain()) return Taken::declined;
  p.view = {ax, ay, d, kinds, count, length};
  return Taken::done;
}
#else
// Reads the anchors and ranges where that runs no code and every value is
// a finite fast kind; declined otherwise.
[[nodiscard]] Taken read_pairs(PyObject* anchors, PyObject* measurements, SolvePairs& p) {
  if (!fast::applies(anchors, measurements)) return Taken::declined;
  const Py_ssize_t length = Py_SIZE(measurements);
  const Py_ssize_t count = std::min(Py_SIZE(anchors), length);
  double* values;
  unsigned char* kinds;
  if (length == 0 || !p.reserve(count, values, kinds)) return Taken::declined;
  double *ax = values, *ay = values + count, *d = values + 2 * count;
  PyObject* const* anchor_items = PySequence_Fast_ITEMS(anchors);
  PyObject* const* distance_items = PySequence_Fast_ITEMS(measurements);
  PyObject* const names[] = {strings.x, strings.y};
  for (Py_ssize_t i = 0; i < count; ++i) {
    bool numpy;
    // Held by the anchor, so that letting them go runs nothing.
    Ref x(fast::peek_attribute(solve_anchor_class, names, 0, anchor_items[i]));
    if (!x || !plain_number(x.get(), ax[i], numpy)) return Taken::declined;
    Ref y(fast::peek_attribute(solve_anchor_class, names, 1, anchor_items[i]));
    if (!y || !plain_number(y.get(), ay[i], numpy)) return Taken::declined;
    if (!plain_number(distance_items[i], d[i], numpy)) return Taken::declined;
    kinds[i] = numpy;
    p.numpy_value = p.numpy_value || numpy;
  }
  p.view = {ax, ay, d, kinds, count, length};
  return Taken::done;
}

#endif

Taken pairs_objective(const void* context, double x0, double x1, double& value) {
  return fast::mean_squared_residual_at(static_cast<const SolvePairs*>(context)->view, x0, x1,
                                        value);
}

// The starting point as minimize() turns it into float64: two finite fast
// kinds in an exact list or tuple.
[[nodiscard]] Taken read_start(PyObject* start, double (&x0)[2]) {
  if (!(PyList_CheckExact(start) || PyTuple_CheckExact(start)) || Py_SIZE(start) != 2) {
    return Taken::declined;
  }
  bool numpy;
#if LVDE_FREE_THREADED
  Ref first(item_ref(start, 0));
  Ref second(first ? item_ref(start, 1) : nullptr);
  return Taken(second && plain_number(first.get(), x0[0], numpy) &&
               plain_number(second.get(), x0[1], numpy));
#else
  PyObject* const* items = PySequence_Fast_ITEMS(start);
  return Taken(plain_number(items[0], x0[0], numpy) && plain_number(items[1], x0[1], numpy));
#endif
}

// Whether `objective` is the module's own error function, bound: what it
// computes does not depend on the instance.
bool own_error_function(PyObject* objective, const Function& m) {
  if (!PyMethod_Check(objective)) return false;
  PyObject* f = PyMethod_GET_FUNCTION(objective);
  return is_function(f) && reinterpret_cast<Function*>(f)->description == kMseMethod &&
         reinterpret_cast<Function*>(f)->globals == m.globals;
}

// The driver is compared with SciPy's own minimize, to the bit, on fixed
// problems once per process before it answers any solve.
enum class Check : unsigned char { unknown, checking, agreed, differed };
Check driver_check = Check::unknown;

struct FixedProblem {
  static constexpr int kMaxAnchors = 16;
  int count;
  double x[kMaxAnchors], y[kMaxAnchors], ranges[kMaxAnchors];
  bool numpy_ranges;
  double start[2];
};

constexpr int kFixedProblems = 4;

void fixed_problems(FixedProblem (&problems)[kFixedProblems]) {
  // A room, the ranges rounded to centimetres.
  problems[0] = {4, {0, 10, 10, 0}, {0, 0, 8, 8}, {5.0, 6.71, 7.81, 6.40}, false, {5.0, 4.0}};
  // Sixteen anchors on a circle, NumPy ranges, a far start.
  FixedProblem& circle = problems[1];
  circle = {16, {}, {}, {}, true, {40.0, -30.0}};
  for (int k = 0; k < 16; ++k) {
    const double a = 0.39269908169872414 * k;
    circle.x[k] = 20.0 * std::cos(a);
    circle.y[k] = 20.0 * std::sin(a);
    // No hypot(): its symbol version would raise the wheels' manylinux tag.
    const double dx = circle.x[k] - 3.0, dy = circle.y[k] + 2.0;
    circle.ranges[k] = std::sqrt(dx * dx + dy * dy) + 0.01 * k;
  }
  // Anchors on one line.
  problems[2] = {3, {0, 1, 2}, {0, 0, 0}, {1, 1, 1}, false, {0.5, 0.0}};
  // Far from the origin, where a step of 1e-8 is lost and the relative one
  // is taken.
  problems[3] = {3,     {2e8, 2e8 + 100, 2e8}, {2e8, 2e8, 2e8 + 80}, {50, 70, 60},
                 false, {2e8 + 30, 2e8 + 20}};
}

bool same_bits(PyObject* o, double v) {
  const double w = PyFloat_AS_DOUBLE(o);
  return std::memcmp(&w, &v, sizeof v) == 0;
}

// One fixed problem through minimize and through the driver: whether both
// gave the same fun and x, of the same types.
bool agrees(PyObject* minimize, PyObject* objective, PyObject* anchor_class,
            const FixedProblem& problem) {
  const Py_ssize_t n = problem.count;
  Ref anchors(PyList_New(n));
  Ref ranges(PyList_New(n));
  if (!anchors || !ranges) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref anchor(PyObject_CallNoArgs(anchor_class));
    Ref x(PyFloat_FromDouble(problem.x[i]));
    Ref y(PyFloat_FromDouble(problem.y[i]));
    const double r = problem.ranges[i];
    Ref range(problem.numpy_ranges ? fast::new_float64(r) : PyFloat_FromDouble(r));
    if (!anchor || !x || !y || !range || PyObject_SetAttr(anchor.get(), strings.x, x.get()) < 0 ||
        PyObject_SetAttr(anchor.get(), strings.y, y.get()) < 0) {
      return false;
    }
    PyList_SET_ITEM(anchors.get(), i, anchor.release());
    PyList_SET_ITEM(ranges.get(), i, range.release());
  }
  Ref start(Py_BuildValue("[dd]", problem.start[0], problem.start[1]));
  Ref extra(PyTuple_Pack(2, anchors.get(), ranges.get()));
  Ref options(new_options());
  if (!start || !extra || !options) return false;
  PyObject* call_args[] = {objective, start.get(), extra.get(), strings.lbfgsb, options.get()};
  Ref result(PyObject_Vectorcall(minimize, call_args, 2, minimize_kwnames));
  if (!result) return false;
  Ref fun(PyObject_GetAttr(result.get(), strings.fun));
  Ref solution(PyObject_GetAttr(result.get(), strings.x));
  if (!fun || !solution) return false;
  Ref px(PySequence_GetItem(solution.get(), 0));
  Ref py(PySequence_GetItem(solution.get(), 1));
  if (!px || !py) return false;

  SolvePairs pairs;
  double value, x[2];
  const double x0[2] = {problem.start[0], problem.start[1]};
  if (read_pairs(anchors.get(), ranges.get(), pairs) == Taken::declined ||
      scipy::minimize_lbfgsb(pairs_objective, &pairs, x0, value, x) == Taken::declined) {
    return false;
  }
  PyTypeObject* float64 = scipy::float64_type();
  PyTypeObject* fun_type = pairs.numpy_value ? float64 : &PyFloat_Type;
  return Py_TYPE(fun.get()) == fun_type && same_bits(fun.get(), value) &&
         Py_TYPE(px.get()) == float64 && same_bits(px.get(), x[0]) &&
         Py_TYPE(py.get()) == float64 && same_bits(py.get(), x[1]);
}

[[gnu::cold]] bool check_driver(PyObject* minimize, PyObject* objective) {
#if LVDE_FREE_THREADED
  // Once: the thread that takes it checks, and the others leave their solves
  // to minimize until it has answered.
  Check unknown = Check::unknown;
  if (!__atomic_compare_exchange_n(&driver_check, &unknown, Check::checking, false,
                                   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    return false;
  }
#else
  driver_check = Check::differed;
#endif
  Ref name(PyUnicode_FromString("Anchor"));
  Ref bases(PyTuple_New(0));
  Ref ns(PyDict_New());
  if (!name || !bases || !ns) {
    PyErr_Clear();
    return false;
  }
  PyObject* type_args[] = {name.get(), bases.get(), ns.get()};
  Ref anchor_class(
      PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), type_args, 3, nullptr));
  bool ok = static_cast<bool>(anchor_class);
  FixedProblem problems[kFixedProblems];
  fixed_problems(problems);
  for (const FixedProblem& problem : problems) {
    ok = ok && agrees(minimize, objective, anchor_class.get(), problem);
  }
  PyErr_Clear();
  store_word(driver_check, ok ? Check::agreed : Check::differed);
  return ok;
}

// The solve by the driver: done with the error value and the solution's
// two items, declined with nothing to see, or failed (out of memory making
// the values) with an exception set.
[[nodiscard]] Attempt solve_by_core(const Function& m, PyObject* minimize, PyObject* objective,
                                    PyObject* anchors, PyObject* measurements,
                                    PyObject* initial_position, Ref& fun, Ref& px, Ref& py) {
  if (!scipy::may_drive(minimize) || load_word(driver_check) == Check::differed ||
      !own_error_function(objective, m)) {
    return Attempt::declined;
  }
  double x0[2];
  // Without the interpreter lock `math` and its `sqrt` are the driver's to
  // watch (drives()).
  if (!kFreeThreaded) {
    PyObject* sqrt = fast::bound_sqrt(m.globals);
    if (sqrt == nullptr || !fast::is_math_sqrt(sqrt)) return Attempt::declined;
  }
  if (read_start(initial_position, x0) == Taken::declined || !scipy::drives(minimize, m.globals)) {
    return Attempt::declined;
  }
  SolvePairs pairs;
  if (read_pairs(anchors, measurements, pairs) == Taken::declined) return Attempt::declined;
  const Check check = load_word(driver_check);
  if (check != Check::agreed && (check != Check::unknown || !check_driver(minimize, objective))) {
    return Attempt::declined;
  }
  double value, x[2];
  if (scipy::minimize_lbfgsb(pairs_objective, &pairs, x0, value, x) == Taken::declined) {
    return Attempt::declined;
  }
  fun.reset(pairs.numpy_value ? fast::new_float64(value) : PyFloat_FromDouble(value));
  px.reset(fast::new_float64(x[0]));
  py.reset(fast::new_float64(x[1]));
  return fun && px && py ? Attempt::done : Attempt::failed;
}

// self.sse = result.fun; pos = Position(result.x[0], result.x[1], 0), for
// a solve that the driver made: `px` and `py` are its items.
[[nodiscard]] PyObject* finish_solve(const Function& m, PyObject* self, PyObject* fun, Ref& px,
                                     Ref& py) {
  PyObject* const sse_names[] = {strings.sse};
  if (fast::store_attribute(sse_class, sse_names, 0, self, fun) == Status::failed) {
    return raise_at(m, kLineStoreFun);
  }
  Ref position_class(position_name.get(m, strings.Position));
  if (!position_class) return raise_at(m, kLineNewPosition);
  PyObject* coordinates[] = {px.get(), py.get(), numbers.int_0};
  PyObject* pos = PyObject_Vectorcall(position_class.get(), coordinates, 3, nullptr);
  if (pos == nullptr) return raise_at(m, kLineNewPosition);
  return pos;
}

PyObject* optimize_body(const Function& m, PyObject* const* a) {
  PyObject *self = a[0], *measurements = a[1], *initial_position = a[2];
  assert(minimize_kwnames != nullptr && (!kFastPaths || options_template != nullptr));
  Ref minimize(minimize_name.get(m, strings.minimize));
  if (!minimize) return raise_at(m, kLineMinimize);
  Ref objective(PyObject_GetAttr(self, strings.mse_));
  if (!objective) return raise_at(m, kLineReadMse);

  // The keywords go to the minimiser by name with the call itself; no
  // dictionary of them is needed on this side.
  PyObject* const anchor_names[] = {strings.anchor_positions};
  Ref anchors(fast::load_attribute(anchors_class, anchor_names, 0, self));
  if (!anchors) return raise_at(m, kLineKeywords);
  if (kFastPaths) {
    Ref fun, px, py;
    switch (solve_by_core(m, minimize.get(), objective.get(), anchors.get(), measurements,
                          initial_position, fun, px, py)) {
      case Attempt::failed:
        return raise_at(m, kLineMinimize);
      case Attempt::done:
        return finish_solve(m, self, fun.get(), px, py);
      case Attempt::declined:
        break;
    }
  }
  Ref extra(PyTuple_New(2));
  if (!extra) return raise_at(m, kLineKeywords);
  PyTuple_SET_ITEM(extra.get(), 0, anchors.release());
  PyTuple_SET_ITEM(extra.get(), 1, Py_NewRef(measurements));
  Ref options(new_options());
  if (!options) return raise_at(m, kLineOptions);

  PyObject* call_args[] = {objective.get(), initial_position, extra.get(), strings.lbfgsb,
                           options.get()};
  Ref result(PyObject_Vectorcall(minimize.get(), call_args, 2, minimize_kwnames));
  if (!result) return raise_at(m, kLineMinimize);
  Ref fun(PyObject_GetAttr(result.get(), strings.fun));
  PyObject* const sse_names[] = {strings.sse};
  if (!fun || fast::store_attribute(sse_class, sse_names, 0, self, fun.get()) == Status::failed) {
    return raise_at(m, kLineStoreFun);
  }

  Ref position_class(position_name.get(m, strings.Position));
  if (!position_class) return raise_at(m, kLineNewPosition);
  Ref solution(PyObject_GetAttr(result.get(), strings.x));
  if (!solution) return raise_at(m, kLineNewPosition);
  Ref px(fast::vector_item(solution.get(), 0));
  if (!px) return raise_at(m, kLineNewPosition);
  // `result.x` is read a second time on purpose, as `result.x[1]` does.
  solution.reset(PyObject_GetAttr(result.get(), strings.x));
  if (!solution) return raise_at(m, kLineNewPosition);
  Ref py(fast::vector_item(solution.get(), 1));
  if (!py) return raise_at(m, kLineNewPosition);
  PyObject* coordinates[] = {px.get(), py.get(), numbers.int_0};
  PyObject* pos = PyObject_Vectorcall(position_class.get(), coordinates, 3, nullptr);
  if (pos == nullptr) return raise_at(m, kLineNewPosition);
  return pos;
}

// ---------------------------------------------------------------------------

constexpr const char* kInitParams[] = {"self", "nb_anchors"};
constexpr const char* kSetParams[] = {"self", "anchor_positions"};
constexpr const char* kComputeParams[] = {"self", "measurements", "initial_position"};
constexpr const char* kGetSseParams[] = {"self"};
constexpr const char* kMseParams[] = {"self", "x", "locations", "distances"};
constexpr const char* kMseLocals[] = {"mse", "idx", "location", "distance", "distance_calculated"};
constexpr const char* kOptimizeParams[] = {"self", "measurements", "initial_position"};
constexpr const char* kOptimizeLocals[] = {"result", "pos"};

using enum CallKind;
const FunctionDef kMethods[] = {
    {.name = "__init__",
     .params = kInitParams,
     .first_line = kLineInit,
     .kind = kMultiParameter,
     .body = init_body},
    {.name = "set_anchor_positions",
     .params = kSetParams,
     .first_line = kLineSetAnchors,
     .kind = kMultiParameter,
     .body = set_anchors_body,
     .quick = quick_part<set_anchors_quick>()},
    {.name = "compute_tag_position",
     .params = kComputeParams,
     .first_line = kLineCompute,
     .kind = kMultiParameter,
     .body = compute_body},
    {.name = "get_sse",
     .params = kGetSseParams,
     .first_line = kLineGetSse,
     .kind = kOneArgument,
     .body = get_sse_body,
     .quick = quick_part<get_sse_quick>()},
    {.name = "_mse",
     .params = kMseParams,
     .locals = kMseLocals,
     .first_line = kLineMse,
     .kind = kMultiParameter,
     .body = mse_body},
    {.name = "_optimize",
     .params = kOptimizeParams,
     .locals = kOptimizeLocals,
     .first_line = kLineOptimize,
     .kind = kMultiParameter,
     .body = optimize_body},
};

const FunctionDef* const kMseMethod = &kMethods[4];

}  // namespace

const ClassDef kEngineClass{.name = "DebugPostionEngine", .line = kLineClass, .methods = kMethods};

Status prepare_engine() {
  if (minimize_kwnames == nullptr) {
    minimize_kwnames = PyTuple_Pack(3, strings.args, strings.method, strings.options);
    if (minimize_kwnames == nullptr) return Status::failed;
  }
  if (kFastPaths && options_template == nullptr) {
    options_template = build_options();
    if (options_template == nullptr) return Status::failed;
  }
  return Status::ok;
}

}  // namespace lvde
