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
// since they were last checked (the stamp of compat.hpp) and `__init__`
// found there the method object met then, so that the lookup is known to
// give that object without making it. object.__new__ is called itself (with
// no arguments: with the arguments it would only check that __init__ is
// overridden, which tp_init's value already says), so that the allocation,
// the instance's storage and the abstract-class check are the host's own.
// Anything else (another class, a subclass that inherited the slot, a
// metaclass, keywords, more arguments than the host's small stack holds, a
// changed class) takes the generic call.
#include "fast_new.hpp"

#include "compat.hpp"
#include "methods.hpp"

namespace lvde {
namespace {

// What install_fast_new() met; the references are kept for the life of the
// process, so that the pointers compared below always name those objects.
struct FastNew {
  PyTypeObject* cls = nullptr;
  PyObject* init = nullptr;    // the method object found as __init__
  initproc tp_init = nullptr;  // the class's tp_init: the host's __init__ lookup
  compat::TypeStamp stamp;     // the class as last checked
  bool checked = false;        // whether `stamp` is one that passed the check
  compat::TypeStamp refused;   // the class as last refused
  bool has_refused = false;
  PyObject* no_arguments = nullptr;  // ()
};

FastNew fast_new;

// Arguments the host's own slot call puts on its small stack, the instance
// included.
constexpr Py_ssize_t kSmallStack = 5;

// Whether the class is known to call object.__new__ and then the recorded
// __init__, which its lookup finds without running code. Checks the class
// anew when its stamp has changed. Runs no code; raises nothing.
bool class_as_recorded(PyTypeObject* type) {
  if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_init != fast_new.tp_init) return false;
  if (fast_new.checked && compat::type_unchanged(type, fast_new.stamp)) return true;
  if (fast_new.has_refused && compat::type_unchanged(type, fast_new.refused)) return false;
  fast_new.checked = false;
  compat::TypeStamp stamp;
  if (!compat::plain_namespaces_stamp(type, stamp)) return false;
  // Plain namespaces: the lookup compares exact strings only.
  const bool same = compat::class_attribute(type, strings.init_) == fast_new.init &&
                    compat::type_unchanged(type, stamp);
  if (same) {
    fast_new.stamp = stamp;
    fast_new.checked = true;
  } else {
    fast_new.refused = stamp;
    fast_new.has_refused = true;
  }
  return same;
}

// tp_init(self, args) with the arguments as a tuple: `self` when it
// succeeds, else null.
PyObject* init_through_slot(PyTypeObject* type, Ref& self, PyObject* const* args,
                            Py_ssize_t nargs) {
  Ref positional(PyTuple_New(nargs));
  if (!positional) return nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(positional.get(), i, args[i]);
  }
  if (type->tp_init(self.get(), positional.get(), nullptr) < 0) return nullptr;
  return self.release();
}

PyObject* fast_new_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(callable);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (type != fast_new.cls || Py_TYPE(callable) != &PyType_Type ||
      (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) || nargs >= kSmallStack ||
      !class_as_recorded(type)) {
    return compat::call_through_tp_call(callable, args, nargsf, kwnames);
  }
  PyThreadState* counted = compat::counting_thread_state();
  if (compat::enter_call(counted, compat::kCallRecursionWhere)) return nullptr;
  PyObject* result = nullptr;
  {
    Ref self(PyBaseObject_Type.tp_new(type, fast_new.no_arguments, nullptr));
    if (self && !class_as_recorded(type)) {
      // The allocation ran code (a collection's finalisers) that changed the
      // class: the rest is tp_init's own, as type.__call__ calls it.
      result = init_through_slot(type, self, args, nargs);
    } else if (self) {
      // The lookup's result is held through the call, as tp_init holds it:
      // the call may rebind __init__.
      Ref init = Ref::borrow(fast_new.init);
      PyObject* stack[kSmallStack];
      stack[0] = self.get();
      for (Py_ssize_t i = 0; i < nargs; ++i) stack[i + 1] = args[i];
      Ref done(call_positional(init.get(), counted, stack, nargs + 1));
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

int install_fast_new(PyObject* cls) {
  if (!kFastPaths || !PyType_Check(cls) || fast_new.cls != nullptr) return 0;
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
  compat::TypeStamp stamp;
  if (Py_TYPE(cls) != &PyType_Type || type->tp_new != PyBaseObject_Type.tp_new ||
      type->tp_init == nullptr || type->tp_init == PyBaseObject_Type.tp_init ||
      type->tp_vectorcall != nullptr || !compat::plain_namespaces_stamp(type, stamp)) {
    return 0;
  }
  if (fast_new.no_arguments == nullptr) {
    fast_new.no_arguments = PyTuple_New(0);
    if (fast_new.no_arguments == nullptr) return -1;
  }
  PyObject* init = compat::class_attribute(type, strings.init_);
  if (init == nullptr || !is_function(init) || !compat::type_unchanged(type, stamp)) {
    return 0;
  }
  fast_new.cls = reinterpret_cast<PyTypeObject*>(Ref::borrow(cls).release());
  fast_new.init = Ref::borrow(init).release();
  fast_new.tp_init = type->tp_init;
  fast_new.stamp = stamp;
  fast_new.checked = true;
  type->tp_vectorcall = fast_new_vectorcall;
  return 0;
}

}  // namespace lvde
