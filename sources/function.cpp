// The module's function type, laid out as the host lays out its own: the
// introspection records and traceback entries made from a description,
// argument binding, the vectorcall of each calling kind, the member and
// getset tables, and the type object declared as data.
#include "function.hpp"

#include <frameobject.h>
#include <structmember.h>

#include <cassert>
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

[[nodiscard]] PyObject* new_code(int argcount, PyObject* varnames, PyObject* name,
                                 PyObject* qualname, int first_line) {
  Ref no_bytes(PyBytes_FromStringAndSize("", 0));
  if (!no_bytes) return nullptr;
  Ref no_items(PyTuple_New(0));
  if (!no_items) return nullptr;
  int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
  return compat::new_record_code(argcount, nlocals, kCodeFlags, no_bytes.get(), no_items.get(),
                                 varnames, strings.source_file, name, qualname, first_line);
}

[[nodiscard]] PyObject* new_traceback_code(PyObject* function_name, int line) {
  return compat::new_traceback_code(strings.source_file, function_name, line, kCodeFlags);
}

// The code object of a traceback entry of `rt` at `line`, kept for later
// failures at the same line: a new reference, or null with an exception set.
#if LVDE_FREE_THREADED
// Without the interpreter lock two threads may fail at once: the kept code
// objects of every record are filled under one lock (failures only).
PyMutex traceback_codes_lock = {};
struct TracebackCodesGuard {
  TracebackCodesGuard() { PyMutex_Lock(&traceback_codes_lock); }
  ~TracebackCodesGuard() { PyMutex_Unlock(&traceback_codes_lock); }
};
#endif

[[nodiscard]] PyObject* method_traceback_code(FunctionRecord& rt, int line) {
#if LVDE_FREE_THREADED
  TracebackCodesGuard guard;
#endif
  for (int i = 0; i < FunctionRecord::kLines; ++i) {
    if (rt.tb_codes[i] == nullptr) {
      PyObject* code = new_traceback_code(rt.tb_name, line);
      if (code == nullptr) return nullptr;
      rt.tb_lines[i] = line;
      rt.tb_codes[i] = code;
    }
    if (rt.tb_lines[i] == line) return Py_NewRef(rt.tb_codes[i]);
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

// Borrowed from the method's record, which lives as long as the process.
PyObject* parameter_name(const FunctionDef& s, Py_ssize_t i) {
  return PyTuple_GET_ITEM(s.record.varnames, i);
}

// Whether keyword `key` names the parameter `name`, by ==, as a key of a
// keyword dictionary is matched. Exact strings compare without running
// code; a str subclass's own __eq__ runs.
[[nodiscard]] Answer same_name(PyObject* key, PyObject* name) {
  if (key == name) return Answer::yes;
  if (PyUnicode_CheckExact(key)) {
    return PyUnicode_Compare(key, name) == 0 ? Answer::yes : Answer::no;
  }
  return answer_of(PyObject_RichCompareBool(key, name, Py_EQ));
}

// Whether a keyword names parameter `name`, and then which (`index`): the
// very string first, as names are normally interned, then by ==.
[[nodiscard]] Answer find_keyword(PyObject* kwnames, PyObject* name, Py_ssize_t& index) {
  const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t j = 0; j < n; ++j) {
    if (PyTuple_GET_ITEM(kwnames, j) == name) {
      index = j;
      return Answer::yes;
    }
  }
  for (Py_ssize_t j = 0; j < n; ++j) {
    const Answer same = same_name(PyTuple_GET_ITEM(kwnames, j), name);
    if (same == Answer::yes) index = j;
    if (same != Answer::no) return same;
  }
  return Answer::no;
}

// Whether `key` names one of the parameters from..to-1.
[[nodiscard]] Answer names_parameter(const FunctionDef& s, PyObject* key, Py_ssize_t from,
                                     Py_ssize_t to) {
  for (Py_ssize_t i = from; i < to; ++i) {
    const Answer same = same_name(key, parameter_name(s, i));
    if (same != Answer::no) return same;
  }
  return Answer::no;
}

// Binds `given` positional arguments and the keywords `kwnames` (whose
// values follow the positional ones) to the parameters, into `out`, which
// has room for kMaxParameters. The bound arguments are borrowed from
// `args`.
[[nodiscard]] Status bind_keywords(const FunctionDef& s, PyObject* const* args, Py_ssize_t given,
                                   PyObject* kwnames, PyObject** out) {
  const Py_ssize_t n = s.params.size;
  if (given > n) {
    count_error(s, given);
    return Status::failed;
  }
  for (Py_ssize_t i = 0; i < given; ++i) out[i] = args[i];
  PyObject* const* kwvalues = args + given;
  // Which keywords the parameters took.
  Py_ssize_t used[kMaxParameters];
  for (Py_ssize_t i = given; i < n; ++i) {
    Py_ssize_t j = -1;
    const Answer found = find_keyword(kwnames, parameter_name(s, i), j);
    if (found == Answer::failed) return Status::failed;
    if (found == Answer::no) {
      count_error(s, i);
      return Status::failed;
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
  if (all_used) return Status::ok;
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, j);
    Answer found = names_parameter(s, key, given, n);
    if (found == Answer::failed) return Status::failed;
    if (found == Answer::yes) continue;
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.name);
      return Status::failed;
    }
    found = names_parameter(s, key, 0, given);
    if (found == Answer::failed) return Status::failed;
    if (found == Answer::yes) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", s.name,
                   key);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.name, key);
    }
    return Status::failed;
  }
  return Status::ok;
}

}  // namespace

