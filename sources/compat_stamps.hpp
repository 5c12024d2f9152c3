// Guards and stamps: what lets the fast paths trust an answer they cached
// without running code. A dictionary binding tells whether a lookup of one
// string in one dictionary still finds the value it found; a class's stamp
// tells whether the class and its bases are unchanged since it was taken.
// Each is written only from what the host itself writes after a change.
#pragma once

#include <cstdint>

#include "compat_layout.hpp"
#include "host_version.hpp"
#include "outcome.hpp"
#include "ref.hpp"

namespace lvde {
namespace compat {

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

// Whether a binding can be made at all; where not, nothing is remembered
// and the callers need not try.
#if defined(LVDE_DICT_BINDING_BY_TAG) || defined(LVDE_DICT_BINDING_BY_ENTRY)
inline constexpr bool kHaveDictBinding = true;
#else
inline constexpr bool kHaveDictBinding = false;
#endif

#if defined(LVDE_DICT_BINDING_BY_ENTRY)
namespace detail {
// The entries of `dict`'s table when it is one of exact strings only, with
// the values in the entries; else null. As the host's own lookup reads a
// combined table of kind DICT_KEYS_UNICODE: ma_values null, the entries
// DK_UNICODE_ENTRIES(ma_keys) (Include/internal/pycore_dict.h, 3.14).
inline const layout::KeyEntry* string_entries(PyObject* dict, Py_ssize_t& count) {
  PyDictObject* d = reinterpret_cast<PyDictObject*>(dict);
  const layout::Keys* keys = reinterpret_cast<const layout::Keys*>(d->ma_keys);
  if (d->ma_values != nullptr || keys->kind != layout::kStringKeys) return nullptr;
  count = keys->nentries;
  return layout::key_entries(keys);
}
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
// The dictionary's version tag: PyDictObject's ma_version_tag
// (Include/cpython/dictobject.h, 3.9 to 3.13), which 3.12 and 3.13 still
// keep and renew, only marked as deprecated; 3.14 removed it.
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
// just found there: done when the binding holds, declined where it cannot be
// made. Runs no code, raises nothing.
[[nodiscard]] inline Taken bind_dict_value(PyObject* dict, PyObject* key, PyObject* value,
                                           DictBinding& b) {
#if defined(LVDE_DICT_BINDING_BY_TAG)
  (void)key;
  b.tag = detail::dict_tag(dict);
  b.value = value;
  return Taken::done;
#elif defined(LVDE_DICT_BINDING_BY_ENTRY)
  b.index = -1;
  Py_ssize_t count = 0;
  const layout::KeyEntry* entries = detail::string_entries(dict, count);
  if (entries == nullptr) return Taken::declined;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (entries[i].key == key && entries[i].value == value) {
      b.index = i;
      return Taken::done;
    }
  }
  return Taken::declined;
#else
  (void)dict;
  (void)key;
  (void)value;
  b.index = -1;
  return Taken::declined;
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
  const layout::KeyEntry* entries = detail::string_entries(dict, count);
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
// Without the interpreter lock (free-threaded 3.13): a dictionary's version
// tag, PyDictObject's ma_version_tag (Include/cpython/dictobject.h, 3.13t),
// which every change of the dictionary renews from versions never given out
// twice (dict_next_version() of Include/internal/pycore_dict.h, 3.13t) and
// which the host stores after the new value, while it holds the
// dictionary's lock. Read whole, without the lock: a tag unchanged since a
// value was seen under the lock (Py_BEGIN_CRITICAL_SECTION) says the
// dictionary still holds that value, as of the moment of the read.
#if LVDE_FREE_THREADED_LAYOUT_IN(0x030D0000, 0x030E0000)
#define LVDE_DICT_TAG_UNLOCKED 1
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline uint64_t dict_tag_unlocked(PyObject* dict) {
  return __atomic_load_n(&reinterpret_cast<PyDictObject*>(dict)->ma_version_tag, __ATOMIC_ACQUIRE);
}
#pragma GCC diagnostic pop
#endif

// ---------------------------------------------------------------------------
// Class stamps: what a remembered class is checked against.

// Stamp of a class: up to 3.10, its method resolution order and the version
// of each class's namespace in it (ma_version_tag of PyDictObject,
// Include/cpython/dictobject.h: versions are never reused, and the order's
// entries are read anew at every check); from 3.11 on, its version tag
// (tp_version_tag of PyTypeObject, Include/cpython/object.h), which every
// change of the class or of a base renews and which is never given out
// twice, as _PyType_Lookup()'s cache in Objects/typeobject.c trusts it.
struct TypeStamp {
#if !LVDE_API_FROM(0x030B0000)
  // The longest order stamped: the module's own classes have two or three
  // entries (the class, object, at most one base of the caller's), and a
  // stamp of fixed size needs no allocation and no release. A longer order
  // is declined (plain_namespaces_stamp()), and the generic lookup serves it.
  static constexpr int kMaxBases = 6;
  PyObject* mro = nullptr;
  Py_ssize_t size = 0;
  uint64_t versions[kMaxBases] = {};
#else
  unsigned int tag = 0;
#endif
};

#if LVDE_API_FROM(0x030B0000)
// Whether the class has a valid version tag, as Objects/typeobject.c tests
// it: up to 3.12 with Py_TPFLAGS_VALID_VERSION_TAG set; from 3.13 on, which
// dropped the flag, a tag that is not 0 (a change of the class sets it to 0).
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

}  // namespace compat
}  // namespace lvde
