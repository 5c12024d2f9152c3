// The places where the interpreter's C interface differs between the
// CPython versions the module builds for (3.9 to 3.14), and where the module
// reads the interpreter's internals. Everything that depends on the host's
// version lives here, behind small inline helpers, and every version test
// is one of the two of host_version.hpp: past the newest interpreter read,
// each helper takes its public-API path.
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

#include "host_version.hpp"
#include "ref.hpp"

namespace lvde {
namespace compat {

// ---------------------------------------------------------------------------
// Code objects.

// A code object without instructions, constants or line table: the
// introspection record of a method. `qualname` is kept where the host's code
// objects have one (3.11 and later). Records are never run, so they keep
// exactly the flags given: up to 3.10 the host would add "no free
// variables" on its own.
inline PyObject* new_record_code(int argcount, int nlocals, int flags, PyObject* empty_bytes,
                                 PyObject* empty_tuple, PyObject* varnames, PyObject* filename,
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
#if !LVDE_API_FROM(0x030B0000)
  frame->f_lineno = line;
#else
  (void)frame;
  (void)line;
#endif
}

// ---------------------------------------------------------------------------
// The exception being raised, set aside and put back.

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
inline SavedError fetch_error() {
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

// ---------------------------------------------------------------------------
// Dictionary guards, for answers cached by the fast paths. A binding
// remembers the value that a lookup of one exact, interned string found in
// an exact dictionary, and tells later, without running code, whether the
// same lookup would still find it, and which value.
//
// A binding is trusted only against what the host writes after a change,
// never against an event it announces before (dictionary watchers are
// called before the new value is stored, and code they run could see the
// value about to be replaced):
// - up to 3.13, by the dictionary's version tag, which every change renews
//   from a counter of the interpreter's and which the host writes after
//   storing the new value (3.12 and 3.13 compute it when they announce the
//   change, but store it with the value): the value is the one remembered
//   while the tag is unchanged;
// - from 3.14 on, which keeps no such tag, as the interpreter's own global
//   lookups do: by the position of the key's entry, where the value is read
//   anew at every use. A table whose keys are all exact strings (its kind
//   says so) holds each string at most once, so an entry at that position
//   with that very key holds what the lookup finds; any other table, entry
//   or key declines.

// The three ways, by what the host lets the module read: the version tag
// (internals up to 3.13), the entry (internals of 3.14), or none at all,
// where nothing is remembered.
#if LVDE_LAYOUT_IN(0x03090000, 0x030E0000)
#define LVDE_DICT_BINDING_BY_TAG 1
#elif LVDE_LAYOUT_IN(0x030E0000, LVDE_LAYOUT_END)
#define LVDE_DICT_BINDING_BY_ENTRY 1
#endif

#if LVDE_LAYOUT_IN(0x030B0000, LVDE_LAYOUT_END)
namespace detail {
// The interpreter's table of a dictionary's keys (3.11 on) and its entries
// as a table of strings only, or a shared one, keeps them.
struct KeyEntry {
  PyObject* key;
  PyObject* value;
};
struct Keys {
  Py_ssize_t refcnt;
  uint8_t log2_size;
  uint8_t log2_index_bytes;
  uint8_t kind;
  uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;
  char indices[1];
};
inline const KeyEntry* key_entries(const Keys* keys) {
  return reinterpret_cast<const KeyEntry*>(keys->indices + (size_t{1} << keys->log2_index_bytes));
}
constexpr uint8_t kStringKeys = 1;

#if defined(LVDE_DICT_BINDING_BY_ENTRY)
// The entries of `dict`'s table when it is one of exact strings only, with
// the values in the entries; else null.
inline const KeyEntry* string_entries(PyObject* dict, Py_ssize_t& count) {
  PyDictObject* d = reinterpret_cast<PyDictObject*>(dict);
  const Keys* keys = reinterpret_cast<const Keys*>(d->ma_keys);
  if (d->ma_values != nullptr || keys->kind != kStringKeys) return nullptr;
  count = keys->nentries;
  return key_entries(keys);
}
#endif
}  // namespace detail
#endif

struct DictBinding {
#if defined(LVDE_DICT_BINDING_BY_TAG)
  uint64_t tag = 0;
  PyObject* value = nullptr;  // borrowed: the dictionary holds it
#else
  Py_ssize_t index = -1;
#endif
};

#if defined(LVDE_DICT_BINDING_BY_TAG)
namespace detail {
// The dictionary's version tag; 3.12 and 3.13 still keep and renew it, only
// marked as deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline uint64_t dict_tag(PyObject* dict) {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#pragma GCC diagnostic pop
}  // namespace detail
#endif

// Binds `key` (an exact, interned string) of `dict` (an exact dictionary
// whose keys are all exact strings) to `value`, which a lookup of it has
// just found there. Whether the binding holds; runs no code, raises nothing.
inline bool bind_dict_value(PyObject* dict, PyObject* key, PyObject* value, DictBinding& b) {
#if defined(LVDE_DICT_BINDING_BY_TAG)
  (void)key;
  b.tag = detail::dict_tag(dict);
  b.value = value;
  return true;
#elif defined(LVDE_DICT_BINDING_BY_ENTRY)
  b.index = -1;
  Py_ssize_t count = 0;
  const detail::KeyEntry* entries = detail::string_entries(dict, count);
  if (entries == nullptr) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (entries[i].key == key && entries[i].value == value) {
      b.index = i;
      return true;
    }
  }
  return false;
#else
  (void)dict;
  (void)key;
  (void)value;
  b.index = -1;
  return false;
#endif
}

// The value that a lookup of `key` in `dict` finds, as the binding (made
// by bind_dict_value() with the same key) tells it: borrowed, or null when
// the binding cannot tell. Runs no code.
inline PyObject* bound_dict_value(PyObject* dict, PyObject* key, const DictBinding& b) {
#if defined(LVDE_DICT_BINDING_BY_TAG)
  (void)key;
  return b.value != nullptr && detail::dict_tag(dict) == b.tag ? b.value : nullptr;
#elif defined(LVDE_DICT_BINDING_BY_ENTRY)
  Py_ssize_t count = 0;
  const detail::KeyEntry* entries = detail::string_entries(dict, count);
  if (entries == nullptr || b.index < 0 || b.index >= count || entries[b.index].key != key) {
    return nullptr;
  }
  return entries[b.index].value;
#else
  (void)dict;
  (void)key;
  (void)b;
  return nullptr;
#endif
}

// ---------------------------------------------------------------------------
// Instance attributes of plain classes.
//
// For a class whose attribute lookup is the generic one and that defines
// no attribute of a given name anywhere in its method resolution order, the
// generic lookup of that name on an instance reads the instance's own
// storage only. Such a class is remembered with a stamp that every change
// to the class or to one of its bases breaks, and the value is then read
// from the instance's storage where it sits: in the instance dictionary's
// shared-key values (up to 3.10), or in the values that the interpreter
// keeps beside the instance (3.11 on). Everything else, including an
// instance whose storage is not in that form, is left to the generic
// lookup.

// Stamp of a class: up to 3.10, its method resolution order and the version
// of each class's namespace in it (versions are never reused, and the
// order's entries are read anew at every check); from 3.11 on, its version
// tag, which every change of the class or of a base renews and which is
// never given out twice.
struct TypeStamp {
#if !LVDE_API_FROM(0x030B0000)
  static constexpr int kMaxBases = 6;
  PyObject* mro = nullptr;
  Py_ssize_t size = 0;
  uint64_t versions[kMaxBases] = {};
#else
  unsigned int tag = 0;
#endif
};

#if LVDE_API_FROM(0x030B0000)
// Whether the class has a valid version tag; from 3.13 on, one that is not 0
// (a change of the class sets it to 0).
inline bool has_version_tag(PyTypeObject* type) {
#if LVDE_API_FROM(0x030D0000)
  return type->tp_version_tag != 0;
#else
  return type->tp_version_tag != 0 && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
#endif
}
#endif

// The namespace of `base`, an entry of a method resolution order: borrowed
// (the class keeps it), or null where it is not a class or has none. Runs
// no code; raises nothing.
inline PyObject* class_namespace(PyObject* base) {
  if (!PyType_Check(base)) return nullptr;
#if LVDE_API_FROM(0x030C0000)
  PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(base));
  if (dict == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  Py_DECREF(dict);  // the class keeps it
  return dict;
#else
  return reinterpret_cast<PyTypeObject*>(base)->tp_dict;
#endif
}

// How many entries the namespaces along the class's method resolution
// order hold together: what checking them all takes. Runs no code.
inline Py_ssize_t namespaces_size(PyTypeObject* type) {
  PyObject* mro = type->tp_mro;
  if (mro == nullptr || !PyTuple_CheckExact(mro)) return 0;
  Py_ssize_t size = 0;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* dict = class_namespace(PyTuple_GET_ITEM(mro, i));
    if (dict != nullptr && PyDict_Check(dict)) size += PyDict_GET_SIZE(dict);
  }
  return size;
}

// Whether a lookup in the class's namespaces (along its method resolution
// order) runs no code of the caller's: namespaces that are exact
// dictionaries with exact string keys only. Fills `stamp` when so; runs no
// code itself. Raises nothing. Built on what the interpreter does with its
// classes' version tags, which is known up to the newest interpreter read.
inline bool plain_namespaces_stamp(PyTypeObject* type, TypeStamp& stamp) {
#if !LVDE_INTERNALS
  (void)type;
  (void)stamp;
  return false;
#else
  if (type->tp_mro == nullptr || !PyTuple_CheckExact(type->tp_mro)) return false;
  PyObject* mro = type->tp_mro;
  const Py_ssize_t n = PyTuple_GET_SIZE(mro);
#if !LVDE_API_FROM(0x030B0000)
  if (n > TypeStamp::kMaxBases) return false;
#endif
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* dict = class_namespace(PyTuple_GET_ITEM(mro, i));
    if (dict == nullptr || !PyDict_CheckExact(dict)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
    }
#if !LVDE_API_FROM(0x030B0000)
    stamp.versions[i] = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#endif
  }
#if !LVDE_API_FROM(0x030B0000)
  stamp.mro = mro;
  stamp.size = n;
  return true;
#else
#if LVDE_API_FROM(0x030C0000)
  if (!PyUnstable_Type_AssignVersionTag(type)) return false;
#endif
  if (!has_version_tag(type)) return false;
  stamp.tag = type->tp_version_tag;
  return true;
#endif
#endif
}

