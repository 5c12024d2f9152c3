// The module's function type, laid out as the host lays out its own: the
// introspection records and traceback entries made from a description,
// argument binding, the vectorcall of each calling kind, the member and
// getset tables, and the type object declared as data.
#include "methods.hpp"

#include <frameobject.h>
#include <structmember.h>

#include <cstddef>
#include <initializer_list>

#include "compat.hpp"

namespace lvde {
namespace {

// ---------------------------------------------------------------------------
// Introspection records and traceback entries.

// Introspection records and traceback code objects are flagged as having
// optimised locals and a new locals dictionary.
constexpr int kCodeFlags = CO_OPTIMIZED | CO_NEWLOCALS;

PyObject* new_code(int argcount, PyObject* varnames, PyObject* name, PyObject* qualname,
                   int first_line) {
  Ref no_bytes(PyBytes_FromStringAndSize("", 0));
  if (!no_bytes) return nullptr;
  Ref no_items(PyTuple_New(0));
  if (!no_items) return nullptr;
  int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
  return compat::new_record_code(argcount, nlocals, kCodeFlags, no_bytes.get(), no_items.get(),
                                 varnames, strings.source_file, name, qualname, first_line);
}

PyObject* new_traceback_code(PyObject* function_name, int line) {
  return compat::new_traceback_code(strings.source_file, function_name, line, kCodeFlags);
}

// The code object of a traceback entry of `rt` at `line`, kept for later
// failures at the same line.
PyObject* method_traceback_code(FunctionRecord& rt, int line) {
  for (int i = 0; i < FunctionRecord::kLines; ++i) {
    if (rt.tb_codes[i] == nullptr) {
      PyObject* code = new_traceback_code(rt.tb_name, line);
      if (code == nullptr) return nullptr;
      rt.tb_lines[i] = line;
      rt.tb_codes[i] = code;
    }
    if (rt.tb_lines[i] == line) {
      Py_INCREF(rt.tb_codes[i]);
      return rt.tb_codes[i];
    }
  }
  return new_traceback_code(rt.tb_name, line);
}

void push_traceback(PyObject* globals, PyObject* code, int line) {
  if (!PyErr_Occurred()) return;
  compat::SavedError raised = compat::fetch_error();
  PyFrameObject* frame = nullptr;
  if (code != nullptr && globals != nullptr && PyDict_Check(globals)) {
    frame =
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr);
  }
  // Whatever went wrong while making the entry gives way to the exception
  // that is being reported.
  PyErr_Clear();
  compat::restore_error(raised);
  if (frame == nullptr) return;
  compat::set_frame_line(frame, line);
  PyTraceBack_Here(frame);
  Py_DECREF(frame);
}

// ---------------------------------------------------------------------------
// Argument binding.

PyObject* count_error(const FunctionDef& s, Py_ssize_t given) {
  return PyErr_Format(PyExc_TypeError,
                      "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", s.name,
                      "exactly", static_cast<Py_ssize_t>(s.params.size), "s", given);
}

PyObject* parameter_name(const FunctionDef& s, Py_ssize_t i) {
  return PyTuple_GET_ITEM(s.record.varnames, i);
}

// Whether keyword `key` names the parameter `name`, by ==, as a key of a
// keyword dictionary is matched: 1, 0, or -1 with an exception set. Exact
// strings compare without running code; a str subclass's own __eq__ runs.
int same_name(PyObject* key, PyObject* name) {
  if (key == name) return 1;
  if (PyUnicode_CheckExact(key)) return PyUnicode_Compare(key, name) == 0;
  return PyObject_RichCompareBool(key, name, Py_EQ);
}

// Index of the keyword naming parameter `name`: the very string first, as
// names are normally interned, then by ==. -1 when none does, -2 with an
// exception set.
Py_ssize_t find_keyword(PyObject* kwnames, PyObject* name) {
  const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t j = 0; j < n; ++j) {
    if (PyTuple_GET_ITEM(kwnames, j) == name) return j;
  }
  for (Py_ssize_t j = 0; j < n; ++j) {
    const int same = same_name(PyTuple_GET_ITEM(kwnames, j), name);
    if (same != 0) return same > 0 ? j : -2;
  }
  return -1;
}

// Whether `key` names one of the parameters from..to-1: 1, 0, or -1 with an
// exception set.
int names_parameter(const FunctionDef& s, PyObject* key, Py_ssize_t from, Py_ssize_t to) {
  for (Py_ssize_t i = from; i < to; ++i) {
    const int same = same_name(key, parameter_name(s, i));
    if (same != 0) return same;
  }
  return 0;
}

