// Module-level names read by the methods, read through a binding of the
// module namespace while the host's own record of the namespace says that
// the lookup would find the same (see the dictionary bindings in
// compat_stamps.hpp).
// The value given is the namespace's, alive until code of the caller's
// runs, which includes any release that may free an object.
#pragma once

#include "compat.hpp"
#include "function.hpp"

namespace lvde {
namespace fast {

// Whether every key of `dict` is an exact string, so that looking a string
// up in it runs no code. Runs no code itself.
inline bool only_string_keys(PyObject* dict) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
  }
  return true;
}

// One module-level name of one place in the code, as lookup_global() gives
// it. Once found in a namespace whose keys are all exact strings, it is
// bound there (see the dictionary bindings in compat_stamps.hpp) and read through
// the binding while that holds. A borrowed cache: the binding names the
// namespace's entry without owning it, and is trusted only through
// compat::bound_dict_value(), which checks what the host wrote last.
class GlobalName {
 public:
  // A new reference, or null with an exception set.
  [[nodiscard]] PyObject* get(const Function& m, PyObject* name) {
    if (kFastPaths && bound_) {
      PyObject* value = compat::bound_dict_value(m.globals, name, binding_);
      if (value != nullptr) return Py_NewRef(value);
    }
    PyObject* value = lookup_global(m, name);
    if (kFastPaths && compat::kHaveDictBinding && value != nullptr) {
      remember(m.globals, name, value);
    }
    return value;
  }

 private:
  __attribute__((noinline)) void remember(PyObject* globals, PyObject* name, PyObject* value) {
    bound_ = PyDict_CheckExact(globals) && only_string_keys(globals) &&
             PyDict_GetItemWithError(globals, name) == value &&
             compat::bind_dict_value(globals, name, value, binding_) == Taken::done;
  }

  compat::DictBinding binding_;
  bool bound_ = false;
};

}  // namespace fast
}  // namespace lvde
