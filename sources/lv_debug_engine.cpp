// Entry point, module definition, and the module's creation and
// initialisation.
#include <cstdio>

#include "compat.hpp"
#include "fast_new.hpp"
#include "methods.hpp"

namespace lvde {
namespace {

constexpr int kLineSetup = 1;  // set-up steps, the scipy import and __test__
constexpr int kLineImportScipy = 1;
constexpr int kLineImportMath = 2;
constexpr int kLineImportNumpy = 3;
constexpr int kLineTest = 1;

// ---------------------------------------------------------------------------
// Creation.

// Copies attribute `from` of the import system's ModuleSpec to `to` in the
// module namespace; a missing attribute is skipped.
int copy_from_module_spec(PyObject* module_spec, PyObject* ns, const char* from,
                          const char* to, bool allow_none) {
  Ref value(PyObject_GetAttrString(module_spec, from));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  if (value.get() == Py_None && !allow_none) return 0;
  return PyDict_SetItemString(ns, to, value.get());
}

PyObject* module_create(PyObject* module_spec, PyModuleDef*) {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (state.interpreter == -1) {
    if (id == -1) return nullptr;
    state.interpreter = id;
  } else if (id != state.interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (state.module != nullptr) return Ref::borrow(state.module).release();

  Ref name(PyObject_GetAttrString(module_spec, "name"));
  if (!name) return nullptr;
  Ref module(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  PyObject* ns = PyModule_GetDict(module.get());
  if (ns == nullptr || copy_from_module_spec(module_spec, ns, "loader", "__loader__", true) < 0 ||
      copy_from_module_spec(module_spec, ns, "origin", "__file__", true) < 0 ||
      copy_from_module_spec(module_spec, ns, "parent", "__package__", true) < 0 ||
      copy_from_module_spec(module_spec, ns, "submodule_search_locations", "__path__", false) < 0) {
    return nullptr;
  }
  return module.release();
}

// ---------------------------------------------------------------------------
// Initialisation.

int check_version() {
  char built[32];
  std::snprintf(built, sizeof built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  char running[4] = {};
  const char* version = Py_GetVersion();
  for (int i = 0; i < 3 && version[i] != '\0'; ++i) running[i] = version[i];
  if (built[0] == running[0] && built[2] == running[2]) return 0;
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                          "compiletime version %s of module '%.100s' does not match runtime "
                          "version %s",
                          built, kModuleName, running);
}

int create_strings() {
  struct Entry {
    PyObject** slot;
    const char* text;
    bool intern;
  };
  static const Entry entries[] = {
#define LVDE_TEXT(field, text) {&str.field, text, false},
#define LVDE_IDENTIFIER(field, text) {&str.field, text, true},
      LVDE_TEXTS(LVDE_TEXT) LVDE_IDENTIFIERS(LVDE_IDENTIFIER)
#undef LVDE_TEXT
#undef LVDE_IDENTIFIER
  };
  for (const Entry& e : entries) {
    if (*e.slot != nullptr) continue;
    *e.slot = e.intern ? PyUnicode_InternFromString(e.text) : PyUnicode_FromString(e.text);
    if (*e.slot == nullptr) return -1;
  }
  return 0;
}

int create_constants() {
  if (num.float_0_0 == nullptr && !(num.float_0_0 = PyFloat_FromDouble(0.0))) return -1;
  if (num.float_0_1 == nullptr && !(num.float_0_1 = PyFloat_FromDouble(0.1))) return -1;
  if (num.int_0 == nullptr && !(num.int_0 = PyLong_FromLong(0))) return -1;
  if (num.int_2 == nullptr && !(num.int_2 = PyLong_FromLong(2))) return -1;
  if (num.int_10 == nullptr && !(num.int_10 = PyLong_FromLong(10))) return -1;
  return 0;
}

// Looks up a built-in as an attribute of the builtins module.
int cache_builtin(PyObject** slot, PyObject* name) {
  PyObject* value = PyObject_GetAttr(state.builtins, name);
  if (value == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return -1;
  }
  Py_XSETREF(*slot, value);
  return 0;
}

const ClassSpec* const kClasses[] = {&kPositionClass, &kEngineClass};

int prepare_methods() {
  if (ready_method_type() < 0) return -1;
  for (const ClassSpec* cls : kClasses) {
    for (int i = 0; i < cls->nmethods; ++i) {
      if (prepare_method(*cls->methods[i]) < 0) return -1;
    }
  }
  return 0;
}

// `import name` or `from name import *fromlist`, absolute, with the module
// namespace as globals.
PyObject* import(PyObject* name, PyObject* fromlist) {
  Ref locals(PyDict_New());
  if (!locals) return nullptr;
  return PyImport_ImportModuleLevelObject(name, state.ns, locals.get(), fromlist, 0);
}

int import_minimize() {
  Ref fromlist(PyList_New(1));
  if (!fromlist) return -1;
  PyList_SET_ITEM(fromlist.get(), 0, Ref::borrow(str.minimize).release());
  Ref module(import(str.scipy_optimize, fromlist.get()));
  if (!module) return -1;
  Ref minimize(PyObject_GetAttr(module.get(), str.minimize));
  if (!minimize) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "cannot import name %S", str.minimize);
    }
    return -1;
  }
  return PyDict_SetItem(state.ns, str.minimize, minimize.get());
}

int import_as(PyObject* module_name, PyObject* bound_name) {
  Ref fromlist(PyList_New(0));
  if (!fromlist) return -1;
  Ref module(import(module_name, fromlist.get()));
  if (!module) return -1;
  return PyDict_SetItem(state.ns, bound_name, module.get());
}

// Builds one class by calling `type` and binds it; `line` tells where a
// failure is reported.
int build_class(const ClassSpec& cls, int* line) {
  *line = cls.line;
  PyObject* name = str.*cls.name_str;
  Ref ns(PyDict_New());
  if (!ns || PyDict_SetItem(ns.get(), str.module_, str.module_name) < 0 ||
      PyDict_SetItem(ns.get(), str.qualname_, name) < 0) {
    return -1;
  }
  for (int i = 0; i < cls.nmethods; ++i) {
    const MethodSpec& method = *cls.methods[i];
    *line = method.first_line;
    Ref object(new_method(method, state.ns));
    if (!object || PyDict_SetItem(ns.get(), method.runtime->plain_name, object.get()) < 0) {
      return -1;
    }
  }
  *line = cls.line;
  Ref bases(PyTuple_New(0));
  if (!bases) return -1;
  PyObject* type_args[] = {name, bases.get(), ns.get()};
  Ref type(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), type_args, 3,
                               nullptr));
  if (!type || (&cls == &kPositionClass && install_fast_new(type.get()) < 0)) return -1;
  return PyDict_SetItem(state.ns, name, type.get());
}

