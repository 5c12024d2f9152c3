// Small views on interpreter internals that the fast paths rely on. Each
// one answers conservatively: where an interpreter offers no safe answer,
// the helper reports "unknown" and the caller takes the generic path.
#pragma once

#include <cstdint>

#include "ref.hpp"

namespace lvde {
namespace compat {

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
