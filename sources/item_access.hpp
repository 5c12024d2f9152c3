// Items of the exact lists and tuples that the fast units walk, read as the
// host reads them, without running code.
#pragma once

#include "compat_api.hpp"
#include "compat_layout.hpp"
#include "ref.hpp"

namespace lvde {
namespace fast {

// Item `i` of an exact list or tuple that has it (borrowed).
inline PyObject* sequence_item(PyObject* o, Py_ssize_t i) {
  return PyList_CheckExact(o) ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
}

inline bool exact_sequence(PyObject* o) { return PyList_CheckExact(o) || PyTuple_CheckExact(o); }

// Item `i` of an exact list or tuple as its iterator gives it (a new
// reference), or null past its current end, with nothing raised. Without
// the interpreter lock another thread may shrink a list and free the item
// between the read and the reference taken, so a list's item is taken by
// the host's own read that takes the reference (PyList_GetItemRef, as the
// list's iterator reads it there); a tuple never changes.
inline PyObject* next_item(PyObject* sequence, Py_ssize_t i) {
#if LVDE_FREE_THREADED
  if (PyList_CheckExact(sequence)) {
    if (i >= PyList_GET_SIZE(sequence)) return nullptr;
    PyObject* item = PyList_GetItemRef(sequence, i);
    if (item == nullptr) PyErr_Clear();  // shrunk since: its end
    return item;
  }
#endif
  if (i >= Py_SIZE(sequence)) return nullptr;
  return Py_NewRef(sequence_item(sequence, i));
}

// The item array of an exact list or tuple (valid until code runs).
using compat::sequence_items;

}  // namespace fast
}  // namespace lvde
