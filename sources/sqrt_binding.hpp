// `math.sqrt`, resolved as the generic code resolves it, and bound.
//
// Resolving it runs a dictionary lookup in the module namespace and an
// attribute read of whatever `math` is; both run code of the caller's only
// through keys that are not exact strings or through a `math` that is not
// an exact module. Where neither is the case, `math` in the namespace and
// `sqrt` in math's namespace are bound (see the dictionary guards in
// compat_stamps.hpp) and read through the bindings while they hold.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "compat_layout.hpp"
#include "compat_stamps.hpp"
#include "fast_globals.hpp"
#include "fast_inline.hpp"
#include "function.hpp"
#include "host_ops.hpp"

namespace lvde {
namespace fast {

struct SqrtBinding {
  compat::DictBinding math;
  compat::DictBinding sqrt;
  bool bound = false;
};
inline SqrtBinding sqrt_binding;

// Whether `f` is the math module's own sqrt: its C function, bound to a math
// module.
inline bool check_math_sqrt(PyObject* f) {
  if (!PyCFunction_CheckExact(f)) return false;
  const PyMethodDef* def = compat::cfunction_def(f);
  PyObject* module = PyCFunction_GET_SELF(f);
  if (def == nullptr || std::strcmp(def->ml_name, "sqrt") != 0 || (def->ml_flags & METH_O) == 0 ||
      module == nullptr || !PyModule_CheckExact(module)) {
    return false;
  }
  const PyModuleDef* module_def = PyModule_GetDef(module);
  return module_def != nullptr && module_def->m_name != nullptr &&
         std::strcmp(module_def->m_name, "math") == 0;
}

// check_math_sqrt(f), in two comparisons for a function of the method table
// met before: any function of that entry is the math module's sqrt, whose
// result does not depend on the module it is bound to.
inline const PyMethodDef* math_sqrt_def = nullptr;
LVDE_INLINE bool is_math_sqrt(PyObject* f) {
  if (!PyCFunction_CheckExact(f)) return false;
  const PyMethodDef* def = compat::cfunction_def(f);
  if (def == load_word(math_sqrt_def)) return true;
  if (!check_math_sqrt(f)) return false;
  store_word(math_sqrt_def, def);
  return true;
}

// Binds `math` and its `sqrt`, just resolved in `globals`, when resolving
// them again would certainly give them without running any code. Runs no
// code itself.
LVDE_COLD inline void remember_sqrt(PyObject* globals, PyObject* sqrt) {
  // Where no binding can be made (the public C API alone, no interpreter
  // lock) nothing is remembered, nor written.
  if (!compat::kHaveDictBinding) return;
  SqrtBinding& b = sqrt_binding;
  b.bound = false;
  if (!PyDict_CheckExact(globals) || !only_string_keys(globals)) return;
  PyObject* math = PyDict_GetItemWithError(globals, strings.math);
  if (math == nullptr || !PyModule_CheckExact(math)) return;
  PyObject* math_dict = PyModule_GetDict(math);
  if (math_dict == nullptr || !PyDict_CheckExact(math_dict) || !only_string_keys(math_dict) ||
      PyDict_GetItemWithError(math_dict, strings.sqrt) != sqrt) {
    return;
  }
  b.bound = compat::bind_dict_value(globals, strings.math, math, b.math) == Taken::done &&
            compat::bind_dict_value(math_dict, strings.sqrt, sqrt, b.sqrt) == Taken::done;
}

// math.sqrt through the bindings (borrowed: math's namespace holds it until
// code of the caller's runs), or null, with nothing raised, where they
// cannot tell.
LVDE_INLINE PyObject* bound_sqrt(PyObject* globals) {
  const SqrtBinding& b = sqrt_binding;
  if (!b.bound) return nullptr;
  PyObject* math = compat::bound_dict_value(globals, strings.math, b.math);
  if (math == nullptr || !PyModule_CheckExact(math)) return nullptr;
  // An exact module's namespace, which nothing replaces.
  PyObject* math_dict = PyModule_GetDict(math);
  return math_dict != nullptr ? compat::bound_dict_value(math_dict, strings.sqrt, b.sqrt) : nullptr;
}

// module.<name> as get_attribute() gives it: a new reference, or null with
// an exception set. Without the interpreter lock, where the host's own
// read takes a lookup along the class before the namespace's, an exact
// module's attribute is its namespace's entry: the host's module class and
// its base are static, immutable classes that define no such name (`sqrt`),
// so the lookup along them finds nothing and runs nothing. A missing entry
// (a module __getattr__, the error) is left to the host's read.
LVDE_INLINE PyObject* module_attribute(PyObject* module, PyObject* name) {
  if (kFreeThreaded && kFastPaths && PyModule_CheckExact(module)) {
    PyObject* ns = PyModule_GetDict(module);
    if (ns != nullptr && PyDict_CheckExact(ns)) {
      PyObject* value = nullptr;
      if (PyDict_GetItemRef(ns, name, &value) != 0) return value;
    }
  }
  return get_attribute(module, name);
}

// math.sqrt as the generic code resolves it for a pair: `math` in the
// namespace (else among the builtins), then its attribute `sqrt`, and
// whether that is the math module's own sqrt. Null with an exception set
// when that fails. The function is borrowed through the
// bindings, alive until code of the caller's runs, or owned by `owner`.
// `globals` is the method's namespace, read from it by the caller.
LVDE_INLINE PyObject* resolve_sqrt(PyObject* globals, bool& sqrt_is_math, Ref& owner) {
  if (PyObject* sqrt = bound_sqrt(globals)) {
    sqrt_is_math = is_math_sqrt(sqrt);
    return sqrt;
  }
  Ref math(lookup_global_in(globals, strings.math));
  if (!math) return nullptr;
  owner.reset(module_attribute(math.get(), strings.sqrt));
  math.reset();
  if (!owner) return nullptr;
  sqrt_is_math = is_math_sqrt(owner.get());
  remember_sqrt(globals, owner.get());
  return owner.get();
}

#if defined(LVDE_DICT_TAG_UNLOCKED)
// Without the interpreter lock: `math.sqrt` bound per thread. Resolving it
// at every pair takes and drops a reference to `math` and to its `sqrt`,
// objects that every thread's pairs share, whose counts then move between
// the cores at every pair. A thread that found the math module's own sqrt
// through the math module itself keeps both (own references, released with
// its thread state) with the version tags of the two namespaces, read
// under their locks together with the values; while both tags stand, the
// lookups would find the same, and run no code (exact strings only), so
// the pair takes the kept function. The binding is changed only by the
// outermost error function of its thread, between pairs, so that no pair
// uses a function that a change released.
struct ThreadSqrt {
  PyObject* globals = nullptr;  // compared only
  uint64_t globals_tag = 0;
  PyObject* math = nullptr;       // own reference
  PyObject* math_dict = nullptr;  // the math module's namespace (it holds it)
  uint64_t math_tag = 0;
  PyObject* sqrt = nullptr;  // own reference
  int depth = 0;             // error functions of this thread under way
  // Pairs that found the binding gone since it last held: binding anew
  // locks both namespaces, so where another thread keeps changing them it
  // is tried only at the 1st, 2nd, 4th, ... 1024th such pair, and then at
  // every 1024th.
  uint64_t misses = 0;
};

inline constexpr const char kThreadSqrtName[] = "lv_debug_engine.ThreadSqrt";

inline void release_thread_sqrt(PyObject* capsule) {
  auto* b = static_cast<ThreadSqrt*>(PyCapsule_GetPointer(capsule, kThreadSqrtName));
  if (b == nullptr) return;
  Ref sqrt(b->sqrt);
  Ref math(b->math);
  delete b;
}

// The calling thread's binding, made at its first use and kept in its
// thread state's dictionary (so that the thread's end releases it), with
// `holder` holding it until the caller is done; null, with nothing raised,
// where it cannot be had. Runs no code (exact string key, a capsule).
LVDE_COLD inline ThreadSqrt* thread_sqrt(Ref& holder) {
  PyObject* state = PyThreadState_GetDict();
  if (state == nullptr) return nullptr;
  PyObject* found = nullptr;
  if (PyDict_GetItemRef(state, strings.thread_sqrt, &found) < 0) {
    PyErr_Clear();
    return nullptr;
  }
  Ref capsule(found);
  if (!capsule) {
    auto* made = new (std::nothrow) ThreadSqrt();
    if (made == nullptr) return nullptr;
    capsule.reset(PyCapsule_New(made, kThreadSqrtName, release_thread_sqrt));
    if (!capsule) {
      delete made;
      PyErr_Clear();
      return nullptr;
    }
    if (PyDict_SetItem(state, strings.thread_sqrt, capsule.get()) < 0) {
      PyErr_Clear();
      return nullptr;
    }
  }
  auto* b = static_cast<ThreadSqrt*>(PyCapsule_GetPointer(capsule.get(), kThreadSqrtName));
  if (b == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  holder = std::move(capsule);
  return b;
}

// The kept math.sqrt where `b` still holds for `globals`: borrowed (the
// binding holds it until the outermost error function of the thread ends),
// or null. Runs no code.
LVDE_INLINE PyObject* thread_bound_sqrt(ThreadSqrt* b, PyObject* globals) {
  if (b == nullptr) return nullptr;
  if (b->sqrt == nullptr || b->globals != globals ||
      compat::dict_tag_unlocked(globals) != b->globals_tag ||
      compat::dict_tag_unlocked(b->math_dict) != b->math_tag) {
    ++b->misses;
    return nullptr;
  }
  b->misses = 0;
  return b->sqrt;
}

// Whether a pair that found the binding gone should bind anew.
inline bool worth_binding(uint64_t misses) {
  constexpr uint64_t kEvery = 1024;
  return misses < kEvery ? (misses & (misses - 1)) == 0 : misses % kEvery == 0;
}

// Binds `sqrt`, the math module's own, just resolved in `globals`, where
// both namespaces hold only exact strings, `math` in `globals` is the math
// module itself and its `sqrt` this one: checked, and the tags read, under
// each namespace's lock. Only by the outermost error function of the
// thread, between pairs. The binding it replaces is released after the new
// one is in place: that release may free the old module and run code of
// the caller's (a finaliser of something left in its namespace), which
// then finds a whole binding.
LVDE_COLD inline void thread_remember_sqrt(ThreadSqrt* b, PyObject* globals, PyObject* sqrt) {
  if (b == nullptr || b->depth != 1 || !worth_binding(b->misses) || !PyDict_CheckExact(globals)) {
    return;
  }
  Ref math;
  uint64_t globals_tag = 0;
  Py_BEGIN_CRITICAL_SECTION(globals);
  if (only_string_keys(globals)) {
    PyObject* found = PyDict_GetItemWithError(globals, strings.math);
    if (found != nullptr && PyModule_CheckExact(found) && PyCFunction_GET_SELF(sqrt) == found) {
      math = Ref::borrow(found);
      globals_tag = compat::dict_tag_unlocked(globals);
    }
  }
  Py_END_CRITICAL_SECTION();
  PyErr_Clear();
  if (!math) return;
  PyObject* math_dict = PyModule_GetDict(math.get());
  bool same = false;
  uint64_t math_tag = 0;
  if (math_dict != nullptr && PyDict_CheckExact(math_dict)) {
    Py_BEGIN_CRITICAL_SECTION(math_dict);
    if (only_string_keys(math_dict) && PyDict_GetItemWithError(math_dict, strings.sqrt) == sqrt) {
      same = true;
      math_tag = compat::dict_tag_unlocked(math_dict);
    }
    Py_END_CRITICAL_SECTION();
  }
  PyErr_Clear();
  if (!same) return;
  Ref old_sqrt(b->sqrt);
  Ref old_math(b->math);
  b->globals = globals;
  b->globals_tag = globals_tag;
  b->math = math.release();
  b->math_dict = math_dict;
  b->math_tag = math_tag;
  b->sqrt = Py_NewRef(sqrt);
}
#endif

}  // namespace fast
}  // namespace lvde
