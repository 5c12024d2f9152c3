// NumPy's array layout, as NumPy 1.x and 2.x alike lay it out (the fields
// read here did not move between them). Only the layout of arrays and their
// descriptors, through NumPy's own accessors of numpy/ndarraytypes.h; none of
// NumPy's C functions is called, so its function table is never imported.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <cstring>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/ndarraytypes.h>

#include "outcome.hpp"

namespace lvde {
namespace numpy {

// Item `i` of `array`, an exact numpy.ndarray, when it is a native float64
// of a one-dimensional array: its value and the scalar type that indexing
// gives it. Declined for any other array.
[[nodiscard]] inline Taken float64_item(PyObject* array, Py_ssize_t i, double& value,
                                        PyTypeObject*& scalar) {
  assert(i >= 0);
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(array);
  const PyArray_Descr* descr = PyArray_DESCR(a);
  if (PyArray_NDIM(a) != 1 || i >= PyArray_DIMS(a)[0] || descr->type_num != NPY_DOUBLE ||
      !PyArray_ISNBO(descr->byteorder)) {
    return Taken::declined;
  }
  std::memcpy(&value, PyArray_BYTES(a) + i * PyArray_STRIDES(a)[0], sizeof value);
  scalar = descr->typeobj;
  return Taken::done;
}

// The data of `array`, an exact numpy.ndarray, when it is one-dimensional
// of `length` items of `item` bytes, contiguous, aligned and writeable (as
// numpy.zeros makes it); else null.
[[nodiscard]] inline char* contiguous_data(PyObject* array, Py_ssize_t length, Py_ssize_t item) {
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(array);
  if (PyArray_NDIM(a) != 1 || PyArray_DIMS(a)[0] != length ||
      (length > 1 && PyArray_STRIDES(a)[0] != item) ||
      (PyArray_FLAGS(a) & NPY_ARRAY_CARRAY) != NPY_ARRAY_CARRAY) {
    return nullptr;
  }
  return PyArray_BYTES(a);
}

}  // namespace numpy
}  // namespace lvde