// Whether the attribute lookup of the class's instances and of the class's
// namespaces runs no code of the caller's: the generic attribute lookup,
// and plain namespaces (above). Fills `stamp` when so; runs no code itself.
// Raises nothing.
inline bool plain_class_stamp(PyTypeObject* type, TypeStamp& stamp) {
  return type->tp_getattro == PyObject_GenericGetAttr && plain_namespaces_stamp(type, stamp);
}

// The class's version tag as it stands (0 when it has none): a cheap hint
// that a class met before is still the same, never a guard.
inline unsigned int type_tag_hint(PyTypeObject* type) { return type->tp_version_tag; }

// Whether `type` is certain to be unchanged since `stamp` was taken of it.
inline bool type_unchanged(PyTypeObject* type, const TypeStamp& stamp) {
#if !LVDE_API_FROM(0x030B0000)
  PyObject* mro = type->tp_mro;
  if (mro != stamp.mro || PyTuple_GET_SIZE(mro) != stamp.size) return false;
  for (Py_ssize_t i = 0; i < stamp.size; ++i) {
    PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
    if (reinterpret_cast<PyDictObject*>(dict)->ma_version_tag != stamp.versions[i]) return false;
  }
  return true;
#else
  return type->tp_version_tag == stamp.tag && has_version_tag(type);
#endif
}

