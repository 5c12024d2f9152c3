// The interpreter's private layouts that the module reads: the table of a
// dictionary's keys and the values an instance keeps beside itself. One
// block per layout, each for the releases that lay it out so, and each
// read naming the CPython header it is copied from and the helper of the
// interpreter's it does as. The block of the running interpreter is
// `compat::layout`; with none (public C API alone, a newer interpreter, a
// build without the interpreter lock) nothing here exists, and
// kHaveInstanceLayout says so.
//
// The public object layouts that the fast paths read, which every supported
// release lays out alike, are at the end.
#pragma once

#include <cassert>
#include <cstdint>

#include "host_version.hpp"
#include "outcome.hpp"

namespace lvde {
namespace compat {

#if LVDE_LAYOUT_IN(0x03090000, 0x030B0000)
// ---------------------------------------------------------------------------
// 3.9 and 3.10: an instance keeps its attributes in its own dictionary
// (at tp_dictoffset); a dictionary of a class's instances shares the
// class's table of keys and keeps its values apart (ma_values, a plain
// array: Include/cpython/dictobject.h).
namespace py39 {
// PyDictKeyEntry and struct _dictkeysobject of Objects/dict-common.h (not
// among the installed headers), 3.9 and 3.10 alike.
struct KeyEntry {
  Py_hash_t hash;  // me_hash
  PyObject* key;   // me_key
  PyObject* value;
};
struct Keys {
  Py_ssize_t refcnt;  // dk_refcnt
  Py_ssize_t size;    // dk_size
  void* lookup;       // dk_lookup
  Py_ssize_t usable;  // dk_usable
  Py_ssize_t nentries;
  char indices[1];
};
// As DK_ENTRIES(dk) of Objects/dict-common.h, with DK_IXSIZE(dk): the
// entries follow the indices, each of the smallest width that holds an
// index of the table.
inline const KeyEntry* key_entries(const Keys* keys) {
  const Py_ssize_t size = keys->size;
  const Py_ssize_t index_bytes = size <= 0xff           ? 1
                                 : size <= 0xffff       ? 2
                                 : size <= 0xffffffffLL ? 4
                                                        : 8;
  return reinterpret_cast<const KeyEntry*>(keys->indices + size * index_bytes);
}
// The instance's dictionary, as *_PyObject_GetDictPtr(o) for a type whose
// tp_dictoffset is positive (Objects/object.c): null where it has none yet.
inline PyObject* instance_dict(PyObject* o) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + Py_TYPE(o)->tp_dictoffset);
}
}  // namespace py39
namespace layout = py39;
#endif

#if LVDE_LAYOUT_IN(0x030B0000, LVDE_LAYOUT_END)
// ---------------------------------------------------------------------------
// 3.11 to 3.14: the table of keys, alike in all of them
// (Include/internal/pycore_dict.h).
namespace py311_keys {
// PyDictUnicodeEntry of Include/internal/pycore_dict.h: the entry of a table
// of string keys only, or of a table shared by a class's instances.
struct KeyEntry {
  PyObject* key;  // me_key
  PyObject* value;
};
// struct _dictkeysobject, of a build with the interpreter lock.
struct Keys {
  Py_ssize_t refcnt;         // dk_refcnt
  uint8_t log2_size;         // dk_log2_size
  uint8_t log2_index_bytes;  // dk_log2_index_bytes
  uint8_t kind;              // dk_kind: DictKeysKind
  uint32_t version;          // dk_version
  Py_ssize_t usable;         // dk_usable
  Py_ssize_t nentries;       // dk_nentries
  char indices[1];           // dk_indices
};
// DICT_KEYS_UNICODE and DICT_KEYS_SPLIT of DictKeysKind.
constexpr uint8_t kStringKeys = 1;
constexpr uint8_t kSplitKeys = 2;
// As DK_UNICODE_ENTRIES(dk): the entries follow the indices, which take
// 2^dk_log2_index_bytes bytes.
inline const KeyEntry* key_entries(const Keys* keys) {
  return reinterpret_cast<const KeyEntry*>(keys->indices + (size_t{1} << keys->log2_index_bytes));
}
}  // namespace py311_keys
#endif

