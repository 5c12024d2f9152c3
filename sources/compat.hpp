// The places where the interpreter's C interface differs between the
// CPython versions the module builds for (3.9 to 3.13). Everything that
// depends on PY_VERSION_HEX lives here, behind small inline helpers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstdint>
#include <cstring>

// Only the layout of arrays and their descriptors; none of NumPy's C
// functions is called, so its function table is never imported.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/ndarraytypes.h>

namespace lvde {
namespace compat {

// ---------------------------------------------------------------------------
// Code objects.

// A code object without instructions, constants or line table: the
// introspection record of a method. `qualname` is kept where the host's code
// objects have one (3.11 and later).
inline PyObject* new_record_code(int argcount, int nlocals, int flags, PyObject* empty_bytes,
                                 PyObject* empty_tuple, PyObject* varnames, PyObject* filename,
                                 PyObject* name, PyObject* qualname, int first_line) {
#if PY_VERSION_HEX >= 0x030C0000
  return reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
      argcount, 0, 0, nlocals, 0, flags, empty_bytes, empty_tuple, empty_tuple, varnames,
      empty_tuple, empty_tuple, filename, name, qualname, first_line, empty_bytes, empty_bytes));
#elif PY_VERSION_HEX >= 0x030B0000
  return reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
      argcount, 0, 0, nlocals, 0, flags, empty_bytes, empty_tuple, empty_tuple, varnames,
      empty_tuple, empty_tuple, filename, name, qualname, first_line, empty_bytes, empty_bytes));
#else
  (void)qualname;
  return reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
      argcount, 0, 0, nlocals, 0, flags, empty_bytes, empty_tuple, empty_tuple, varnames,
      empty_tuple, empty_tuple, filename, name, first_line, empty_bytes));
#endif
}

// Whether a traceback entry's line comes from its code object alone. Up to
// 3.10 a fresh frame reports its code's first line; from 3.11 on, the line
// of a frame is looked up in the line table at the frame's current
// instruction, so an entry's code object needs a line table of its own.
inline constexpr bool kTracebackNeedsLineTable = PY_VERSION_HEX >= 0x030B0000;

// A code object whose frames report `line`, named `name`, for traceback
// entries. Returns a new reference or null.
inline PyObject* new_traceback_code(PyObject* filename, PyObject* name, int line, int flags) {
  if constexpr (kTracebackNeedsLineTable) {
    (void)flags;
    const char* file = PyUnicode_AsUTF8(filename);
    const char* func = file == nullptr ? nullptr : PyUnicode_AsUTF8(name);
    if (func == nullptr) return nullptr;
    // One instruction, mapped to the code's first line.
    return reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, func, line));
  } else {
    PyObject* empty_bytes = PyBytes_FromStringAndSize("", 0);
    if (empty_bytes == nullptr) return nullptr;
    PyObject* empty_tuple = PyTuple_New(0);
    PyObject* code = nullptr;
    if (empty_tuple != nullptr) {
      code = new_record_code(0, 0, flags, empty_bytes, empty_tuple, empty_tuple, filename, name,
                             name, line);
      Py_DECREF(empty_tuple);
    }
    Py_DECREF(empty_bytes);
    return code;
  }
}

// ---------------------------------------------------------------------------
// Frames.

// Sets the line a fresh frame reports, where the frame lets it be set.
// From 3.11 on frames are opaque and report the line of their code object.
inline void set_frame_line(PyFrameObject* frame, int line) {
#if PY_VERSION_HEX < 0x030B0000
  frame->f_lineno = line;
#else
  (void)frame;
  (void)line;
#endif
}

// ---------------------------------------------------------------------------
// The exception being raised, set aside and put back.

struct SavedError {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc = nullptr;
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
#endif
};

// Takes the current exception (if any) out of the thread state.
inline SavedError fetch_error() {
  SavedError e;
#if PY_VERSION_HEX >= 0x030C0000
  e.exc = PyErr_GetRaisedException();
#else
  PyErr_Fetch(&e.type, &e.value, &e.tb);
#endif
  return e;
}

// Makes `e` the current exception again, replacing any other.
inline void restore_error(SavedError& e) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(e.exc);
  e.exc = nullptr;
#else
  PyErr_Restore(e.type, e.value, e.tb);
  e.type = e.value = e.tb = nullptr;
#endif
}

// ---------------------------------------------------------------------------
// Dictionary guards, for answers cached by the fast paths. A stamp taken of
// a dictionary tells later whether its content may have changed since: up
// to 3.11 by the version tag that every change of a dictionary renews, from
// 3.12 on by a dictionary watcher that counts every event of every
// dictionary it watches. A stamp of 0 means that the host offers no guard,
// and nothing may be cached.

#if PY_VERSION_HEX >= 0x030C0000
namespace detail {
inline uint64_t dict_events = 1;
inline int dict_watcher = -1;  // -2 when the host had no watcher to give
inline int count_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  ++dict_events;
  return 0;
}
}  // namespace detail
#endif

// Starts guarding `dict`, an exact dictionary; returns its stamp. Raises
// nothing.
inline uint64_t dict_stamp(PyObject* dict) {
#if PY_VERSION_HEX >= 0x030C0000
  if (detail::dict_watcher == -1) {
    const int id = PyDict_AddWatcher(detail::count_dict_event);
    if (id < 0) PyErr_Clear();
    detail::dict_watcher = id < 0 ? -2 : id;
  }
  if (detail::dict_watcher < 0) return 0;
  if (PyDict_Watch(detail::dict_watcher, dict) < 0) {
    PyErr_Clear();
    return 0;
  }
  return detail::dict_events;
#else
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#endif
}

// Whether `dict` is certain to be unchanged since `stamp` (nonzero) was
// taken of it.
inline bool dict_unchanged(PyObject* dict, uint64_t stamp) {
#if PY_VERSION_HEX >= 0x030C0000
  (void)dict;
  return stamp == detail::dict_events;
#else
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag == stamp;
#endif
}

// ---------------------------------------------------------------------------
// NumPy arrays, as laid out by NumPy 1.x and 2.x alike (the fields read here
// did not move between them).

// Item `i` of `array`, an exact numpy.ndarray, when it is a native float64
// of a one-dimensional array: its value and the scalar type that indexing
// gives it. False for any other array.
inline bool float64_item(PyObject* array, Py_ssize_t i, double& value, PyTypeObject*& scalar) {
  PyArrayObject* a = reinterpret_cast<PyArrayObject*>(array);
  const PyArray_Descr* descr = PyArray_DESCR(a);
  if (PyArray_NDIM(a) != 1 || i >= PyArray_DIMS(a)[0] || descr->type_num != NPY_DOUBLE ||
      !PyArray_ISNBO(descr->byteorder)) {
    return false;
  }
  std::memcpy(&value, PyArray_BYTES(a) + i * PyArray_STRIDES(a)[0], sizeof value);
  scalar = descr->typeobj;
  return true;
}

// Looks up attribute `name` of `obj` as a method call does: when it is a
// plain function found on the type, `*method` receives the function itself
// and the result is true (call it with `obj` in front); otherwise
// `*method` receives the attribute as ordinary lookup gives it, or null
// with an exception set. Either way `*method` is a new reference.
inline bool get_method(PyObject* obj, PyObject* name, PyObject** method) {
#if PY_VERSION_HEX < 0x030D0000
  return _PyObject_GetMethod(obj, name, method) == 1;
#else
  *method = PyObject_GetAttr(obj, name);
  return false;
#endif
}

}  // namespace compat
}  // namespace lvde
