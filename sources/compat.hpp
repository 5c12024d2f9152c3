// The places where the interpreter's C interface differs between the
// CPython versions the module builds for (3.9 to 3.13). Everything that
// depends on PY_VERSION_HEX lives here, behind small inline helpers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstdint>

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
// Dictionaries, types and attribute lookup, as the fast paths see them.
// Each helper answers conservatively: where an interpreter offers no safe
// answer, it reports "unknown" and the caller takes the generic path.

// Whether dictionaries carry a version that changes with every change of
// their content. Without it no module-level name is cached.
#if PY_VERSION_HEX < 0x030C0000
inline constexpr bool kHaveDictVersions = true;
#else
inline constexpr bool kHaveDictVersions = false;
#endif

// Version of the content of `dict` (an exact or derived dict); 0 when
// unknown. Two equal nonzero readings mean no change in between.
inline uint64_t dict_version(PyObject* dict) {
#if PY_VERSION_HEX < 0x030C0000
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#else
  (void)dict;
  return 0;
#endif
}

// True when `dict` keeps its keys in a table shared by the instances of a
// class: such keys are all exact strings, so looking up a string key runs
// no code of the caller's.
inline bool dict_has_shared_keys(PyObject* dict) {
  return reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr;
}

// The value of `key` in `dict` if `dict` has shared keys and `key` (the
// very object) is its entry at `index`; null otherwise, also when the
// interpreter's layout is not known here. Reads the dictionary's own
// tables as CPython 3.9 and 3.10 lay them out: the shared keys object holds
// its entries after its index table, and the values sit in entry order.
#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030B0000
namespace detail {
struct KeyEntry {
  Py_hash_t hash;
  PyObject* key;
  PyObject* value;
};
struct Keys {
  Py_ssize_t refcnt;
  Py_ssize_t size;
  void* lookup;
  Py_ssize_t usable;
  Py_ssize_t nentries;
  char indices[1];
};
}  // namespace detail
#endif

inline PyObject* shared_key_value(PyObject* dict, PyObject* key, Py_ssize_t index) {
#if PY_VERSION_HEX >= 0x03090000 && PY_VERSION_HEX < 0x030B0000
  PyDictObject* d = reinterpret_cast<PyDictObject*>(dict);
  if (d->ma_values == nullptr || index < 0 || index >= d->ma_used) return nullptr;
  const detail::Keys* keys = reinterpret_cast<const detail::Keys*>(d->ma_keys);
  const Py_ssize_t size = keys->size;
  const Py_ssize_t index_bytes = size <= 0xff ? 1 : size <= 0xffff ? 2 : size <= 0xffffffffLL ? 4 : 8;
  const detail::KeyEntry* entries =
      reinterpret_cast<const detail::KeyEntry*>(keys->indices + size * index_bytes);
  if (index >= keys->nentries || entries[index].key != key) return nullptr;
  return d->ma_values[index];
#else
  (void)dict;
  (void)key;
  (void)index;
  return nullptr;
#endif
}

// Version tag of `type`; 0 when it has no valid tag. A nonzero tag changes
// whenever the type or one of its bases changes.
inline unsigned int type_version(PyTypeObject* type) {
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
  return type->tp_version_tag;
}

// The instance dictionary of `o` when it sits at a fixed positive offset
// (ordinary classes); null when it is absent or kept otherwise.
inline PyObject* instance_dict(PyObject* o) {
  Py_ssize_t offset = Py_TYPE(o)->tp_dictoffset;
  if (offset <= 0) return nullptr;
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + offset);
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
