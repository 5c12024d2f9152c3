// The places where the interpreter's C interface differs between the
// CPython versions the module builds for (3.9 to 3.13). Everything that
// depends on PY_VERSION_HEX lives here, behind small inline helpers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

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

}  // namespace compat
}  // namespace lvde