__attribute__((noinline)) PyObject* run_counted(const Function& m, PyObject* const* args) {
  return run_counted(m, PyThreadState_GetUnchecked(), args);
}

namespace {

// The quick part first, if any, then the counted body.
[[nodiscard]] PyObject* run_body(const Function& m, PyObject* const* args) {
  const QuickPart quick = m.description->quick.entry;
  if (kQuickParts && quick != nullptr) return quick(m, args);
  return run_counted(m, args);
}

// One vectorcall per calling kind, chosen when the function object is made.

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
  if (bind_keywords(s, args, given, kwnames, bound) == Status::failed) {
    return raise_at(m, s.first_line);
  }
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

// The vectorcall of each calling kind.
vectorcallfunc vectorcall_of(CallKind kind) {
  return kind == CallKind::kOneArgument ? one_argument_vectorcall : multi_parameter_vectorcall;
}

}  // namespace

PyObject* kind_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames) {
  const CallKind kind = reinterpret_cast<Function*>(callable)->description->kind;
  return vectorcall_of(kind)(callable, args, nargsf, kwnames);
}

namespace {

// ---------------------------------------------------------------------------
// The type: members, getset, methods, slots.

Function* as_function(PyObject* o) { return reinterpret_cast<Function*>(o); }
// Borrowed: the records live as long as the process.
const FunctionRecord& record_of(PyObject* self) { return as_function(self)->description->record; }

PyMemberDef func_members[] = {
    {.name = "__globals__",
     .type = T_OBJECT,
     .offset = offsetof(Function, globals),
     .flags = READONLY,
     .doc = nullptr},
    {.name = nullptr, .type = 0, .offset = 0, .flags = 0, .doc = nullptr},
};

PyObject* func_get_name(PyObject* self, void*) { return Py_NewRef(record_of(self).plain_name); }
PyObject* func_get_qualname(PyObject* self, void*) { return Py_NewRef(record_of(self).qualname); }
PyObject* func_get_module(PyObject*, void*) { return Py_NewRef(strings.module_name); }
PyObject* func_get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* func_get_code(PyObject* self, void*) { return Py_NewRef(record_of(self).code); }
PyObject* func_get_annotations(PyObject* self, void*) {
  Function* m = as_function(self);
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
  return Py_NewRef(m->annotations);
}

// A getter alone, as most of the function type's attributes are.
constexpr PyGetSetDef read_only(const char* name, getter get) {
  return {.name = name, .get = get, .set = nullptr, .doc = nullptr, .closure = nullptr};
}

PyGetSetDef func_getset[] = {
    read_only("__name__", func_get_name),
    read_only("__qualname__", func_get_qualname),
    read_only("__module__", func_get_module),
    read_only("__doc__", func_get_none),
    read_only("__code__", func_get_code),
    read_only("__defaults__", func_get_none),
    read_only("__kwdefaults__", func_get_none),
    read_only("__annotations__", func_get_annotations),
    {.name = "__dict__",
     .get = PyObject_GenericGetDict,
     .set = PyObject_GenericSetDict,
     .doc = nullptr,
     .closure = nullptr},
    {.name = nullptr, .get = nullptr, .set = nullptr, .doc = nullptr, .closure = nullptr},
};

// Pickled by reference, like a function: the qualified name in its module.
PyObject* func_reduce(PyObject* self, PyObject*) { return func_get_qualname(self, nullptr); }

PyMethodDef func_methods[] = {
    {.ml_name = "__reduce__", .ml_meth = func_reduce, .ml_flags = METH_NOARGS, .ml_doc = nullptr},
    {.ml_name = nullptr, .ml_meth = nullptr, .ml_flags = 0, .ml_doc = nullptr},
};

PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* func_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", record_of(self).qualname, self);
}

int func_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_function(self)->globals);
  Py_VISIT(as_function(self)->annotations);
  Py_VISIT(as_function(self)->dict);
  return 0;
}

// The namespace is kept: every cycle through it is broken when the
// namespace itself is cleared, and a function stays callable until freed.
int func_clear(PyObject* self) {
  Py_CLEAR(as_function(self)->annotations);
  Py_CLEAR(as_function(self)->dict);
  return 0;
}

