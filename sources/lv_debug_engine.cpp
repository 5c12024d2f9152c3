// Entry point, module definition, and the module's creation and
// initialisation.
#include <cstdio>

#include "class_call.hpp"
#include "compat.hpp"
#include "engine.hpp"
#include "function.hpp"
#include "position.hpp"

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
[[nodiscard]] Status copy_from_module_spec(PyObject* module_spec, PyObject* ns, const char* from,
                                           const char* to, bool allow_none) {
  PyObject* found = nullptr;
  const int has = PyObject_GetOptionalAttrString(module_spec, from, &found);
  Ref value(found);
  if (has <= 0) return status_of(has);
  if (value.get() == Py_None && !allow_none) return Status::ok;
  return status_of(PyDict_SetItemString(ns, to, value.get()));
}

PyObject* module_create(PyObject* module_spec, PyModuleDef*) {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (recorded.interpreter == -1) {
    if (id == -1) return nullptr;
    recorded.interpreter = id;
  } else if (id != recorded.interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  if (recorded.module != nullptr) return Py_NewRef(recorded.module);

  Ref name(PyObject_GetAttrString(module_spec, "name"));
  if (!name) return nullptr;
  Ref module(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  PyObject* ns = PyModule_GetDict(module.get());
  if (ns == nullptr) return nullptr;
  struct Copy {
    const char* from;
    const char* to;
    bool allow_none;
  };
  static constexpr Copy copies[] = {
      {.from = "loader", .to = "__loader__", .allow_none = true},
      {.from = "origin", .to = "__file__", .allow_none = true},
      {.from = "parent", .to = "__package__", .allow_none = true},
      {.from = "submodule_search_locations", .to = "__path__", .allow_none = false},
  };
  for (const Copy& c : copies) {
    if (copy_from_module_spec(module_spec, ns, c.from, c.to, c.allow_none) == Status::failed) {
      return nullptr;
    }
  }
  return module.release();
}

// ---------------------------------------------------------------------------
// Initialisation.

[[nodiscard]] Status check_version() {
  char built[32];
  std::snprintf(built, sizeof built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  char running[4] = {};
  const char* version = Py_GetVersion();
  for (int i = 0; i < 3 && version[i] != '\0'; ++i) running[i] = version[i];
  if (built[0] == running[0] && built[2] == running[2]) return Status::ok;
  return status_of(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                    "compiletime version %s of module '%.100s' does not match "
                                    "runtime version %s",
                                    built, kModuleName, running));
}

const ClassDef* const kClasses[] = {&kPositionClass, &kEngineClass};

// `import name` or `from name import *fromlist`, absolute, with the module
// namespace as globals: the module, or null with an exception set.
[[nodiscard]] PyObject* import(PyObject* name, PyObject* fromlist) {
  Ref locals(PyDict_New());
  if (!locals) return nullptr;
  return PyImport_ImportModuleLevelObject(name, recorded.ns, locals.get(), fromlist, 0);
}

[[nodiscard]] Status import_minimize() {
  Ref fromlist(PyList_New(1));
  if (!fromlist) return Status::failed;
  PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(strings.minimize));
  Ref module(import(strings.scipy_optimize, fromlist.get()));
  if (!module) return Status::failed;
  PyObject* found = nullptr;
  const int has = PyObject_GetOptionalAttr(module.get(), strings.minimize, &found);
  Ref minimize(found);
  if (has == 0) PyErr_Format(PyExc_ImportError, "cannot import name %S", strings.minimize);
  if (has <= 0) return Status::failed;
  return status_of(PyDict_SetItem(recorded.ns, strings.minimize, minimize.get()));
}

[[nodiscard]] Status import_as(PyObject* module_name, PyObject* bound_name) {
  Ref fromlist(PyList_New(0));
  if (!fromlist) return Status::failed;
  Ref module(import(module_name, fromlist.get()));
  if (!module) return Status::failed;
  return status_of(PyDict_SetItem(recorded.ns, bound_name, module.get()));
}

// A class namespace before its methods, with its module and qualified
// name: a new reference, or null with an exception set.
[[nodiscard]] PyObject* class_namespace(PyObject* name) {
  Ref ns(PyDict_New());
  if (!ns || PyDict_SetItem(ns.get(), strings.module_, strings.module_name) < 0 ||
      PyDict_SetItem(ns.get(), strings.qualname_, name) < 0) {
    return nullptr;
  }
  return ns.release();
}

[[nodiscard]] Status add_method(PyObject* class_ns, const FunctionDef& method) {
  Ref object(new_function(method, recorded.ns));
  if (!object) return Status::failed;
  // Every thread calls it: counted as the host counts its own functions.
  compat::count_as_host_function(object.get(), recorded.module);
  return status_of(PyDict_SetItem(class_ns, method.record.plain_name, object.get()));
}

// Makes the class by calling `type` and binds it in the module namespace.
[[nodiscard]] Status bind_class(const ClassDef& cls, PyObject* name, PyObject* class_ns) {
  Ref bases(PyTuple_New(0));
  if (!bases) return Status::failed;
  PyObject* type_args[] = {name, bases.get(), class_ns};
  Ref type(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), type_args, 3, nullptr));
  if (!type || (&cls == &kPositionClass && install_class_call(type.get()) == Status::failed)) {
    return Status::failed;
  }
  return status_of(PyDict_SetItem(recorded.ns, name, type.get()));
}

