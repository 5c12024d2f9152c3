// NumPy's float64 scalars and the float64 items of its arrays, as the fast
// units meet and make them.
#pragma once

#include <cstring>

#include "compat_layout.hpp"
#include "fast_inline.hpp"
#include "numpy_layout.hpp"
#include "outcome.hpp"

namespace lvde {
namespace fast {

// NumPy's own types are static types; found by name the first time they
// are met and compared by identity afterwards.
inline PyTypeObject* numpy_float64 = nullptr;
inline PyTypeObject* numpy_ndarray = nullptr;

LVDE_INLINE bool is_static_type(PyTypeObject* type, const char* name, PyTypeObject*& known) {
  PyTypeObject* const seen = load_word(known);
  if (type == seen) return true;
  if (seen != nullptr || PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) ||
      std::strcmp(type->tp_name, name) != 0) {
    return false;
  }
  store_word(known, type);
  return true;
}

// numpy.float64, which derives from the host float and shares its layout:
// its value is read and written where the host float keeps its own.
LVDE_INLINE bool is_float64(PyTypeObject* type) {
  PyTypeObject* const seen = load_word(numpy_float64);
  if (type == seen) return true;
  return seen == nullptr && compat::has_float_layout(type) &&
         PyType_IsSubtype(type, &PyFloat_Type) &&
         is_static_type(type, "numpy.float64", numpy_float64);
}

// A numpy.float64 of value v, made as NumPy makes its scalars: by the
// type's own allocator, with the value stored.
inline PyObject* new_float64(double v) {
  PyTypeObject* const type = load_word(numpy_float64);
  PyObject* o = type->tp_alloc(type, 0);
  if (o != nullptr) compat::set_float_value(o, v);
  return o;
}

// Whether x[i] is item i of an exact one-dimensional NumPy array of native
// float64, whose indexing runs no code and makes a numpy.float64 of value v.
// Without the interpreter lock these are the reads of NumPy's own
// indexing, no more: the array's header and the item, as its indexing
// reads them. Changing an array's shape, strides or type while another
// thread reads it is outside what NumPy supports on such builds, for its
// indexing as for this read.
LVDE_INLINE bool float64_component(PyObject* x, Py_ssize_t i, double& v) {
  PyTypeObject* scalar = nullptr;
  return is_static_type(Py_TYPE(x), "numpy.ndarray", numpy_ndarray) &&
         numpy::float64_item(x, i, v, scalar) == Taken::done && is_float64(scalar);
}

}  // namespace fast
}  // namespace lvde