#if LVDE_LAYOUT_IN(0x03090000, LVDE_LAYOUT_END)
namespace detail {
// The interpreter's own shared-key tables and value arrays.
#if !LVDE_API_FROM(0x030B0000)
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
inline const KeyEntry* key_entries(const Keys* keys) {
  const Py_ssize_t size = keys->size;
  const Py_ssize_t index_bytes = size <= 0xff           ? 1
                                 : size <= 0xffff       ? 2
                                 : size <= 0xffffffffLL ? 4
                                                        : 8;
  return reinterpret_cast<const KeyEntry*>(keys->indices + size * index_bytes);
}
#else
// The table of keys is the one read by the dictionary guards above.
constexpr uint8_t kSplitKeys = 2;
#if LVDE_API_FROM(0x030D0000)
struct Values {
  uint8_t capacity;
  uint8_t size;
  uint8_t embedded;
  uint8_t valid;
  PyObject* values[1];
};
#endif
#endif
}  // namespace detail
inline constexpr bool kHaveInstanceLayout = true;
#else
inline constexpr bool kHaveInstanceLayout = false;
#endif

// The attribute `name` that the class's lookup finds along its method
// resolution order, or null; borrowed from the class, which holds it while
// no code runs. For classes whose namespaces are plain (see above), so that
// the lookup runs no code. From public API alone, the same walk along the
// order as the host's own lookup, without its cache.
inline PyObject* class_attribute(PyTypeObject* type, PyObject* name) {
#if LVDE_LAYOUT_IN(0x030E0000, LVDE_LAYOUT_END)
  PyObject* found = _PyType_LookupRef(type, name);
  Py_XDECREF(found);
  return found;
#elif LVDE_INTERNALS
  return _PyType_Lookup(type, name);
#else
  PyObject* mro = type->tp_mro;
  if (mro == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if LVDE_API_FROM(0x030C0000)
    Ref dict(PyType_GetDict(base));
#else
    Ref dict = Ref::borrow(base->tp_dict);
#endif
    if (!dict) break;
    if (PyObject* found = PyDict_GetItemWithError(dict.get(), name)) return found;
  }
  PyErr_Clear();
  return nullptr;
#endif
}

