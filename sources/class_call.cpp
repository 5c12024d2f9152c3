// The call of the Position class without the argument tuple.
//
// Calling a class goes, when the class has no vectorcall of its own, through
// type.__call__ (type_call) with a tuple of the arguments: tp_new, which for
// a class without __new__ is object.__new__, then, when the result is an
// instance of the class, tp_init, which for a class with __init__ in its
// namespace looks `__init__` up along the method resolution order and calls
// what it finds with the instance in front; a result other than None is an
// error. All of it is counted against the recursion limit, " while calling a
// Python object".
//
// The class's own vectorcall below does exactly that for the one class it
// was given, as long as the class is as it was: its namespaces unchanged
// since they were last checked (the stamp of compat_stamps.hpp) and `__init__`
// found there the function object met then, so that the lookup is known to
// give that object without making it. object.__new__ is called with no
// arguments (with the arguments it would only check that __init__ is
// overridden, which tp_init's value already says), or, from 3.13 on, the
// class's allocation that is all it does for a class that is not abstract,
// so that the allocation and the instance's storage are the host's own.
// Anything else (another class, a subclass that inherited the slot, a
// metaclass, an abstract class, keywords, more arguments than the host's
// small stack holds, a changed class) takes the generic call.
#include "class_call.hpp"

#include "compat.hpp"
#include "function.hpp"

namespace lvde {
namespace {

// What install_class_call() met; the references are kept for the life of
// the process, so that the pointers compared below always name those
// objects. A borrowed cache otherwise: the class is trusted as recorded only
// while its stamp holds.
struct ClassCall {
  PyTypeObject* cls = nullptr;
  PyObject* init = nullptr;    // the function object found as __init__
  initproc tp_init = nullptr;  // the class's tp_init: the host's __init__ lookup
  compat::TypeStamp stamp;     // the class as last checked
  bool checked = false;        // whether `stamp` is one that passed the check
  compat::TypeStamp refused;   // the class as last refused
  bool has_refused = false;
  PyObject* no_arguments = nullptr;  // ()
};

ClassCall call_record;

// Arguments the host's own slot call puts on its small stack, the instance
// included: _PY_FASTCALL_SMALL_STACK, 5 in every supported release
// (Include/cpython/abstract.h up to 3.12, Include/internal/pycore_call.h
// from 3.13), the array of _PyObject_Call_Prepend() in Objects/call.c, by
// which slot_tp_init() calls __init__ with the instance in front. With more
// arguments the host allocates the array, which can fail for want of
// memory: those calls are left to the host's own.
constexpr Py_ssize_t kSmallStack = 5;

// class_as_recorded() below for a class whose stamp has changed since it
// was last checked: out of line, so that the usual call keeps no registers
// for it.
[[gnu::noinline, gnu::cold]] bool class_checked_anew(PyTypeObject* type) {
  if (call_record.has_refused && compat::type_unchanged(type, call_record.refused)) return false;
  call_record.checked = false;
  compat::TypeStamp stamp;
  if (!compat::plain_namespaces_stamp(type, stamp)) return false;
  // Plain namespaces: the lookup compares exact strings only.
  const bool same = compat::class_attribute(type, strings.init_) == call_record.init &&
                    compat::type_unchanged(type, stamp);
  if (same) {
    call_record.stamp = stamp;
    call_record.checked = true;
  } else {
    call_record.refused = stamp;
    call_record.has_refused = true;
  }
  return same;
}

// Whether the class is known to call object.__new__ and then the recorded
// __init__, which its lookup finds without running code, and is not
// abstract. Checks the class anew when its stamp has changed. Runs no code;
// raises nothing.
inline bool class_as_recorded(PyTypeObject* type) {
  if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_init != call_record.tp_init ||
      PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT)) {
    return false;
  }
  if (call_record.checked && compat::type_unchanged(type, call_record.stamp)) return true;
  return class_checked_anew(type);
}

// tp_init(self, args) with the arguments as a tuple: `self` when it
// succeeds, else null with an exception set.
[[nodiscard]] PyObject* init_through_slot(PyTypeObject* type, Ref& self, PyObject* const* args,
                                          Py_ssize_t nargs) {
  Ref positional(PyTuple_New(nargs));
  if (!positional) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
  if (type->tp_init(self.get(), positional.get(), nullptr) < 0) return nullptr;
  return self.release();
}

PyObject* class_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(callable);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (type != call_record.cls || Py_TYPE(callable) != &PyType_Type ||
      (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) || nargs >= kSmallStack ||
      !class_as_recorded(type)) {
    return compat::call_through_tp_call(callable, args, nargsf, kwnames);
  }
  PyThreadState* counted = PyThreadState_GetUnchecked();
  if (compat::enter_call(counted, compat::kCallRecursionWhere) == Status::failed) return nullptr;
  PyObject* result = nullptr;
  {
    Ref self(compat::new_instance(type, call_record.no_arguments));
    if (self && compat::kAllocationMayRunCode && !class_as_recorded(type)) {
      // The allocation ran code (a collection's finalisers) that changed the
      // class: the rest is tp_init's own, as type.__call__ calls it.
      result = init_through_slot(type, self, args, nargs);
    } else if (self) {
      // The instance goes in front of the arguments: in the caller's own
      // slot before them where the caller offers it (restored after), else
      // in a copy. The function object met as __init__ stays alive through
      // the call, whatever the call rebinds: the record holds it.
      PyObject* stack[kSmallStack];
      PyObject** with_self = stack;
      if ((nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) != 0) {
        with_self = const_cast<PyObject**>(args) - 1;
      } else {
        for (Py_ssize_t i = 0; i < nargs; ++i) stack[i + 1] = args[i];
      }
      PyObject* const in_front = with_self[0];
      with_self[0] = self.get();
      Ref done(call_positional(call_record.init, counted, with_self, nargs + 1));
      with_self[0] = in_front;
      if (done) {
        if (done.get() == Py_None) {
          result = self.release();
        } else {
          PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                       Py_TYPE(done.get())->tp_name);
        }
      }
    }
  }
  compat::leave_call(counted);
  return result;
}

}  // namespace

Status install_class_call(PyObject* cls) {
  if (!kFastPaths || !PyType_Check(cls) || call_record.cls != nullptr) return Status::ok;
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
  compat::TypeStamp stamp;
  if (Py_TYPE(cls) != &PyType_Type || type->tp_new != PyBaseObject_Type.tp_new ||
      type->tp_init == nullptr || type->tp_init == PyBaseObject_Type.tp_init ||
      type->tp_vectorcall != nullptr || !compat::plain_namespaces_stamp(type, stamp)) {
    return Status::ok;
  }
  if (call_record.no_arguments == nullptr) {
    call_record.no_arguments = PyTuple_New(0);
    if (call_record.no_arguments == nullptr) return Status::failed;
  }
  PyObject* init = compat::class_attribute(type, strings.init_);
  if (init == nullptr || !is_function(init) || !compat::type_unchanged(type, stamp)) {
    return Status::ok;
  }
  call_record.cls = reinterpret_cast<PyTypeObject*>(Py_NewRef(cls));
  call_record.init = Py_NewRef(init);
  call_record.tp_init = type->tp_init;
  call_record.stamp = stamp;
  call_record.checked = true;
  type->tp_vectorcall = class_vectorcall;
  return Status::ok;
}

}  // namespace lvde
