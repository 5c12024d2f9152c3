// Instance attributes of plain classes.
//
// For a class whose attribute lookup is the generic one and that defines
// no attribute of a given name anywhere in its method resolution order, the
// generic lookup of that name on an instance reads the instance's own
// storage only. Such a class is remembered with a stamp (compat_stamps.hpp)
// that every change to the class or to one of its bases breaks, and the
// value is then read from the instance's storage where it sits
// (compat_layout.hpp): in the instance dictionary's shared-key values (up to
// 3.10), or in the values that the interpreter keeps beside the instance
// (3.11 on). Everything else, including an instance whose storage is not in
// that form, is left to the generic lookup.
#pragma once

#include <cassert>

#include "compat_layout.hpp"
#include "compat_stamps.hpp"
#include "host_version.hpp"
#include "outcome.hpp"
#include "ref.hpp"

namespace lvde {
namespace compat {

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
  // Values inside the instance, right after its header (compat_layout.hpp).
  if (!PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES) ||
      type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(PyObject))) {
    return -1;
  }
#endif
  // The keys that instances of the class share: PyHeapTypeObject's
  // ht_cached_keys (Include/cpython/object.h), a table of kind
  // DICT_KEYS_SPLIT.
  const layout::Keys* keys = reinterpret_cast<const layout::Keys*>(
      reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
  if (keys == nullptr || keys->kind != layout::kSplitKeys) return -1;
  const layout::KeyEntry* entries = layout::key_entries(keys);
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
[[nodiscard]] inline PyObject* instance_value(PyObject* o, PyObject* name, Py_ssize_t& slot) {
#if LVDE_LAYOUT_IN(0x03090000, 0x030B0000)
  // The instance dictionary's values, as a split table keeps them: the key
  // of entry i of the shared keys, the value at ma_values[i].
  PyObject* dict = layout::instance_dict(o);
  if (dict == nullptr || !PyDict_CheckExact(dict)) return nullptr;
  PyDictObject* d = reinterpret_cast<PyDictObject*>(dict);
  if (d->ma_values == nullptr) return nullptr;
  const layout::Keys* keys = reinterpret_cast<const layout::Keys*>(d->ma_keys);
  const layout::KeyEntry* entries = layout::key_entries(keys);
  if (slot >= 0 && slot < keys->nentries && entries[slot].key == name) return d->ma_values[slot];
  for (Py_ssize_t i = 0; i < keys->nentries; ++i) {
    if (entries[i].key == name) {
      slot = i;
      return d->ma_values[i];
    }
  }
  return nullptr;
#elif LVDE_LAYOUT_IN(0x030B0000, LVDE_LAYOUT_END)
  (void)name;
  assert(slot >= 0);  // a class is known only with a slot for each name
  return layout::value_at(o, slot);
#else
  (void)o;
  (void)name;
  (void)slot;
  return nullptr;
#endif
}

// Where `o`, an instance of a plain class, keeps its attributes for the
// stores below (3.11 on), as the interpreter's own specialised attribute
// store finds them: null where a store is left to the generic code (a
// __setattr__ of the class's own, a dictionary made for the instance, up to
// 3.10 always: a dictionary's version must change with a store). Valid
// until code runs.
[[nodiscard]] inline PyObject** values_for_store(PyObject* o) {
#if LVDE_LAYOUT_IN(0x030B0000, LVDE_LAYOUT_END)
  if (Py_TYPE(o)->tp_setattro != PyObject_GenericSetAttr) return nullptr;
  return layout::stored_values(o);
#else
  (void)o;
  return nullptr;
#endif
}

// Stores `value` as attribute `slot` of `o` in `values`, from
// values_for_store(o) with no code run since, as the interpreter's own
// specialised store does, but for the release: the value replaced, if any,
// is handed over in `old` for the caller to release (which may run code); a
// new value is appended to the attributes' order. Declined, with nothing
// done, where the values have no room for the slot or, with `keep_old`,
// where releasing the old value would free it.
[[nodiscard]] inline Taken exchange_stored_value(PyObject* o, PyObject** values, Py_ssize_t slot,
                                                 PyObject* value, PyObject*& old,
                                                 bool keep_old = false) {
#if LVDE_LAYOUT_IN(0x030B0000, LVDE_LAYOUT_END)
  assert(slot >= 0);  // a class is known only with a slot for each name
  if (!layout::holds_slot(o, slot)) return Taken::declined;
  PyObject* replaced = values[slot];
  if (keep_old && replaced != nullptr && Py_REFCNT(replaced) == 1) return Taken::declined;
  if (replaced == nullptr && layout::add_to_order(o, values, slot) == Taken::declined) {
    return Taken::declined;
  }
  Py_INCREF(value);
  values[slot] = value;
  old = replaced;
  return Taken::done;
#else
  (void)o;
  (void)values;
  (void)slot;
  (void)value;
  (void)old;
  (void)keep_old;
  return Taken::declined;
#endif
}

// Stores `value` as attribute `slot` of `o`, an instance of a plain class,
// in the instance's own storage as the two above do, then releases the old
// value, if any: done, or declined with nothing done. With `keep_old`, only
// where the old value stays alive, so that no code runs.
[[nodiscard]] inline Taken store_instance_value(PyObject* o, Py_ssize_t slot, PyObject* value,
                                                bool keep_old = false) {
  PyObject** values = values_for_store(o);
  PyObject* old = nullptr;
  if (values == nullptr ||
      exchange_stored_value(o, values, slot, value, old, keep_old) == Taken::declined) {
    return Taken::declined;
  }
  Py_XDECREF(old);
  return Taken::done;
}

// How many names the shared keys of `type`'s instances hold (3.11 on), or 0.
inline Py_ssize_t attribute_key_count(PyTypeObject* type) {
#if LVDE_LAYOUT_IN(0x030B0000, LVDE_LAYOUT_END)
  const void* keys = reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
  return PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) && keys != nullptr
             ? reinterpret_cast<const layout::Keys*>(keys)->nentries
             : 0;
#else
  (void)type;
  return 0;
#endif
}

// ---------------------------------------------------------------------------
// Making an instance.

// Whether making an instance can run code of the caller's. Up to 3.11 an
// allocation may start a collection, and with it finalisers; from 3.12 on
// the collector runs only between instructions of the evaluation loop
// (Python/gc.c's _PyObject_GC_Link() schedules it), so that a class checked
// before the allocation is still the one after. Past the releases read, the
// class is checked again.
inline constexpr bool kAllocationMayRunCode = !LVDE_LAYOUT_IN(0x030C0000, LVDE_LAYOUT_END);

// object.__new__(type) with no arguments (`no_arguments`, an empty tuple),
// for a class that is not abstract: from 3.13 on the class's allocation
// alone, which is then all that object_new() does (Objects/typeobject.c; the
// allocation lays out the instance's values); before, the host's own call,
// which also makes the instance's values.
[[nodiscard]] inline PyObject* new_instance(PyTypeObject* type, PyObject* no_arguments) {
#if LVDE_LAYOUT_IN(0x030D0000, LVDE_LAYOUT_END)
  (void)no_arguments;
  return type->tp_alloc(type, 0);
#else
  return PyBaseObject_Type.tp_new(type, no_arguments, nullptr);
#endif
}

}  // namespace compat
}  // namespace lvde
