// The host operations that the fast units call in place of the generic
// code's: the same slot calls, in the same order. Each gives a new
// reference, or null with an exception set (set_attribute: 0, or -1 with an
// exception set), and may run code of the caller's.
#pragma once

#include "ref.hpp"

namespace lvde {

// PyObject_GetAttr and PyObject_SetAttr for one of the module's name
// strings (exact and interned): the same slot calls, without re-checking
// the name.
[[nodiscard]] inline PyObject* get_attribute(PyObject* o, PyObject* name) {
  getattrofunc get = Py_TYPE(o)->tp_getattro;
  return get != nullptr ? get(o, name) : PyObject_GetAttr(o, name);
}
[[nodiscard]] inline int set_attribute(PyObject* o, PyObject* name, PyObject* value) {
  setattrofunc set = Py_TYPE(o)->tp_setattro;
  return set != nullptr ? set(o, name, value) : PyObject_SetAttr(o, name, value);
}

// Item `i` of `o`, as `o[i]` gives it.
[[nodiscard]] inline PyObject* item_at(PyObject* o, Py_ssize_t i) {
  Ref index(PyLong_FromSsize_t(i));
  if (!index) return nullptr;
  return PyObject_GetItem(o, index.get());
}

}  // namespace lvde
