// The module's function type (`Function`, the Python type
// `lv_debug_engine.function`) and the descriptions it is built from: each
// method is described once, as data (a `FunctionDef` in its class's
// `kMethods` table: names, parameters, locals, first line, calling kind,
// body); its function object, introspection record (`FunctionRecord`),
// argument binding and traceback entries all follow from that description.
// Also the services every method body uses: traceback entries, module-level
// names and attribute access by the module's name strings.
#pragma once

#include <cassert>

#include "compat.hpp"
#include "host_ops.hpp"
#include "module_state.hpp"

namespace lvde {

// ---------------------------------------------------------------------------
// Descriptions.

enum class CallKind : unsigned char {
  kMultiParameter,  // every parameter by position or keyword
  kOneArgument,     // the instance alone, by position; no keywords
};

// The most parameters a method may have: keyword calls are bound into an
// array of this size.
inline constexpr int kMaxParameters = 4;

struct Function;
// A method body receives its function object and exactly the method's
// parameters, in order; it returns a new reference, or null with an
// exception set and its traceback entry added (see raise_at).
using Body = PyObject* (*)(const Function& method, PyObject* const* args);
// A method's quick part takes the same and runs no code (no lookup that can
// call back, no release that can free): it returns what the body would, or
// null, with nothing raised, where the body must answer. It is tried before
// the body without the body's recursion count, which a call that runs no
// code needs only where a Python function's call would be counted among C
// calls too: up to 3.11.
using QuickPart = PyObject* (*)(const Function& method, PyObject* const* args);

inline constexpr bool kQuickParts = kFastPaths && compat::kPythonCallsUncountedInC;

// The body, counted as a Python function's frame is (see the overload
// below, which this one calls with the thread state); kept out of line. A
// new reference, or null with an exception set.
[[nodiscard]] PyObject* run_counted(const Function& method, PyObject* const* args);

// What a call of a method with a quick part runs, its parameters bound: the
// quick part, built into it, then the counted body where the part declines.
template <QuickPart part>
PyObject* quick_entry(const Function& method, PyObject* const* args) {
  if (PyObject* result = part(method, args)) return result;
  return run_counted(method, args);
}

// How many parameters the method takes (below).
inline Py_ssize_t parameter_count(const Function& method);

// The vectorcall of the method's calling kind (see function.cpp).
PyObject* kind_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                          PyObject* kwnames);

// The vectorcall of a method with a quick part: a call that gives exactly
// the parameters, by position, runs quick_entry() at once, so that one that
// the quick part answers makes no call beyond this one; any other call is
// the calling kind's, which binds the parameters and then runs the same.
template <QuickPart part>
PyObject* quick_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
  const Function& method = *reinterpret_cast<const Function*>(callable);
  if (kwnames != nullptr || PyVectorcall_NARGS(nargsf) != parameter_count(method)) [[unlikely]] {
    return kind_vectorcall(callable, args, nargsf, kwnames);
  }
  return quick_entry<part>(method, args);
}

// A method's quick part as its description holds it: the entry run once the
// parameters are bound, and the vectorcall of its function objects.
struct Quick {
  QuickPart entry = nullptr;
  vectorcallfunc vectorcall = nullptr;
};

// The quick part `part` where quick parts are used, else none.
template <QuickPart part>
constexpr Quick quick_part() {
  if constexpr (kQuickParts) {
    return {.entry = &quick_entry<part>, .vectorcall = &quick_vectorcall<part>};
  } else {
    return {};
  }
}

// A list of names, given as an array of C strings.
struct Names {
  const char* const* items = nullptr;
  int size = 0;
  constexpr Names() = default;
  template <int N>
  constexpr Names(const char* const (&a)[N]) : items(a), size(N) {}
};

// The parameters of a method: the instance first, at most kMaxParameters.
struct Parameters : Names {
  template <int N>
  constexpr Parameters(const char* const (&a)[N]) : Names(a) {
    static_assert(N >= 1 && N <= kMaxParameters, "a method takes 1 to kMaxParameters parameters");
  }
};

// What is built from a description when the module is first initialised,
// once per process.
struct FunctionRecord {
  PyObject* code = nullptr;        // introspection record (__code__)
  PyObject* varnames = nullptr;    // parameters, then locals
  PyObject* plain_name = nullptr;  // __name__, interned
  PyObject* qualname = nullptr;    // __qualname__
  PyObject* tb_name = nullptr;     // traceback entries' function name
  // Code objects of this method's traceback entries, one per failing line.
  static constexpr int kLines = 8;
  int tb_lines[kLines] = {};
  PyObject* tb_codes[kLines] = {};
};