// Whether `type` or one of its bases defines attribute `name`, as the
// generic attribute lookup finds it there.
inline bool class_defines(PyTypeObject* type, PyObject* name) {
  return class_attribute(type, name) != nullptr;
}

// Where instances of `type` (a plain class, see above) keep attribute
// `name`: a position in their storage, or -1 when it is not known. Runs no
// code.
inline Py_ssize_t attribute_slot(PyTypeObject* type, PyObject* name) {
#if LVDE_LAYOUT_IN(0x03090000, 0x030B0000)
  // Up to 3.10 the position is a hint, checked at every read.
  (void)name;
  return type->tp_dictoffset > 0 ? 0 : -1;
#elif LVDE_LAYOUT_IN(0x030B0000, LVDE_LAYOUT_END)
  if (!PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) ||
      !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
    return -1;
  }
#if LVDE_API_FROM(0x030D0000)
  if (!PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES) ||
      type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(PyObject))) {
    return -1;
  }
#endif
  const detail::Keys* keys = reinterpret_cast<const detail::Keys*>(
      reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
  if (keys == nullptr || keys->kind != detail::kSplitKeys) return -1;
  const detail::KeyEntry* entries = detail::key_entries(keys);
  for (Py_ssize_t i = 0; i < keys->nentries; ++i) {
    PyObject* key = entries[i].key;
    if (key == name ||
        (key != nullptr && PyUnicode_CheckExact(key) && PyUnicode_Compare(key, name) == 0)) {
      return i;
    }
  }
  return -1;
#else
  (void)type;
  (void)name;
  return -1;
#endif
}

// The shared keys object of `type`'s instances that attribute_slot() read,
// or null; a slot found there holds while the class still has it.
inline const void* attribute_keys(PyTypeObject* type) {
#if LVDE_LAYOUT_IN(0x030B0000, LVDE_LAYOUT_END)
  return reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
#else
  (void)type;
  return nullptr;
#endif
}