// Binds `given` positional arguments and the keywords `kwnames` (whose
// values follow the positional ones) to the parameters, into `out`, which
// has room for kMaxParameters.
int bind_keywords(const FunctionDef& s, PyObject* const* args, Py_ssize_t given, PyObject* kwnames,
                  PyObject** out) {
  const Py_ssize_t n = s.params.size;
  if (given > n) {
    count_error(s, given);
    return -1;
  }
  for (Py_ssize_t i = 0; i < given; ++i) out[i] = args[i];
  PyObject* const* kwvalues = args + given;
  // Which keywords the parameters took.
  Py_ssize_t used[kMaxParameters];
  for (Py_ssize_t i = given; i < n; ++i) {
    const Py_ssize_t j = find_keyword(kwnames, parameter_name(s, i));
    if (j == -2) return -1;
    if (j < 0) {
      count_error(s, i);
      return -1;
    }
    used[i - given] = j;
    out[i] = kwvalues[j];
  }
  const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  bool all_used = true;
  for (Py_ssize_t j = 0; j < nkw && all_used; ++j) {
    all_used = false;
    for (Py_ssize_t k = 0; k < n - given; ++k) all_used = all_used || used[k] == j;
  }
  if (all_used) return 0;
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, j);
    int found = names_parameter(s, key, given, n);
    if (found < 0) return -1;
    if (found > 0) continue;
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.name);
      return -1;
    }
    found = names_parameter(s, key, 0, given);
    if (found < 0) return -1;
    if (found > 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", s.name,
                   key);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.name, key);
    }
    return -1;
  }
  return 0;
}

// Runs the body as a Python function runs its frame: counted against the
// interpreter's recursion limit, so that a cycle of calls that runs through
// C alone (a property whose getter is a method, say) ends in RecursionError
// instead of overflowing the stack.
PyObject* run_body(const Function& m, PyThreadState* counted, PyObject* const* args) {
  if (compat::enter_frame(counted)) return nullptr;
  PyObject* result = m.description->body(m, args);
  compat::leave_frame(counted);
  return result;
}

}  // namespace

__attribute__((noinline)) PyObject* run_counted(const Function& m, PyObject* const* args) {
  return run_body(m, compat::counting_thread_state(), args);
}

namespace {

// The quick part first, if any, then the counted body.
PyObject* run_body(const Function& m, PyObject* const* args) {
  if (kQuickParts && m.description->quick != nullptr) return m.description->quick(m, args);
  return run_counted(m, args);
}

// One vectorcall per calling kind, chosen when the method object is made.

// The instance alone, by position.
PyObject* one_argument_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames) {
  const Function& m = *reinterpret_cast<Function*>(callable);
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
    return PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments",
                        m.description->name);
  }
  const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
  if (given != 1) {
    return PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)",
                        m.description->name, given);
  }
  return run_body(m, args);
}

// A call with keywords, or with the wrong number of arguments: kept out of
// line, so that the usual call needs no room for the binding.
__attribute__((noinline)) PyObject* bound_call(const Function& m, PyObject* const* args,
                                               Py_ssize_t given, PyObject* kwnames) {
  const FunctionDef& s = *m.description;
  if (kwnames == nullptr) {
    count_error(s, given);
    return raise_at(m, s.first_line);
  }
  PyObject* bound[kMaxParameters];
  if (bind_keywords(s, args, given, kwnames, bound) < 0) return raise_at(m, s.first_line);
  return run_body(m, bound);
}

// Every parameter by position or keyword.
PyObject* multi_parameter_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) {
  const Function& m = *reinterpret_cast<Function*>(callable);
  const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
  if (kwnames == nullptr && given == m.description->params.size) return run_body(m, args);
  return bound_call(m, args, given, kwnames);
}

}  // namespace

PyObject* call_positional(PyObject* method, PyThreadState* counted, PyObject* const* args,
                          Py_ssize_t nargs) {
  const Function& m = *reinterpret_cast<Function*>(method);
  const FunctionDef& s = *m.description;
  if (m.vectorcall != multi_parameter_vectorcall || nargs != s.params.size) {
    return m.vectorcall(method, args, static_cast<size_t>(nargs), nullptr);
  }
  return run_body(m, counted, args);
}

namespace {

// ---------------------------------------------------------------------------
// The type: members, getset, methods, slots.

Function* as_method(PyObject* o) { return reinterpret_cast<Function*>(o); }
const FunctionRecord& record_of(PyObject* self) { return as_method(self)->description->record; }

PyMemberDef method_members[] = {
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject* get_name(PyObject* self, void*) {
  return Ref::borrow(record_of(self).plain_name).release();
}
PyObject* get_qualname(PyObject* self, void*) {
  return Ref::borrow(record_of(self).qualname).release();
}
PyObject* get_module(PyObject*, void*) { return Ref::borrow(strings.module_name).release(); }
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_code(PyObject* self, void*) { return Ref::borrow(record_of(self).code).release(); }
PyObject* get_annotations(PyObject* self, void*) {
  Function* m = as_method(self);
  if (m->annotations == nullptr) {
    // Making the dictionary may run the collector and, through it, code
    // that asks for the annotations too: the first one stored is kept.
    PyObject* made = PyDict_New();
    if (made == nullptr) return nullptr;
    if (m->annotations == nullptr) {
      m->annotations = made;
    } else {
      Py_DECREF(made);
    }
  }
  return Ref::borrow(m->annotations).release();
}

PyGetSetDef method_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled by reference, like a function: the qualified name in its module.
PyObject* method_reduce(PyObject* self, PyObject*) { return get_qualname(self, nullptr); }

PyMethodDef method_methods[] = {
    {"__reduce__", method_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Ref::borrow(self).release();
  return PyMethod_New(self, obj);
}

PyObject* method_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", record_of(self).qualname, self);
}

int method_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_method(self)->globals);
  Py_VISIT(as_method(self)->annotations);
  Py_VISIT(as_method(self)->dict);
  return 0;
}