[[nodiscard]] Status record_builtins_module(PyObject* module) {
  PyObject* builtins = PyImport_AddModuleRef("builtins");
  if (builtins == nullptr) return Status::failed;
  Py_XSETREF(recorded.builtins, builtins);
  return status_of(PyObject_SetAttrString(module, "__builtins__", recorded.builtins));
}

[[nodiscard]] Status prepare_classes() {
  for (const ClassDef* cls : kClasses) {
    if (prepare_class(*cls) == Status::failed) return Status::failed;
  }
  return prepare_engine();
}

[[nodiscard]] Status bind_test_table() {
  Ref test(PyDict_New());
  if (!test) return Status::failed;
  return status_of(PyDict_SetItem(recorded.ns, strings.test_, test.get()));
}

// Takes our own entry out of the module registry, keeping the exception
// being raised.
void leave_registry(PyObject* module) {
  compat::SavedError raised = compat::fetch_error();
  PyObject* modules = PyImport_GetModuleDict();
  if (PyDict_GetItemWithError(modules, strings.module_name) == module) {
    PyDict_DelItem(modules, strings.module_name);
  }
  PyErr_Clear();
  compat::restore_error(raised);
}

// Runs the module's statements in order. A failed step leaves its
// exception (ImportError when it set none) with a traceback entry at the
// line of the statement that failed, and the module unrecorded.
int module_exec(PyObject* module) {
  if (recorded.module != nullptr) {
    if (recorded.module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'lv_debug_engine' has already been imported. Re-initialisation is "
                    "not supported.");
    return -1;
  }
  if (check_version() == Status::failed) return -1;
  PyObject* ns = PyModule_GetDict(module);
  if (ns == nullptr) return -1;
  recorded.module = Py_NewRef(module);
  recorded.ns = Py_NewRef(ns);

  bool entered = false;  // whether the registry entry is ours
  auto fail = [&](int line) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init lv_debug_engine");
    if (strings.init_name != nullptr) add_traceback(recorded.ns, strings.init_name, line);
    if (entered) leave_registry(module);
    Py_CLEAR(recorded.ns);
    Py_CLEAR(recorded.module);
    return -1;
  };

  if (record_builtins_module(module) == Status::failed ||
      create_shared_objects() == Status::failed) {
    return fail(kLineSetup);
  }
  PyObject* modules = PyImport_GetModuleDict();
  if (PyDict_GetItemWithError(modules, strings.module_name) == nullptr) {
    if (PyErr_Occurred() || PyDict_SetItem(modules, strings.module_name, module) < 0) {
      return fail(kLineSetup);
    }
    entered = true;
  }
  if (find_builtins() == Status::failed || prepare_classes() == Status::failed) {
    return fail(kLineSetup);
  }
  if (import_minimize() == Status::failed) return fail(kLineImportScipy);
  if (import_as(strings.math, strings.math) == Status::failed) return fail(kLineImportMath);
  if (import_as(strings.numpy, strings.np) == Status::failed) return fail(kLineImportNumpy);
  for (const ClassDef* cls : kClasses) {
    Ref name(PyUnicode_InternFromString(cls->name));
    Ref class_ns(name ? class_namespace(name.get()) : nullptr);
    if (!class_ns) return fail(cls->line);
    for (const FunctionDef& method : *cls) {
      if (add_method(class_ns.get(), method) == Status::failed) return fail(method.first_line);
    }
    if (bind_class(*cls, name.get(), class_ns.get()) == Status::failed) return fail(cls->line);
  }
  if (bind_test_table() == Status::failed) return fail(kLineTest);
  return 0;
}

PyMethodDef module_functions[] = {
    {.ml_name = nullptr, .ml_meth = nullptr, .ml_flags = 0, .ml_doc = nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {.slot = Py_mod_create, .value = reinterpret_cast<void*>(module_create)},
    {.slot = Py_mod_exec, .value = reinterpret_cast<void*>(module_exec)},
#if defined(Py_GIL_DISABLED)
    // Runs without the interpreter lock: the records are written before
    // the module is published, and every shortcut that remains on such
    // builds is safe without it (docs/ARCHITECTURE.md, "Free-threaded
    // builds").
    {.slot = Py_mod_gil, .value = Py_MOD_GIL_NOT_USED},
#endif
    {.slot = 0, .value = nullptr},
};

// No module state of the host's kind (m_size 0): the module's records are
// process-wide (module_state.hpp), and one interpreter per process loads it.
PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = kModuleName,
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = module_functions,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace lvde

PyMODINIT_FUNC PyInit_lv_debug_engine(void) { return PyModuleDef_Init(&lvde::module_def); }
