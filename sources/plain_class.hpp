// Classes whose instances keep some attributes in their own storage, read
// there as the host's generic attribute lookup would find them (see the
// instance attribute helpers in compat.hpp).
#pragma once

#include "compat.hpp"
#include "methods.hpp"

namespace lvde {
namespace fast {

// The last class met whose instances' attributes `names` (exact, interned
// strings) are read from their own storage by the generic lookup, without
// running code: remembered under a stamp that any change to the class or a
// base breaks. Pointers to classes are compared and used only while their
// stamp holds.
template <int N>
class PlainClass {
 public:
  // Whether instances of `type` are known to be read that way; learns
  // `type` when it is not the one remembered. Runs no code; raises nothing.
  bool knows(PyTypeObject* type, PyObject* const (&names)[N]) {
    if (type == type_ && compat::type_unchanged(type, stamp_) &&
        compat::attribute_keys(type) == keys_) {
      return true;
    }
    if (!compat::kHaveInstanceLayout) return false;
    learn(type, names);
    return type_ == type;
  }

  // The remembered class, checked by the last knows() that said yes.
  PyTypeObject* type() const { return type_; }

  // Where instances of the remembered class keep attribute `i`.
  Py_ssize_t& slot(int i) { return slots_[i]; }

 private:
  __attribute__((noinline)) void learn(PyTypeObject* type, PyObject* const (&names)[N]) {
    type_ = nullptr;
    // Not tried again until the class, its tag or the names its instances
    // keep change (this only saves time).
    const Py_ssize_t key_count = compat::attribute_key_count(type);
    if (type == other_ && compat::type_tag_hint(type) == other_tag_ && key_count == other_keys_)
      return;
    other_ = type;
    other_tag_ = compat::type_tag_hint(type);
    other_keys_ = key_count;
    compat::TypeStamp stamp;
    Py_ssize_t slots[N];
    // The class's namespaces are checked first, so that the lookups after
    // run no code.
    if (!compat::plain_class_stamp(type, stamp)) return;
    for (int i = 0; i < N; ++i) {
      if (compat::class_defines(type, names[i])) return;
      slots[i] = compat::attribute_slot(type, names[i]);
      if (slots[i] < 0) return;
    }
    if (!compat::type_unchanged(type, stamp)) return;
    other_ = nullptr;
    type_ = type;
    stamp_ = stamp;
    keys_ = compat::attribute_keys(type);
    for (int i = 0; i < N; ++i) slots_[i] = slots[i];
  }

  PyTypeObject* type_ = nullptr;
  compat::TypeStamp stamp_;
  const void* keys_ = nullptr;
  Py_ssize_t slots_[N] = {};
  PyTypeObject* other_ = nullptr;
  unsigned int other_tag_ = 0;
  Py_ssize_t other_keys_ = 0;
};

// o.<names[i]> where the instance's own storage holds it: a new reference,
// or null, with nothing raised, where only the generic lookup can tell.
// Runs no code.
template <int N>
inline PyObject* peek_attribute(PlainClass<N>& cls, PyObject* const (&names)[N], int i,
                                PyObject* o) {
  if (kFastPaths && cls.knows(Py_TYPE(o), names)) {
    PyObject* value = compat::instance_value(o, names[i], cls.slot(i));
    if (value != nullptr) return Ref::borrow(value).release();
  }
  return nullptr;
}

// o.<names[i]>, as get_attribute() gives it: a new reference, or null with
// an exception set.
template <int N>
inline PyObject* load_attribute(PlainClass<N>& cls, PyObject* const (&names)[N], int i,
                                PyObject* o) {
  PyObject* value = peek_attribute(cls, names, i, o);
  return value != nullptr ? value : get_attribute(o, names[i]);
}

// o.<names[i]> = value in the instance's own storage, where the class is a
// plain one and the storage in the form written there (with `keep_old`, also
// where the value replaced, if any, stays alive, so that no code runs):
// whether it was done.
template <int N>
inline bool poke_attribute(PlainClass<N>& cls, PyObject* const (&names)[N], int i, PyObject* o,
                           PyObject* value, bool keep_old = true) {
  return kFastPaths && cls.knows(Py_TYPE(o), names) &&
         compat::store_instance_value(o, cls.slot(i), value, keep_old);
}

// o.<names[i]> = value, as set_attribute() does it: 0, or -1 with an
// exception set. The class is checked at every store: releasing the old
// value may run code.
template <int N>
inline int store_attribute(PlainClass<N>& cls, PyObject* const (&names)[N], int i, PyObject* o,
                           PyObject* value) {
  if (poke_attribute(cls, names, i, o, value, /*keep_old=*/false)) return 0;
  return set_attribute(o, names[i], value);
}

}  // namespace fast
}  // namespace lvde
