// Where the interpreter's C API differs between the releases the module
// builds for (3.9 to 3.14): code objects, frames, the exception being
// raised, calls through tp_call and method lookup. Each helper names the
// release that changed the API and takes the newer form from there on; the
// two private functions used (below the bound only) are named where used.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include "host_version.hpp"
#include "ref.hpp"

// ---------------------------------------------------------------------------
// Functions of later releases, under their own names for the releases that
// lack them, so that call sites read as today's C API. Each cites the change
// that added it.

// bpo-42262 added Py_NewRef() and Py_XNewRef() to 3.10 (Include/object.h).
#if !LVDE_API_FROM(0x030A0000)
static inline PyObject* Py_NewRef(PyObject* o) {
  Py_INCREF(o);
  return o;
}
static inline PyObject* Py_XNewRef(PyObject* o) {
  Py_XINCREF(o);
  return o;
}
#endif

// gh-101578 added PyErr_GetRaisedException() and PyErr_SetRaisedException()
// to 3.12. Before, the exception is normalised to take it as one object, as
// 3.12 keeps every exception, with its traceback set on it.
#if !LVDE_API_FROM(0x030C0000)
static inline PyObject* PyErr_GetRaisedException() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr && PyException_SetTraceback(value, tb) < 0) PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}
static inline void PyErr_SetRaisedException(PyObject* exc) {
  PyObject* type = exc == nullptr ? nullptr : Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
  PyErr_Restore(type, exc, exc == nullptr ? nullptr : PyException_GetTraceback(exc));
}
#endif

// gh-106004 added PyDict_GetItemRef() to 3.13: the value as a new reference.
#if !LVDE_API_FROM(0x030D0000)
static inline int PyDict_GetItemRef(PyObject* dict, PyObject* key, PyObject** result) {
  *result = Py_XNewRef(PyDict_GetItemWithError(dict, key));
  return *result != nullptr ? 1 : PyErr_Occurred() ? -1 : 0;
}
#endif

// gh-106521 added PyObject_GetOptionalAttr() and PyObject_GetOptionalAttrString()
// to 3.13: a missing attribute is 0 with nothing raised.
#if !LVDE_API_FROM(0x030D0000)
static inline int PyObject_GetOptionalAttr(PyObject* obj, PyObject* name, PyObject** result) {
  *result = PyObject_GetAttr(obj, name);
  if (*result != nullptr) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}
static inline int PyObject_GetOptionalAttrString(PyObject* obj, const char* name,
                                                 PyObject** result) {
  *result = PyObject_GetAttrString(obj, name);
  if (*result != nullptr) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}
#endif

// gh-105922 added PyImport_AddModuleRef() to 3.13: the module as a new
// reference.
#if !LVDE_API_FROM(0x030D0000)
static inline PyObject* PyImport_AddModuleRef(const char* name) {
  return Py_XNewRef(PyImport_AddModule(name));
}
#endif

// gh-108867 added PyThreadState_GetUnchecked() to 3.13, for what was
// _PyThreadState_UncheckedGet() (Include/cpython/pystate.h, 3.9 to 3.12).
// From the public C API alone, PyThreadState_Get(): the same wherever a thread
// state is attached, as in every call of the module.
#if !LVDE_API_FROM(0x030D0000)
static inline PyThreadState* PyThreadState_GetUnchecked() {
#if LVDE_LAYOUT_IN(0x03090000, 0x030D0000)
  return _PyThreadState_UncheckedGet();
#else
  return PyThreadState_Get();
#endif
}
#endif