// Steps after the module is recorded; `line` tells where a failure is
// reported.
int fill_module(PyObject* module, int* line, bool* entered) {
  *line = kLineSetup;
  PyObject* builtins = PyImport_AddModule("builtins");
  if (builtins == nullptr) return -1;
  Py_INCREF(builtins);
  Py_XSETREF(state.builtins, builtins);
  if (PyObject_SetAttrString(module, "__builtins__", state.builtins) < 0) return -1;
  if (create_strings() < 0 || create_constants() < 0) return -1;

  PyObject* modules = PyImport_GetModuleDict();
  PyObject* existing = PyDict_GetItemWithError(modules, str.module_name);
  if (existing == nullptr) {
    if (PyErr_Occurred() || PyDict_SetItem(modules, str.module_name, module) < 0) return -1;
    *entered = true;
  }
  if (cache_builtin(&state.enumerate, str.enumerate) < 0 ||
      cache_builtin(&state.zip, str.zip) < 0 || prepare_methods() < 0 || prepare_engine() < 0) {
    return -1;
  }

  *line = kLineImportScipy;
  if (import_minimize() < 0) return -1;
  *line = kLineImportMath;
  if (import_as(str.math, str.math) < 0) return -1;
  *line = kLineImportNumpy;
  if (import_as(str.numpy, str.np) < 0) return -1;
  for (const ClassSpec* cls : kClasses) {
    if (build_class(*cls, line) < 0) return -1;
  }
  *line = kLineTest;
  Ref test(PyDict_New());
  if (!test) return -1;
  return PyDict_SetItem(state.ns, str.test_, test.get());
}

int module_exec(PyObject* module) {
  if (state.module != nullptr) {
    if (state.module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'lv_debug_engine' has already been imported. Re-initialisation is "
                    "not supported.");
    return -1;
  }
  if (check_version() < 0) return -1;
  PyObject* ns = PyModule_GetDict(module);
  if (ns == nullptr) return -1;
  state.module = Ref::borrow(module).release();
  state.ns = Ref::borrow(ns).release();

  int line = kLineSetup;
  bool entered = false;
  if (fill_module(module, &line, &entered) == 0) return 0;

  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init lv_debug_engine");
  if (str.init_name != nullptr) add_traceback(state.ns, str.init_name, line);
  if (entered) {
    // Our own registry entry must not outlive the failed module.
    compat::SavedError raised = compat::fetch_error();
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_GetItemWithError(modules, str.module_name) == module) {
      PyDict_DelItem(modules, str.module_name);
    }
    PyErr_Clear();
    compat::restore_error(raised);
  }
  Py_CLEAR(state.ns);
  Py_CLEAR(state.module);
  return -1;
}

PyMethodDef module_functions[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, kModuleName, nullptr, 0, module_functions, module_slots,
    nullptr,               nullptr,     nullptr,
};

}  // namespace
}  // namespace lvde

PyMODINIT_FUNC PyInit_lv_debug_engine(void) { return PyModuleDef_Init(&lvde::module_def); }