#if LVDE_LAYOUT_IN(0x030B0000, 0x030D0000)
// ---------------------------------------------------------------------------
// 3.11 and 3.12: an instance of a class with Py_TPFLAGS_MANAGED_DICT keeps
// its values apart, and a pointer to them before itself while it has no
// dictionary; the insertion order sits in bytes just before the values.
namespace py311 {
using namespace py311_keys;
// The instance's values, or null once it has a dictionary:
// - 3.11: *_PyObject_ValuesPointer(o) (Include/internal/pycore_object.h),
//   ((PyDictValues **)o)[-4];
// - 3.12: the word _PyObject_DictOrValuesPointer(o), ((PyDictOrValues *)o)
//   - 3, read as _PyDictOrValues_IsValues() and _PyDictOrValues_GetValues()
//   read it (Include/internal/pycore_object.h): values where bit 0 is set,
//   at the word's value plus one; else the dictionary.
inline PyObject** instance_values(PyObject* o) {
#if !LVDE_API_FROM(0x030C0000)
  return reinterpret_cast<PyObject**>(reinterpret_cast<PyDictValues**>(o)[-4]);
#else
  char* dict_or_values = reinterpret_cast<char**>(o)[-3];
  if ((reinterpret_cast<uintptr_t>(dict_or_values) & 1) == 0) return nullptr;
  return reinterpret_cast<PyObject**>(dict_or_values + 1);
#endif
}
// For a store the same: with a dictionary made there are no values. Every
// slot of the class's shared keys has its place among them.
inline PyObject** stored_values(PyObject* o) { return instance_values(o); }
inline bool holds_slot(PyObject*, Py_ssize_t) { return true; }
// The value at `slot`, or null where the instance's values are not in use.
inline PyObject* value_at(PyObject* o, Py_ssize_t slot) {
  PyObject** values = instance_values(o);
  return values != nullptr ? values[slot] : nullptr;
}
// The insertion order, as _PyDictValues_AddToInsertionOrder() keeps it
// (Include/internal/pycore_dict.h): in the bytes before the values, [-1] the
// prefix's size, [-2] how many values are set, and the slots in order from
// [-3] down. The values were made with a prefix of at least their count
// plus 2 bytes (new_values() in Objects/dictobject.c), so the host's own
// bound, `size + 2 < prefix`, leaves room for one more slot.
[[nodiscard]] inline Taken add_to_order(PyObject*, PyObject** values, Py_ssize_t slot) {
  assert(slot >= 0 && slot < 0xff);  // a slot of shared keys fits a byte
  uint8_t* prefix_end = reinterpret_cast<uint8_t*>(values);
  const int size = prefix_end[-2];
  if (size + 2 >= prefix_end[-1]) return Taken::declined;
  prefix_end[-2 - (size + 1)] = static_cast<uint8_t>(slot);
  prefix_end[-2] = static_cast<uint8_t>(size + 1);
  return Taken::done;
}
}  // namespace py311
namespace layout = py311;
#endif

#if LVDE_LAYOUT_IN(0x030D0000, LVDE_LAYOUT_END)
// ---------------------------------------------------------------------------
// 3.13 and 3.14: the values sit inside the instance, right after the object
// header, with a header of their own; the insertion order follows the
// values. A dictionary made for the instance shares them, its pointer three
// words before the instance.
namespace py313 {
using namespace py311_keys;
// struct _dictvalues (Include/internal/pycore_dict.h, 3.13 and 3.14).
struct Values {
  uint8_t capacity;
  uint8_t size;
  uint8_t embedded;
  uint8_t valid;
  PyObject* values[1];
};
// _PyObject_InlineValues(o) (Include/internal/pycore_object.h): the values
// at sizeof(PyObject) in 3.13, at tp_basicsize in 3.14, which are the same
// place for the classes attribute_slot() admits (tp_basicsize ==
// sizeof(PyObject)).
inline Values* inline_values(PyObject* o) {
  return reinterpret_cast<Values*>(reinterpret_cast<char*>(o) + sizeof(PyObject));
}
// The value at `slot` where the values hold it (valid, as
// _PyObject_InlineValues(o)->valid tells, and within their capacity), else
// null: the test and the read in one, as the narrow track reads two of them
// a pair.
inline PyObject* value_at(PyObject* o, Py_ssize_t slot) {
  const Values* v = inline_values(o);
  return v->valid && slot < v->capacity ? v->values[slot] : nullptr;
}
// _PyObject_ManagedDictPointer(o)->dict: at MANAGED_DICT_OFFSET, three
// words before the instance in a build with the interpreter lock
// (Include/internal/pycore_object.h, 3.13 and 3.14).
inline PyObject* managed_dict(PyObject* o) { return reinterpret_cast<PyObject**>(o)[-3]; }
// For a store, as the host's own specialised store: only while no
// dictionary has been made for the instance (a store goes through it then),
// and only where the values are valid; holds_slot() tells whether they have
// room for `slot`, which a slot added to the class's keys after the instance
// was made may lack.
inline PyObject** stored_values(PyObject* o) {
  Values* v = inline_values(o);
  return managed_dict(o) == nullptr && v->valid ? v->values : nullptr;
}
inline bool holds_slot(PyObject* o, Py_ssize_t slot) { return slot < inline_values(o)->capacity; }
// As _PyDictValues_AddToInsertionOrder() (Include/internal/pycore_dict.h,
// 3.13 and 3.14): the order in the bytes after the values
// (get_insertion_order_array()), room while size < capacity.
[[nodiscard]] inline Taken add_to_order(PyObject* o, PyObject**, Py_ssize_t slot) {
  assert(slot >= 0 && slot < 0xff);  // a slot of shared keys fits a byte
  Values* v = inline_values(o);
  if (v->size >= v->capacity) return Taken::declined;
  reinterpret_cast<uint8_t*>(&v->values[v->capacity])[v->size] = static_cast<uint8_t>(slot);
  ++v->size;
  return Taken::done;
}
}  // namespace py313
namespace layout = py313;
#endif