namespace lvde {
namespace compat {

// ---------------------------------------------------------------------------
// Code objects.

// A code object without instructions, constants or line table: the
// introspection record of a method. `qualname` is kept where the host's code
// objects have one (3.11 and later). Records are never run, so they keep
// exactly the flags given: up to 3.10 the host would add "no free
// variables" on its own.
[[nodiscard]] inline PyObject* new_record_code(int argcount, int nlocals, int flags,
                                               PyObject* empty_bytes, PyObject* empty_tuple,
                                               PyObject* varnames, PyObject* filename,
                                               PyObject* name, PyObject* qualname, int first_line) {
#if LVDE_API_FROM(0x030C0000)
  PyCodeObject* code = PyUnstable_Code_NewWithPosOnlyArgs(
      argcount, 0, 0, nlocals, 0, flags, empty_bytes, empty_tuple, empty_tuple, varnames,
      empty_tuple, empty_tuple, filename, name, qualname, first_line, empty_bytes, empty_bytes);
#elif LVDE_API_FROM(0x030B0000)
  PyCodeObject* code = PyCode_NewWithPosOnlyArgs(
      argcount, 0, 0, nlocals, 0, flags, empty_bytes, empty_tuple, empty_tuple, varnames,
      empty_tuple, empty_tuple, filename, name, qualname, first_line, empty_bytes, empty_bytes);
#else
  (void)qualname;
  PyCodeObject* code = PyCode_NewWithPosOnlyArgs(
      argcount, 0, 0, nlocals, 0, flags, empty_bytes, empty_tuple, empty_tuple, varnames,
      empty_tuple, empty_tuple, filename, name, first_line, empty_bytes);
#endif
  if (code != nullptr) code->co_flags = flags;
  return reinterpret_cast<PyObject*>(code);
}

// Whether a traceback entry's line comes from its code object alone. Up to
// 3.10 a fresh frame reports its code's first line; from 3.11 on, the line
// of a frame is looked up in the line table at the frame's current
// instruction, so an entry's code object needs a line table of its own.
inline constexpr bool kTracebackNeedsLineTable = LVDE_API_FROM(0x030B0000);

// A code object whose frames report `line`, named `name`, for traceback
// entries. Returns a new reference or null.
[[nodiscard]] inline PyObject* new_traceback_code(PyObject* filename, PyObject* name, int line,
                                                  int flags) {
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

// Sets the line a fresh frame reports, where the frame lets it be set: up
// to 3.10, PyFrameObject's f_lineno (Include/cpython/frameobject.h). From
// 3.11 on frames are opaque and report the line of their code object.
inline void set_frame_line(PyFrameObject* frame, int line) {
#if !LVDE_API_FROM(0x030B0000)
  frame->f_lineno = line;
#else
  (void)frame;
  (void)line;
#endif
}

// ---------------------------------------------------------------------------
// The exception being raised, set aside and put back.

// Up to 3.11 the three parts as the host holds them, not normalised: the
// host's own unwinding makes the exception object only where a handler
// takes it, so that making it here (as PyErr_GetRaisedException() above
// must, to give one object) would run an exception class's __init__ and
// allocate earlier than the host does.

struct SavedError {
#if LVDE_API_FROM(0x030C0000)
  PyObject* exc = nullptr;
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
#endif
};

// Takes the current exception (if any) out of the thread state.
[[nodiscard]] inline SavedError fetch_error() {
  SavedError e;
#if LVDE_API_FROM(0x030C0000)
  e.exc = PyErr_GetRaisedException();
#else
  PyErr_Fetch(&e.type, &e.value, &e.tb);
#endif
  return e;
}

// Makes `e` the current exception again, replacing any other.
inline void restore_error(SavedError& e) {
#if LVDE_API_FROM(0x030C0000)
  PyErr_SetRaisedException(e.exc);
  e.exc = nullptr;
#else
  PyErr_Restore(e.type, e.value, e.tb);
  e.type = e.value = e.tb = nullptr;
#endif
}

// NameError for a name that neither a module's namespace nor the builtins
// hold, as the host's evaluation raises it: from 3.10 on with the name in the
// exception's `name`, from which the host's display of the error draws its
// suggestion, as format_exc_check_arg() sets it (Python/ceval.c, 3.10 to
// 3.14). A failure to set it leaves the NameError as it was, as there.
inline void raise_name_error(PyObject* name) {
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
#if LVDE_API_FROM(0x030A0000)
  PyObject* exc = PyErr_GetRaisedException();
  if (exc != nullptr && PyErr_GivenExceptionMatches(exc, PyExc_NameError) &&
      PyObject_SetAttrString(exc, "name", name) < 0) {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(exc);
#endif
}

// ---------------------------------------------------------------------------
// Calls of classes.

// The recursion check of a call made through tp_call, with the host's own
// words.
inline constexpr const char kCallRecursionWhere[] = " while calling a Python object";

// A vectorcall of `callable` as the host makes it when the callable has no
// vectorcall of its own: through its type's tp_call, with a tuple of the
// positional arguments and a dictionary of the keywords, counted against the
// recursion limit. Up to 3.12 the host's own function, _PyObject_MakeTpCall()
// (Include/cpython/abstract.h, 3.9 to 3.12); from 3.13 on, where it moved to
// Include/internal/pycore_call.h, and from public API alone, the same steps
// as it takes in Objects/call.c.
[[nodiscard]] inline PyObject* call_through_tp_call(PyObject* callable, PyObject* const* args,
                                                    size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
#if LVDE_LAYOUT_IN(0x03090000, 0x030D0000)
  return _PyObject_MakeTpCall(PyThreadState_Get(), callable, args, nargs, kwnames);
#else
  ternaryfunc call = Py_TYPE(callable)->tp_call;
  if (call == nullptr) {
    return PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable",
                        Py_TYPE(callable)->tp_name);
  }
  Ref positional(PyTuple_New(nargs));
  if (!positional) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
  }
  Ref keywords;
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
    keywords.reset(PyDict_New());
    if (!keywords) return nullptr;
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(kwnames); ++j) {
      if (PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, j), args[nargs + j]) < 0) {
        return nullptr;
      }
    }
  }
  if (Py_EnterRecursiveCall(kCallRecursionWhere) != 0) return nullptr;
  PyObject* result = call(callable, positional.get(), keywords.get());
  Py_LeaveRecursiveCall();
  return result;