// The value of attribute `name` that the generic lookup finds in the storage
// of `o`, an instance of a plain class whose slot for `name` is `slot`
// (updated where it is a hint); borrowed. Null where the storage is not in
// the form read here, or holds no such value: the generic lookup decides
// then.
inline PyObject* instance_value(PyObject* o, PyObject* name, Py_ssize_t& slot) {
#if LVDE_LAYOUT_IN(0x03090000, 0x030B0000)
  PyObject* dict =
      *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + Py_TYPE(o)->tp_dictoffset);
  if (dict == nullptr || !PyDict_CheckExact(dict)) return nullptr;
  PyDictObject* d = reinterpret_cast<PyDictObject*>(dict);
  if (d->ma_values == nullptr) return nullptr;
  const detail::Keys* keys = reinterpret_cast<const detail::Keys*>(d->ma_keys);
  const detail::KeyEntry* entries = detail::key_entries(keys);
  if (slot >= 0 && slot < keys->nentries && entries[slot].key == name) return d->ma_values[slot];
  for (Py_ssize_t i = 0; i < keys->nentries; ++i) {
    if (entries[i].key == name) {
      slot = i;
      return d->ma_values[i];
    }
  }
  return nullptr;
#elif LVDE_LAYOUT_IN(0x030B0000, 0x030C0000)
  (void)name;
  PyDictValues* values = reinterpret_cast<PyDictValues**>(o)[-4];
  if (values == nullptr) return nullptr;
  return reinterpret_cast<PyObject**>(values)[slot];
#elif LVDE_LAYOUT_IN(0x030C0000, 0x030D0000)
  (void)name;
  char* tagged = reinterpret_cast<char**>(o)[-3];
  if ((reinterpret_cast<uintptr_t>(tagged) & 1) == 0) return nullptr;
  return reinterpret_cast<PyObject**>(tagged + 1)[slot];
#elif LVDE_LAYOUT_IN(0x030D0000, LVDE_LAYOUT_END)
  (void)name;
  const detail::Values* values =
      reinterpret_cast<const detail::Values*>(reinterpret_cast<char*>(o) + sizeof(PyObject));
  if (!values->valid || slot >= values->capacity) return nullptr;
  return values->values[slot];
#else
  (void)o;
  (void)name;
  (void)slot;
  return nullptr;
#endif
}

// Stores `value` as attribute `name` of `o`, an instance of a plain class
// whose slot for `name` is `slot`, in the instance's own storage, as the
// interpreter's own specialised attribute store does: the new value is
// stored, then the old one, if any, released; a new value is appended to the
// attributes' order. False, with nothing done, where the store is left to
// the generic code: up to 3.10 (a dictionary's version must change with it),
// where the storage is not in the form written here, or, with `keep_old`,
// where releasing the old value would free it (and so could run code).
inline bool store_instance_value(PyObject* o, Py_ssize_t slot, PyObject* value,
                                 bool keep_old = false) {
#if !LVDE_LAYOUT_IN(0x030B0000, LVDE_LAYOUT_END)
  (void)o;
  (void)slot;
  (void)value;
  (void)keep_old;
  return false;
#else
  if (Py_TYPE(o)->tp_setattro != PyObject_GenericSetAttr) return false;
#if !LVDE_API_FROM(0x030D0000)
#if !LVDE_API_FROM(0x030C0000)
  PyObject** values = reinterpret_cast<PyObject**>(reinterpret_cast<PyDictValues**>(o)[-4]);
  if (values == nullptr) return false;
#else
  char* tagged = reinterpret_cast<char**>(o)[-3];
  if ((reinterpret_cast<uintptr_t>(tagged) & 1) == 0) return false;
  PyObject** values = reinterpret_cast<PyObject**>(tagged + 1);
#endif
  // The attributes' order sits in the bytes before the values: the prefix's
  // size last, the count before it, the order before that.
  uint8_t* prefix_end = reinterpret_cast<uint8_t*>(values);
  PyObject* old = values[slot];
  if (keep_old && old != nullptr && Py_REFCNT(old) == 1) return false;
  if (old == nullptr) {
    const int size = prefix_end[-2];
    if (size + 3 >= prefix_end[-1]) return false;
    prefix_end[-2 - (size + 1)] = static_cast<uint8_t>(slot);
    prefix_end[-2] = static_cast<uint8_t>(size + 1);
  }
#else
  detail::Values* v =
      reinterpret_cast<detail::Values*>(reinterpret_cast<char*>(o) + sizeof(PyObject));
  // With a dictionary made for the instance the store goes through it.
  if (!v->valid || slot >= v->capacity || reinterpret_cast<PyObject**>(o)[-3] != nullptr) {
    return false;
  }
  PyObject** values = v->values;
  PyObject* old = values[slot];
  if (keep_old && old != nullptr && Py_REFCNT(old) == 1) return false;
  if (old == nullptr) {
    if (v->size >= v->capacity) return false;
    reinterpret_cast<uint8_t*>(&values[v->capacity])[v->size] = static_cast<uint8_t>(slot);
    ++v->size;
  }
#endif
  Py_INCREF(value);
  values[slot] = value;
  Py_XDECREF(old);
  return true;
#endif
}