void func_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  if (as_function(self)->weaklist != nullptr) PyObject_ClearWeakRefs(self);
  func_clear(self);
  Py_CLEAR(as_function(self)->globals);
  PyObject_GC_Del(self);
}

// The slots not named are empty, as in the host's own type objects.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The head is PyVarObject_HEAD_INIT(nullptr, 0) written out, with the comma
// that the macro brings outside the braces, where the layout sees it.
PyTypeObject function_type = {
    .ob_base = {PyObject_HEAD_INIT(nullptr) 0},
    .tp_name = "lv_debug_engine.function",
    .tp_basicsize = sizeof(Function),
    .tp_dealloc = func_dealloc,
    .tp_vectorcall_offset = offsetof(Function, vectorcall),
    .tp_repr = func_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = func_traverse,
    .tp_clear = func_clear,
    .tp_weaklistoffset = offsetof(Function, weaklist),
    .tp_methods = func_methods,
    .tp_members = func_members,
    .tp_getset = func_getset,
    .tp_descr_get = func_descr_get,
    .tp_dictoffset = offsetof(Function, dict),
};
#pragma GCC diagnostic pop

// Builds the description's introspection record and name strings, once.
[[nodiscard]] Status prepare_method(const ClassDef& cls, const FunctionDef& s) {
  FunctionRecord& rt = s.record;
  if (rt.code != nullptr) return Status::ok;
  Ref plain(PyUnicode_InternFromString(s.name));
  Ref qualname(PyUnicode_FromFormat("%s.%s", cls.name, s.name));
  Ref tb_name(PyUnicode_FromFormat("%s.%s.%s", kModuleName, cls.name, s.name));
  Ref varnames(PyTuple_New(s.params.size + s.locals.size));
  if (!plain || !qualname || !tb_name || !varnames) return Status::failed;
  Py_ssize_t k = 0;
  for (const Names* names : {static_cast<const Names*>(&s.params), &s.locals}) {
    for (int i = 0; i < names->size; ++i) {
      PyObject* v = PyUnicode_InternFromString(names->items[i]);
      if (v == nullptr) return Status::failed;
      PyTuple_SET_ITEM(varnames.get(), k++, v);
    }
  }
  Ref code(new_code(s.params.size, varnames.get(), plain.get(), qualname.get(), s.first_line));
  if (!code) return Status::failed;
  rt.plain_name = plain.release();
  rt.qualname = qualname.release();
  rt.tb_name = tb_name.release();
  rt.varnames = varnames.release();
  rt.code = code.release();
  return Status::ok;
}

}  // namespace

// ---------------------------------------------------------------------------

Status prepare_class(const ClassDef& cls) {
  if (!(function_type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&function_type) < 0) {
    return Status::failed;
  }
  for (const FunctionDef& method : cls) {
    if (prepare_method(cls, method) == Status::failed) return Status::failed;
  }
  return Status::ok;
}

PyObject* new_function(const FunctionDef& s, PyObject* globals) {
  assert(s.record.code != nullptr);  // prepared by prepare_class()
  Function* m = PyObject_GC_New(Function, &function_type);
  if (m == nullptr) return nullptr;
  m->vectorcall = s.quick.vectorcall != nullptr ? s.quick.vectorcall : vectorcall_of(s.kind);
  m->description = &s;
  m->globals = Py_NewRef(globals);
  m->annotations = nullptr;
  m->dict = nullptr;
  m->weaklist = nullptr;
  PyObject_GC_Track(m);
  return reinterpret_cast<PyObject*>(m);
}

bool is_function(PyObject* o) { return Py_TYPE(o) == &function_type; }

void add_traceback(PyObject* globals, PyObject* function_name, int line) {
  Ref code(new_traceback_code(function_name, line));
  push_traceback(globals, code.get(), line);
}

PyObject* raise_at(const Function& method, int line) {
  assert(PyErr_Occurred() != nullptr);
  Ref code(method_traceback_code(method.description->record, line));
  push_traceback(method.globals, code.get(), line);
  return nullptr;
}

PyObject* lookup_global(const Function& method, PyObject* name) {
  return lookup_global_in(method.globals, name);
}

PyObject* lookup_global_in(PyObject* globals, PyObject* name) {
  assert(PyDict_Check(globals) && recorded.builtins != nullptr);
  PyObject* value = nullptr;
  if (PyDict_GetItemRef(globals, name, &value) != 0) return value;
  // The builtins' own namespace, as a Python function reads it: no module
  // attribute hook takes part.
  if (PyDict_GetItemRef(PyModule_GetDict(recorded.builtins), name, &value) == 0) {
    compat::raise_name_error(name);
  }
  return value;
}

}  // namespace lvde
