// Machinery shared by every method of the module: the process-wide records,
// the method descriptions, the method object type, argument binding,
// traceback entries and the lookup of module-level names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ref.hpp"

namespace lvde {

inline constexpr const char kModuleName[] = "lv_debug_engine";

// Every attribute name, parameter name, keyword and literal text the module
// uses, created once at initialisation. The first list is interned.
#define LVDE_IDENTIFIERS(X)                                              \
  X(x, "x") X(y, "y") X(z, "z") X(self, "self")                          \
  X(nb_anchors, "nb_anchors") X(anchor_positions, "anchor_positions")    \
  X(measurements, "measurements") X(initial_position, "initial_position") \
  X(locations, "locations") X(distances, "distances") X(mse, "mse")      \
  X(idx, "idx") X(location, "location") X(distance, "distance")          \
  X(distance_calculated, "distance_calculated") X(result, "result")      \
  X(pos, "pos") X(sse, "sse") X(optimize_, "_optimize") X(mse_, "_mse")  \
  X(fun, "fun") X(args, "args") X(method, "method")                      \
  X(options, "options") X(ftol, "ftol") X(maxiter, "maxiter")            \
  X(format, "format") X(math, "math") X(sqrt, "sqrt")                    \
  X(minimize, "minimize") X(np, "np") X(numpy, "numpy")                  \
  X(scipy_optimize, "scipy.optimize") X(Position, "Position")            \
  X(DebugPostionEngine, "DebugPostionEngine") X(test_, "__test__")       \
  X(builtins_, "__builtins__") X(module_, "__module__")                  \
  X(qualname_, "__qualname__") X(enumerate, "enumerate") X(zip, "zip")   \
  X(name, "name") X(loader, "loader") X(origin, "origin")                \
  X(parent, "parent")                                                    \
  X(submodule_search_locations, "submodule_search_locations")            \
  X(loader_, "__loader__") X(file_, "__file__")                          \
  X(package_, "__package__") X(path_, "__path__")                        \
  X(module_name, "lv_debug_engine")
#define LVDE_TEXTS(X)                                                    \
  X(repr_template, "({}, {}, {})") X(lbfgsb, "L-BFGS-B")                 \
  X(source_file, "sources/lv_debug_engine.py")                           \
  X(init_name, "init lv_debug_engine")

struct Strings {
#define LVDE_FIELD(field, text) PyObject* field = nullptr;
  LVDE_IDENTIFIERS(LVDE_FIELD)
  LVDE_TEXTS(LVDE_FIELD)
#undef LVDE_FIELD
};

// The shared numbers, created in this order.
struct Constants {
  PyObject* float_0_0 = nullptr;
  PyObject* float_0_1 = nullptr;
  PyObject* int_0 = nullptr;
  PyObject* int_2 = nullptr;
  PyObject* int_10 = nullptr;
};

// Process-wide records. Written only while the module is created and
// initialised; read under the interpreter lock afterwards.
struct State {
  PyObject* module = nullptr;     // recorded module (own reference)
  PyObject* ns = nullptr;         // its namespace (own reference)
  PyObject* builtins = nullptr;   // the host's builtins module
  PyObject* enumerate = nullptr;  // cached built-ins
  PyObject* zip = nullptr;
  int64_t interpreter = -1;       // first interpreter that created the module
  // Shortcuts that give the same outcome as the generic code, taken only
  // where that is certain. LVDE_NO_FAST_PATHS=1 in the environment at
  // initialisation turns them all off, to compare the two in tests.
  bool fast_paths = true;
};

extern Strings str;
extern Constants num;
extern State state;

// ---------------------------------------------------------------------------
// Method descriptions.

enum class CallKind {
  kMultiParameter,  // every parameter by position or keyword
  kOneArgument,     // the instance alone, no keywords
};

inline constexpr int kMaxParameters = 4;

struct Method;
// A method body receives its method object and exactly the method's
// parameters, in order.
using Body = PyObject* (*)(const Method& method, PyObject* const* args);

struct Names {
  const char* const* items;
  int size;
  template <int N>
  constexpr Names(const char* const (&a)[N]) : items(a), size(N) {}
  constexpr Names() : items(nullptr), size(0) {}
};

// Objects built from a description at initialisation, once per process.
struct MethodRuntime {
  PyObject* code = nullptr;        // introspection record
  PyObject* varnames = nullptr;    // parameters, then locals
  PyObject* plain_name = nullptr;
  PyObject* qualname = nullptr;
  PyObject* tb_name = nullptr;     // "lv_debug_engine." + qualified name
  // Code objects of this method's traceback entries, one per failing line.
  static constexpr int kLines = 8;
  int tb_lines[kLines] = {};
  PyObject* tb_codes[kLines] = {};
};

struct MethodSpec {
  const char* name;      // plain name
  const char* qualname;  // qualified name
  Names params;          // parameters, self first
  Names locals;          // local names after the parameters
  int first_line;
  CallKind kind;
  Body body;
  MethodRuntime* runtime;
};

struct ClassSpec {
  const char* name;
  PyObject* Strings::*name_str;  // the class name among the name strings
  int line;
  const MethodSpec* const* methods;
  int nmethods;
  template <int N>
  constexpr ClassSpec(const char* n, PyObject* Strings::*s, int l,
                      const MethodSpec* const (&m)[N])
      : name(n), name_str(s), line(l), methods(m), nmethods(N) {}
};

extern const ClassSpec kPositionClass;
extern const ClassSpec kEngineClass;

// The method object: what initialisation stores in a class namespace.
struct Method {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const MethodSpec* description;
  PyObject* globals;      // the module namespace
  PyObject* annotations;  // made at the first request
  PyObject* dict;         // attributes set by callers, as on functions
  PyObject* weaklist;
};

// ---------------------------------------------------------------------------
// Shared services.

// Adds a traceback entry named `function_name` at `line`, with `globals`, to
// the exception being raised. Should the entry itself fail to be made, the
// exception stays as it was.
void add_traceback(PyObject* globals, PyObject* function_name, int line);

// Adds the method's traceback entry at `line` and returns null, so that a
// body can write `return raise_at(m, kLineSomething)`.
PyObject* raise_at(const Method& method, int line);

// Module-level name at call time: the method's module namespace, then the
// builtins module, else NameError. Returns a new reference or null.
PyObject* lookup_global(const Method& method, PyObject* name);

// Builds the method's introspection record and name strings, once.
int prepare_method(const MethodSpec& method);

// Creates the method object of a prepared method for the module namespace.
PyObject* new_method(const MethodSpec& method, PyObject* globals);

// PyObject_GetAttr and PyObject_SetAttr for one of the module's name
// strings (exact and interned): the same slot calls, without re-checking
// the name.
inline PyObject* get_attribute(PyObject* o, PyObject* name) {
  getattrofunc get = Py_TYPE(o)->tp_getattro;
  return get != nullptr ? get(o, name) : PyObject_GetAttr(o, name);
}
inline int set_attribute(PyObject* o, PyObject* name, PyObject* value) {
  setattrofunc set = Py_TYPE(o)->tp_setattro;
  return set != nullptr ? set(o, name, value) : PyObject_SetAttr(o, name, value);
}

// Readies the method object type; idempotent.
int ready_method_type();

// Whether `o` is one of the module's method objects.
bool is_method_object(PyObject* o);

// Creates what the engine's methods keep for all calls, once; reads the
// fast-path switch.
int prepare_engine();

}  // namespace lvde