// How many names the shared keys of `type`'s instances hold (3.11 on), or 0.
inline Py_ssize_t attribute_key_count(PyTypeObject* type) {
#if LVDE_LAYOUT_IN(0x030B0000, LVDE_LAYOUT_END)
  const void* keys = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
  return PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) && keys != nullptr
             ? reinterpret_cast<const detail::Keys*>(keys)->nentries
             : 0;
#else
  (void)type;
  return 0;
#endif
}

// ---------------------------------------------------------------------------
// The recursion count of a call.
//
// Py_EnterRecursiveCall and Py_LeaveRecursiveCall each look the thread state
// up (a thread-local read from 3.12 on). From 3.11 to 3.13 the count is a
// field of the thread state that entering decrements and leaving increments,
// and entering calls the host's check only when the count was used up. From
// 3.14 on the host counts nothing: entering compares the stack pointer with
// a limit kept in the thread state and checks further only below it, and
// leaving does nothing. The helpers below look the thread state up once and,
// while the host would find nothing to check, do as the host's own calls do;
// otherwise they leave it to the host's calls. Up to 3.10 the count is a
// depth that entering raises and leaving lowers, checked against the
// interpreter's limit when entering: the helpers do the same while the limit
// is not reached (where the host checks the stack as well, they are the
// host's calls). From public API alone, they are the host's calls.

#if LVDE_LAYOUT_IN(0x030B0000, 0x030E0000)
inline int& recursion_remaining(PyThreadState* t) {
#if LVDE_API_FROM(0x030C0000)
  return t->c_recursion_remaining;
#else
  return t->recursion_remaining;
#endif
}
#elif LVDE_LAYOUT_IN(0x030E0000, LVDE_LAYOUT_END)
namespace detail {
// The start of the interpreter's own thread state: the public part, then
// the stack address below which entering a call is checked.
struct ThreadStateHead {
  PyThreadState base;
  Py_ssize_t refcount;
  uintptr_t c_stack_top;
  uintptr_t c_stack_soft_limit;
};
}  // namespace detail
static_assert(_Py_STACK_GROWS_DOWN, "the stack limit is read for a stack that grows down");
#endif

// Whether a call of a Python function from Python code leaves the count of
// C calls alone (3.12 on: Python frames are counted apart).
inline constexpr bool kPythonCallsUncountedInC = LVDE_API_FROM(0x030C0000);

// The thread state that enter_call() and leave_call() count in; null where
// the host's calls are used.
inline PyThreadState* counting_thread_state() {
#if LVDE_LAYOUT_IN(0x03090000, 0x030D0000)
  return _PyThreadState_UncheckedGet();
#elif LVDE_INTERNALS
  return PyThreadState_GetUnchecked();
#else
  return nullptr;
#endif
}