#endif
}

// What a method call finds for attribute `name` of `obj`: the attribute, a
// new reference or null with an exception set, and whether it is a plain
// function found on the type, to be called with `obj` in front instead of
// being bound first (`unbound`).
struct MethodLookup {
  Ref method;
  bool unbound = false;
};

// Up to 3.12 the host's own _PyObject_GetMethod() (Include/cpython/object.h,
// 3.9 to 3.12; internal from 3.13 on, Include/internal/pycore_object.h);
// otherwise an ordinary attribute read, which the caller then calls as it is.
[[nodiscard]] inline MethodLookup get_method(PyObject* obj, PyObject* name) {
#if LVDE_LAYOUT_IN(0x03090000, 0x030D0000)
  PyObject* found = nullptr;
  const bool unbound = _PyObject_GetMethod(obj, name, &found) == 1;
  return {Ref(found), unbound};
#else
  return {Ref(PyObject_GetAttr(obj, name)), false};
#endif
}

// ---------------------------------------------------------------------------
// Profilers, tracers and monitoring tools.

// Whether this thread has a profiler or tracer set (sys.setprofile,
// sys.settrace, or their C forms): PyThreadState's c_profilefunc and
// c_tracefunc (Include/cpython/pystate.h, 3.9 to 3.14).
inline bool thread_profiled_or_traced() {
  const PyThreadState* t = PyThreadState_Get();
  return t->c_profilefunc != nullptr || t->c_tracefunc != nullptr;
}

// How many more frames of Python functions this thread can enter before
// the host raises RecursionError, and, where the host counts calls of C
// functions apart (3.12 and 3.13), the least of both counts: PyThreadState's
// py_recursion_remaining (3.12 to 3.14) and c_recursion_remaining (3.12,
// 3.13), recursion_remaining (3.11), or Py_GetRecursionLimit() less
// recursion_depth (3.9, 3.10) (Include/cpython/pystate.h).
inline int frames_left() {
  const PyThreadState* t = PyThreadState_Get();
#if LVDE_API_FROM(0x030E0000)
  return t->py_recursion_remaining;
#elif LVDE_API_FROM(0x030C0000)
  return t->py_recursion_remaining < t->c_recursion_remaining ? t->py_recursion_remaining
                                                              : t->c_recursion_remaining;
#elif LVDE_API_FROM(0x030B0000)
  return t->recursion_remaining;
#else
  return Py_GetRecursionLimit() - t->recursion_depth;
#endif
}

// Whether the host has sys.monitoring (3.12 on), whose tools see calls of
// Python code without a profiler being set.
inline constexpr bool kHasMonitoring = LVDE_API_FROM(0x030C0000);

}  // namespace compat
}  // namespace lvde
