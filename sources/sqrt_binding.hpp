// `math.sqrt`, resolved as the generic code resolves it, and bound.
//
// Resolving it runs a dictionary lookup in the module namespace and an
// attribute read of whatever `math` is; both run code of the caller's only
// through keys that are not exact strings or through a `math` that is not
// an exact module. Where neither is the case, `math` in the namespace and
// `sqrt` in math's namespace are bound (see the dictionary guards in
// compat_stamps.hpp) and read through the bindings while they hold.
#pragma once

#include <cstring>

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

}  // namespace fast
}  // namespace lvde