// As Py_EnterRecursiveCall(where): 0, or -1 with RecursionError set.
inline int enter_call(PyThreadState* t, const char* where) {
#if LVDE_LAYOUT_IN(0x030B0000, 0x030E0000)
  int& remaining = recursion_remaining(t);
  if (remaining > 0) {
    --remaining;
    return 0;
  }
#elif LVDE_LAYOUT_IN(0x030E0000, LVDE_LAYOUT_END)
  // A limit of 0 is one the host has not set yet: its own call decides.
  const uintptr_t limit = reinterpret_cast<const detail::ThreadStateHead*>(t)->c_stack_soft_limit;
  if (limit != 0 && reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) >= limit) return 0;
#elif LVDE_LAYOUT_IN(0x03090000, 0x030B0000) && !defined(USE_STACKCHECK)
  if (t->recursion_depth < Py_GetRecursionLimit()) {
    ++t->recursion_depth;
    return 0;
  }
#else
  (void)t;
#endif
  return Py_EnterRecursiveCall(where);
}

// As Py_LeaveRecursiveCall(), after enter_call() with the same thread state.
inline void leave_call(PyThreadState* t) {
#if LVDE_LAYOUT_IN(0x030B0000, 0x030E0000)
  ++recursion_remaining(t);
#elif LVDE_LAYOUT_IN(0x030E0000, LVDE_LAYOUT_END)
  (void)t;  // the host's leaving changes nothing
#elif LVDE_LAYOUT_IN(0x03090000, 0x030B0000) && !defined(USE_STACKCHECK)
  --t->recursion_depth;
#else
  (void)t;
  Py_LeaveRecursiveCall();
#endif
}

// As a Python function's frame is counted when it starts: enter_frame() is
// 0, or -1 with RecursionError set; leave_frame() after it, with the same
// thread state. Up to 3.13 the count of C calls above. From 3.14 on, where
// the host counts Python frames apart from the C stack, both: the stack is
// checked as for any C call, and the frame is counted among Python frames
// with the host's own limit, words and 50 frames of headroom for handling
// the error (past those the host would abort; here the error is raised).
inline int enter_frame(PyThreadState* t) {
  if (enter_call(t, "") != 0) return -1;
#if LVDE_LAYOUT_IN(0x030E0000, LVDE_LAYOUT_END)
  if (t->py_recursion_remaining-- > 0) return 0;
  if (t->recursion_headroom == 0 || t->py_recursion_remaining < -50) {
    ++t->py_recursion_remaining;
    ++t->recursion_headroom;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    --t->recursion_headroom;
    leave_call(t);
    return -1;
  }
#endif
  return 0;
}

inline void leave_frame(PyThreadState* t) {
#if LVDE_LAYOUT_IN(0x030E0000, LVDE_LAYOUT_END)
  ++t->py_recursion_remaining;
#endif
  leave_call(t);
}

// ---------------------------------------------------------------------------
// Calls of classes.

// The recursion check of a call made through tp_call, with the host's own
// words.
inline constexpr const char kCallRecursionWhere[] = " while calling a Python object";

// A vectorcall of `callable` as the host makes it when the callable has no
// vectorcall of its own: through its type's tp_call, with a tuple of the
// positional arguments and a dictionary of the keywords, counted against the
// recursion limit. Up to 3.12 the host's own function, declared among its
// public headers; from 3.13 on, where it is internal, and from public API
// alone, the same steps.
inline PyObject* call_through_tp_call(PyObject* callable, PyObject* const* args, size_t nargsf,
                                      PyObject* kwnames) {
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
    PyTuple_SET_ITEM(positional.get(), i, Ref::borrow(args[i]).release());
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
#if LVDE_LAYOUT_IN(0x03090000, 0x030D0000)
  return _PyObject_GetMethod(obj, name, method) == 1;
#else
  *method = PyObject_GetAttr(obj, name);
  return false;
#endif
}

}  // namespace compat
}  // namespace lvde
