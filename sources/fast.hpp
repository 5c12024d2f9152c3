// Fast paths: the same outcomes as the generic object operations, computed
// directly on machine numbers for the inputs where that is certain to give
// the same bits, types, warnings and errors. Whatever they cannot vouch for
// they leave to the generic code, before anything observable has happened.
#pragma once

#include "ref.hpp"

namespace lvde {
namespace fast {

// Outcome of the error function's fast path.
struct Sum {
  bool complete = false;  // `value` is the final result, a host float
  Py_ssize_t pairs = 0;   // otherwise: pairs already summed into `value`,
  double value = 0.0;     // which the generic code continues from
};

// The error function for parameter vector `x`, anchor list `locations` and
// measurement list `distances`, with `globals` as the module namespace in
// which `math` is resolved. Never raises, never runs code of the caller's.
Sum mean_squared_residual(PyObject* globals, PyObject* x, PyObject* locations,
                          PyObject* distances);

// "({}, {}, {})".format(x, y, z) when each value prints without running
// code of the caller's (exact floats and ints); null without an exception
// when it cannot vouch for that, null with one when memory runs out.
PyObject* format_triple(PyObject* x, PyObject* y, PyObject* z);

// PyObject_GetAttr and PyObject_SetAttr for a name that is an exact,
// interned string (every name string of the module): the same slot calls,
// without the checks of the name.
inline PyObject* get_attribute(PyObject* o, PyObject* name) {
  getattrofunc get = Py_TYPE(o)->tp_getattro;
  return get != nullptr ? get(o, name) : PyObject_GetAttr(o, name);
}
inline int set_attribute(PyObject* o, PyObject* name, PyObject* value) {
  setattrofunc set = Py_TYPE(o)->tp_setattro;
  return set != nullptr ? set(o, name, value) : PyObject_SetAttr(o, name, value);
}

}  // namespace fast
}  // namespace lvde