// The namespace is kept: every cycle through it is broken when the
// namespace itself is cleared, and a method stays callable until freed.
int method_clear(PyObject* self) {
  Py_CLEAR(as_method(self)->annotations);
  Py_CLEAR(as_method(self)->dict);
  return 0;
}

void method_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  if (as_method(self)->weaklist != nullptr) PyObject_ClearWeakRefs(self);
  method_clear(self);
  Py_CLEAR(as_method(self)->globals);
  PyObject_GC_Del(self);
}

// The slots not named are empty, as in the host's own type objects.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Laid out by hand: the head's macro brings its own comma.
// clang-format off
PyTypeObject method_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "lv_debug_engine.function",
    .tp_basicsize = sizeof(Function),
    .tp_dealloc = method_dealloc,
    .tp_vectorcall_offset = offsetof(Function, vectorcall),
    .tp_repr = method_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = method_traverse,
    .tp_clear = method_clear,
    .tp_weaklistoffset = offsetof(Function, weaklist),
    .tp_methods = method_methods,
    .tp_members = method_members,
    .tp_getset = method_getset,
    .tp_descr_get = method_descr_get,
    .tp_dictoffset = offsetof(Function, dict),
};
// clang-format on
#pragma GCC diagnostic pop

// Builds the description's introspection record and name strings, once.
int prepare_method(const ClassDef& cls, const FunctionDef& s) {
  FunctionRecord& rt = s.record;
  if (rt.code != nullptr) return 0;
  Ref plain(PyUnicode_InternFromString(s.name));
  Ref qualname(PyUnicode_FromFormat("%s.%s", cls.name, s.name));
  Ref tb_name(PyUnicode_FromFormat("%s.%s.%s", kModuleName, cls.name, s.name));
  Ref varnames(PyTuple_New(s.params.size + s.locals.size));
  if (!plain || !qualname || !tb_name || !varnames) return -1;
  Py_ssize_t k = 0;
  for (const Names* names : {static_cast<const Names*>(&s.params), &s.locals}) {
    for (int i = 0; i < names->size; ++i) {
      PyObject* v = PyUnicode_InternFromString(names->items[i]);
      if (v == nullptr) return -1;
      PyTuple_SET_ITEM(varnames.get(), k++, v);
    }
  }
  Ref code(new_code(s.params.size, varnames.get(), plain.get(), qualname.get(), s.first_line));
  if (!code) return -1;
  rt.plain_name = plain.release();
  rt.qualname = qualname.release();
  rt.tb_name = tb_name.release();
  rt.varnames = varnames.release();
  rt.code = code.release();
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------

int prepare_class(const ClassDef& cls) {
  if (!(method_type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&method_type) < 0) return -1;
  for (const FunctionDef& method : cls) {
    if (prepare_method(cls, method) < 0) return -1;
  }
  return 0;
}

PyObject* new_function(const FunctionDef& s, PyObject* globals) {
  Function* m = PyObject_GC_New(Function, &method_type);
  if (m == nullptr) return nullptr;
  m->vectorcall = s.kind == CallKind::kOneArgument ? one_argument_vectorcall
                                                   : multi_parameter_vectorcall;
  m->description = &s;
  Py_INCREF(globals);
  m->globals = globals;
  m->annotations = nullptr;
  m->dict = nullptr;
  m->weaklist = nullptr;
  PyObject_GC_Track(m);
  return reinterpret_cast<PyObject*>(m);
}

bool is_function(PyObject* o) { return Py_TYPE(o) == &method_type; }

void add_traceback(PyObject* globals, PyObject* function_name, int line) {
  Ref code(new_traceback_code(function_name, line));
  push_traceback(globals, code.get(), line);
}

PyObject* raise_at(const Function& method, int line) {
  Ref code(method_traceback_code(method.description->record, line));
  push_traceback(method.globals, code.get(), line);
  return nullptr;
}

PyObject* lookup_global(const Function& method, PyObject* name) {
  PyObject* value = PyDict_GetItemWithError(method.globals, name);
  if (value != nullptr) return Ref::borrow(value).release();
  if (PyErr_Occurred()) return nullptr;
  // The builtins' own namespace, as a Python function reads it: no module
  // attribute hook takes part.
  value = PyDict_GetItemWithError(PyModule_GetDict(recorded.builtins), name);
  if (value != nullptr) return Ref::borrow(value).release();
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return nullptr;
}

}  // namespace lvde