// Whether the running interpreter's instance layout is one of the above.
inline constexpr bool kHaveInstanceLayout = LVDE_LAYOUT_IN(0x03090000, LVDE_LAYOUT_END);

// ---------------------------------------------------------------------------
// Public object layouts read by the fast paths (Include/cpython/...), alike
// in every supported release.

// Stores the value of a float just allocated: PyFloatObject's ob_fval
// (Include/cpython/floatobject.h), which PyFloat_AS_DOUBLE() reads.
inline void set_float_value(PyObject* o, double v) {
  reinterpret_cast<PyFloatObject*>(o)->ob_fval = v;
}

// Whether instances of `type` are laid out as the host float: the size of a
// PyFloatObject, so that a subclass adds no fields and keeps its value where
// PyFloat_AS_DOUBLE() reads it.
inline bool has_float_layout(PyTypeObject* type) {
  return type->tp_basicsize == static_cast<Py_ssize_t>(sizeof(PyFloatObject));
}

// The item array of an exact list or tuple, as PyList_GET_ITEM() and
// PyTuple_GET_ITEM() index it (ob_item of Include/cpython/listobject.h and
// Include/cpython/tupleobject.h); valid until code runs.
inline PyObject* const* sequence_items(PyObject* o) {
  return PyList_CheckExact(o) ? reinterpret_cast<PyListObject*>(o)->ob_item
                              : reinterpret_cast<PyTupleObject*>(o)->ob_item;
}

// The method table entry of a built-in function: PyCFunctionObject's m_ml
// (Include/cpython/methodobject.h), as PyCFunction_GET_FUNCTION() reads it.
inline const PyMethodDef* cfunction_def(PyObject* f) {
  return reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
}

// ---------------------------------------------------------------------------
// Without the interpreter lock: objects that every thread calls, counted as
// the host counts its own functions. Every call of a method takes and
// drops a reference to the function found in the class (_PyObject_GetMethod
// of Objects/object.c); for an object that the calling thread does not own
// that is an atomic change of a count that every calling thread's core
// then takes in turn. The host spares its own functions, classes and
// modules this by deferred reference counting, which 3.13t turns into
// immortality when the first other thread starts or, once one has, at once
// (_PyObject_SetDeferredRefcount of Objects/object.c and
// _PyGC_ImmortalizeDeferredObjects of Python/gc_free_threading.c, 3.13t);
// 3.14t offers it as PyUnstable_Object_EnableDeferredRefcount.
// `count_as_host_function` does the same for `o`, just made by this thread
// and seen by no other, with a collected type; `module` is an object the
// host made for deferred counting (a module), whose immortality says
// whether the host has turned to it. Between that test and the stores no
// other thread can stop this one, so the host's turn comes before or after
// them both.
#if LVDE_FREE_THREADED_LAYOUT_IN(0x030D0000, 0x030E0000)
inline void count_as_host_function(PyObject* o, PyObject* module) {
  constexpr uint8_t kDeferred = 64;  // _PyGC_BITS_DEFERRED, Include/internal/pycore_gc.h
  if (_Py_IsImmortal(module)) {
    // _Py_SetImmortalUntracked(), left tracked: the host's functions made
    // after its turn are made immortal before they are tracked.
    o->ob_tid = _Py_UNOWNED_TID;
    o->ob_ref_local = _Py_IMMORTAL_REFCNT_LOCAL;
    o->ob_ref_shared = 0;
    return;
  }
  o->ob_gc_bits |= kDeferred;
  o->ob_ref_local += 1;
  o->ob_ref_shared = _Py_REF_QUEUED;
}
#elif LVDE_FREE_THREADED && LVDE_API_FROM(0x030E0000)
inline void count_as_host_function(PyObject* o, PyObject*) {
  PyUnstable_Object_EnableDeferredRefcount(o);
}
#else
inline void count_as_host_function(PyObject*, PyObject*) {}
#endif

}  // namespace compat
}  // namespace lvde
