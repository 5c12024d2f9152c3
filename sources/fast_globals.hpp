// Module-level names read by the methods, remembered while the module
// namespace is certain to be unchanged (see the dictionary guards in
// compat.hpp).
#pragma once

#include "compat.hpp"
#include "methods.hpp"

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
// remembered (borrowed: the namespace holds it) until the namespace changes.
class GlobalName {
 public:
  // A new reference, or null with an exception set.
  PyObject* get(const Method& m, PyObject* name) {
    if (kFastPaths && stamp_ != 0 && globals_ == m.globals &&
        compat::dict_unchanged(globals_, stamp_)) {
      return Ref::borrow(value_).release();
    }
    PyObject* value = lookup_global(m, name);
    if (kFastPaths && value != nullptr) remember(m.globals, name, value);
    return value;
  }

 private:
  __attribute__((noinline)) void remember(PyObject* globals, PyObject* name, PyObject* value) {
    stamp_ = 0;
    if (!PyDict_CheckExact(globals) || !only_string_keys(globals) ||
        PyDict_GetItemWithError(globals, name) != value) {
      return;
    }
    const uint64_t stamp = compat::dict_stamp(globals);
    if (stamp == 0) return;
    globals_ = globals;
    value_ = value;
    stamp_ = stamp;
  }

  PyObject* globals_ = nullptr;
  PyObject* value_ = nullptr;
  uint64_t stamp_ = 0;
};

}  // namespace fast
}  // namespace lvde
