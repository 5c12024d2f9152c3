// The slot cache: classes whose instances keep some attributes in their own
// storage (plain classes), remembered with where they keep them, so that
// those attributes are read and stored there as the host's generic
// attribute lookup would find them (see the instance attribute helpers in
// compat_instance.hpp). What is read there is borrowed from the instance, and
// trusted only until code of the caller's runs, which includes any release
// that may free an object (docs/ARCHITECTURE.md, "Conventions").
#pragma once

#include <algorithm>

#include "compat.hpp"
#include "function.hpp"

namespace lvde {
namespace fast {

// The classes met last whose instances' attributes `names` (exact,
// interned strings) are read from their own storage by the generic lookup,
// without running code: up to kClasses of them, each remembered under a
// stamp that any change to the class or a base breaks. Pointers to classes
// are compared, and used only while their stamp holds (a class is
// compared only with the class of a live object, and a freed class's
// stamp is never given to another).
//
// Learning a class checks every key of every namespace along its method
// resolution order, which a large namespace makes costly; so that classes
// that take turns cannot make every miss learn, and no single miss checks
// much more than the misses before it have earned, learning spends a
// credit that each miss renews by a few keys' worth.
template <int N>
class SlotCache {
 public:
  static constexpr int kClasses = 8;

  SlotCache() = default;
  SlotCache(const SlotCache&) = delete;  // it points into itself
  SlotCache& operator=(const SlotCache&) = delete;

  // Whether instances of `type` are known to be read that way; learns
  // `type` when it is not among the remembered. Runs no code; raises
  // nothing. On yes, type() and slot() are those of `type`.
  bool knows(PyTypeObject* type, PyObject* const (&names)[N]) {
    return knows_last(type) || find(type, names);
  }

  // Whether `type` is the class of the last knows() that said yes, and
  // still holds: knows() without the search of a miss, which calls
  // nothing. Runs no code; raises nothing.
  bool knows_last(PyTypeObject* type) const { return type == current_->type && holds(*current_); }

  // The class of the last knows() that said yes, checked by it.
  PyTypeObject* type() const { return current_->type; }

  // Where instances of that class keep attribute `i`.
  Py_ssize_t& slot(int i) { return current_->slots[i]; }

  // The remembered entry of `type` (the class of a live object), or -1;
  // its stamp is not checked.
  int index_of(PyTypeObject* type) const {
    for (int k = 0; k < kClasses; ++k) {
      if (entries_[k].type == type) return k;
    }
    return -1;
  }

  // Whether entry `k`, found by index_of(), still holds; then where its
  // instances keep attribute `i`.
  bool valid(int k) const { return holds(entries_[k]); }
  Py_ssize_t& slot(int k, int i) { return entries_[k].slots[i]; }

 private:
  struct Entry {
    PyTypeObject* type = nullptr;
    compat::TypeStamp stamp;
    const void* keys = nullptr;
    Py_ssize_t slots[N] = {};
  };

  static bool holds(const Entry& e) {
    return compat::type_unchanged(e.type, e.stamp) && compat::attribute_keys(e.type) == e.keys;
  }

  // A miss: the class among the others remembered, else learnt. Out of
  // line and cold, so that the callers' usual path keeps no registers for it.
  [[gnu::noinline, gnu::cold]] bool find(PyTypeObject* type, PyObject* const (&names)[N]) {
    int k = index_of(type);
    if (k >= 0 && valid(k)) {
      current_ = &entries_[k];
      return true;
    }
    if (!compat::kHaveInstanceLayout) return false;
    if (k >= 0) entries_[k].type = nullptr;
    // Not tried again until the class, its tag or the names its instances
    // keep change (this only saves time).
    const Py_ssize_t key_count = compat::attribute_key_count(type);
    if (type == other_ && compat::type_tag_hint(type) == other_tag_ && key_count == other_keys_) {
      return false;
    }
    // Learning costs what checking the namespaces takes; the credit grows
    // by a few keys at every miss, up to what the class costs.
    const Py_ssize_t cost = compat::namespaces_size(type);
    credit_ = std::min(credit_ + kCreditPerMiss, std::max(kCreditLimit, cost));
    if (cost > credit_) return false;
    credit_ -= cost;
    other_ = type;
    other_tag_ = compat::type_tag_hint(type);
    other_keys_ = key_count;
    Entry learnt;
    if (!learn(type, names, learnt)) return false;
    other_ = nullptr;
    // Into the stale entry, else a free one, else each entry in turn.
    if (k < 0) k = index_of(nullptr);
    if (k < 0) {
      k = next_;
      next_ = (next_ + 1) % kClasses;
    }
    entries_[k] = learnt;
    current_ = &entries_[k];
    return true;
  }