// One method, as its class's table describes it.
struct FunctionDef {
  const char* name;   // plain name; the qualified name is "<class>.<name>"
  Parameters params;  // parameters, the instance first
  Names locals = {};  // local names after the parameters
  int first_line;     // line of the `def` in the listing
  CallKind kind;
  Body body;
  Quick quick = {};                    // its quick_part(), if any
  mutable FunctionRecord record = {};  // filled by prepare_class()
};

// A class's methods, given as its table.
struct FunctionDefs {
  const FunctionDef* items;
  int size;
  template <int N>
  constexpr FunctionDefs(const FunctionDef (&a)[N]) : items(a), size(N) {}
};

// One class of the module, as the initialisation makes it.
struct ClassDef {
  const char* name;
  int line;  // line of the `class` statement in the listing
  FunctionDefs methods;
  const FunctionDef* begin() const { return methods.items; }
  const FunctionDef* end() const { return methods.items + methods.size; }
};

// ---------------------------------------------------------------------------
// The function type: what initialisation stores in a class namespace.

// A function object: one method of one class, bound to the module
// namespace.
struct Function {
  PyObject_HEAD
  vectorcallfunc vectorcall;  // the quick part's, else the calling kind's
  const FunctionDef* description;
  PyObject* globals;      // the module namespace
  PyObject* annotations;  // made at the first request
  PyObject* dict;         // attributes set by callers, as on functions
  PyObject* weaklist;
};

inline Py_ssize_t parameter_count(const Function& method) {
  return method.description->params.size;
}

// Builds the introspection records and name strings of every method of
// `cls`, once per process.
[[nodiscard]] Status prepare_class(const ClassDef& cls);

// Creates the function object of a prepared method for the module
// namespace `globals`: a new reference, or null with an exception set.
[[nodiscard]] PyObject* new_function(const FunctionDef& method, PyObject* globals);

// Runs the body as a Python function runs its frame: counted against the
// interpreter's recursion limit in the thread state `counted`
// (PyThreadState_GetUnchecked()), so that a cycle of calls that runs
// through C alone (a property whose getter is a method, say) ends in
// RecursionError instead of overflowing the stack.
[[nodiscard]] inline PyObject* run_counted(const Function& m, PyThreadState* counted,
                                           PyObject* const* args) {
  if (compat::enter_frame(counted) == Status::failed) return nullptr;
  PyObject* result = m.description->body(m, args);
  compat::leave_frame(counted);
  assert((result == nullptr) == (PyErr_Occurred() != nullptr));
  return result;
}

// Whether `o` is one of the module's function objects.
bool is_function(PyObject* o);

// method(*args) for a function object, as its vectorcall makes the call, by
// a caller that already holds the thread state the recursion is counted in:
// a new reference, or null with an exception set.
[[nodiscard]] inline PyObject* call_positional(PyObject* method, PyThreadState* counted,
                                               PyObject* const* args, Py_ssize_t nargs) {
  assert(is_function(method));
  const Function& m = *reinterpret_cast<Function*>(method);
  const FunctionDef& s = *m.description;
  if (s.kind != CallKind::kMultiParameter || nargs != s.params.size) {
    return m.vectorcall(method, args, static_cast<size_t>(nargs), nullptr);
  }
  return run_counted(m, counted, args);
}

// ---------------------------------------------------------------------------
// Services of method bodies.

// Adds a traceback entry named `function_name` at `line`, with `globals`, to
// the exception being raised. Should the entry itself fail to be made, the
// exception stays as it was.
void add_traceback(PyObject* globals, PyObject* function_name, int line);

// Adds the method's traceback entry at `line` and returns null, so that a
// body can write `return raise_at(m, kLineSomething)`. An exception is set.
[[nodiscard]] PyObject* raise_at(const Function& method, int line);

// Module-level name at call time: the method's module namespace, then the
// builtins' namespace, else NameError: a new reference, or null with an
// exception set.
[[nodiscard]] PyObject* lookup_global(const Function& method, PyObject* name);

// The same, in `globals`, a method's namespace as read from it once: a loop
// that looks names up many times need not read the function object again,
// whose reference count other threads change without the interpreter lock.
[[nodiscard]] PyObject* lookup_global_in(PyObject* globals, PyObject* name);

}  // namespace lvde