  // Fills `e` for `type` where its instances are read that way.
  static bool learn(PyTypeObject* type, PyObject* const (&names)[N], Entry& e) {
    compat::TypeStamp stamp;
    Py_ssize_t slots[N];
    // The class's namespaces are checked first, so that the lookups after
    // run no code.
    if (!compat::plain_class_stamp(type, stamp)) return false;
    for (int i = 0; i < N; ++i) {
      if (compat::class_defines(type, names[i])) return false;
      slots[i] = compat::attribute_slot(type, names[i]);
      if (slots[i] < 0) return false;
    }
    if (!compat::type_unchanged(type, stamp)) return false;
    e.type = type;
    e.stamp = stamp;
    e.keys = compat::attribute_keys(type);
    for (int i = 0; i < N; ++i) e.slots[i] = slots[i];
    return true;
  }

  // In keys checked: the first classes of usual sizes are learnt at once.
  static constexpr Py_ssize_t kCreditLimit = 4096;
  static constexpr Py_ssize_t kCreditPerMiss = 4;

  Entry entries_[kClasses];
  Entry* current_ = entries_;
  int next_ = 0;
  Py_ssize_t credit_ = kCreditLimit;
  PyTypeObject* other_ = nullptr;
  unsigned int other_tag_ = 0;
  Py_ssize_t other_keys_ = 0;
};

// What the reads and stores below do with a class other than the one met
// last: look for it among the others remembered or learn it, or leave the
// access to the generic code at once (for a method's quick part, which then
// calls nothing; the body after it learns the class).
enum class Miss : bool { kLearn, kDecline };

// Whether the class of `o` is known to be read that way, a miss handled as
// `miss` says.
template <int N>
inline bool knows(SlotCache<N>& cls, PyObject* const (&names)[N], PyObject* o, Miss miss) {
  return miss == Miss::kDecline ? cls.knows_last(Py_TYPE(o)) : cls.knows(Py_TYPE(o), names);
}

// o.<names[i]> where the instance's own storage holds it: a new reference,
// or null, with nothing raised, where only the generic lookup can tell.
// Runs no code.
template <int N>
[[nodiscard]] inline PyObject* peek_attribute(SlotCache<N>& cls, PyObject* const (&names)[N], int i,
                                              PyObject* o, Miss miss = Miss::kLearn) {
  if (kFastPaths && knows(cls, names, o, miss)) {
    PyObject* value = compat::instance_value(o, names[i], cls.slot(i));
    if (value != nullptr) return Py_NewRef(value);
  }
  return nullptr;
}

// o.<names[i]>, as get_attribute() gives it: a new reference, or null with
// an exception set.
template <int N>
[[nodiscard]] inline PyObject* load_attribute(SlotCache<N>& cls, PyObject* const (&names)[N], int i,
                                              PyObject* o) {
  PyObject* value = peek_attribute(cls, names, i, o);
  return value != nullptr ? value : get_attribute(o, names[i]);
}

// o.<names[i]> = value in the instance's own storage, where the class is a
// plain one and the storage in the form written there (with `keep_old`, also
// where the value replaced, if any, stays alive, so that no code runs):
// done, or declined with nothing raised.
template <int N>
[[nodiscard]] inline Taken poke_attribute(SlotCache<N>& cls, PyObject* const (&names)[N], int i,
                                          PyObject* o, PyObject* value, bool keep_old = true,
                                          Miss miss = Miss::kLearn) {
  if (!kFastPaths || !knows(cls, names, o, miss)) return Taken::declined;
  return compat::store_instance_value(o, cls.slot(i), value, keep_old);
}

// o.<names[i]> = value, as set_attribute() does it. The class is checked at every store: releasing
// the old value may run code.
template <int N>
[[nodiscard]] inline Status store_attribute(SlotCache<N>& cls, PyObject* const (&names)[N], int i,
                                            PyObject* o, PyObject* value) {
  if (poke_attribute(cls, names, i, o, value, /*keep_old=*/false) == Taken::done) return Status::ok;
  return status_of(set_attribute(o, names[i], value));
}

// o.<names[i]> = values[i] for each i in turn, as store_attribute() makes
// each: ok, or failed with an exception set and `failed` the index of the
// store that failed. The class is checked before the first store and again
// only after a store that released a value or took the generic way (either
// may run code): a store into an empty place runs nothing.
template <int N>
[[nodiscard]] inline Status store_attributes(SlotCache<N>& cls, PyObject* const (&names)[N],
                                             PyObject* o, PyObject* const (&values)[N],
                                             int& failed) {
  // The instance's values while nothing has run since they were found.
  PyObject** stored = nullptr;
  // Unrolled, so that the names and values stay in registers.
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) {
    if (stored == nullptr && kFastPaths && cls.knows(Py_TYPE(o), names)) {
      stored = compat::values_for_store(o);
    }
    PyObject* old = nullptr;
    if (stored != nullptr &&
        compat::exchange_stored_value(o, stored, cls.slot(i), values[i], old) == Taken::done) {
      if (old != nullptr) {
        stored = nullptr;
        Py_DECREF(old);
      }
      continue;
    }
    stored = nullptr;
    if (set_attribute(o, names[i], values[i]) < 0) {
      failed = i;
      return Status::failed;
    }
  }
  return Status::ok;
}

}  // namespace fast
}  // namespace lvde
