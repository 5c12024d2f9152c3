// Process-wide records of the module: the name strings and numbers that
// every unit uses, and what the module's creation and initialisation
// recorded. Written only while the module is created and initialised; read
// under the interpreter lock afterwards.
#pragma once

#include <cstdint>

#include "ref.hpp"

namespace lvde {

// The attribute names, module-level names and keywords that the module
// reads or passes (interned), then the texts it uses (not interned).
// Parameter and local names come from the method descriptions.
#define LVDE_IDENTIFIERS(X)               \
  X(x, "x")                               \
  X(y, "y")                               \
  X(z, "z")                               \
  X(nb_anchors, "nb_anchors")             \
  X(anchor_positions, "anchor_positions") \
  X(sse, "sse")                           \
  X(optimize_, "_optimize")               \
  X(mse_, "_mse")                         \
  X(fun, "fun")                           \
  X(args, "args")                         \
  X(method, "method")                     \
  X(options, "options")                   \
  X(ftol, "ftol")                         \
  X(maxiter, "maxiter")                   \
  X(format, "format")                     \
  X(math, "math")                         \
  X(sqrt, "sqrt")                         \
  X(minimize, "minimize")                 \
  X(np, "np")                             \
  X(numpy, "numpy")                       \
  X(scipy_optimize, "scipy.optimize")     \
  X(Position, "Position")                 \
  X(test_, "__test__")                    \
  X(init_, "__init__")                    \
  X(module_, "__module__")                \
  X(qualname_, "__qualname__")            \
  X(enumerate, "enumerate")               \
  X(zip, "zip")                           \
  X(module_name, "lv_debug_engine")       \
  X(thread_sqrt, "lv_debug_engine.sqrt")
#define LVDE_TEXTS(X)                          \
  X(repr_template, "({}, {}, {})")             \
  X(lbfgsb, "L-BFGS-B")                        \
  X(source_file, "sources/lv_debug_engine.py") \
  X(init_name, "init lv_debug_engine")

struct Strings {
#define LVDE_FIELD(field, text) PyObject* field = nullptr;
  LVDE_IDENTIFIERS(LVDE_FIELD)
  LVDE_TEXTS(LVDE_FIELD)
#undef LVDE_FIELD
};

// The shared numbers.
struct Numbers {
  PyObject* float_0_0 = nullptr;
  PyObject* float_0_1 = nullptr;
  PyObject* int_0 = nullptr;
  PyObject* int_2 = nullptr;
  PyObject* int_10 = nullptr;
};

// What the module's creation and initialisation recorded.
struct Recorded {
  PyObject* module = nullptr;     // recorded module (own reference)
  PyObject* ns = nullptr;         // its namespace (own reference)
  PyObject* builtins = nullptr;   // the host's builtins module
  PyObject* enumerate = nullptr;  // built-ins, as found at initialisation
  PyObject* zip = nullptr;
  int64_t interpreter = -1;  // first interpreter that created the module
};

// The module's name strings (`strings.x`, never Python's str), its numbers
// and its records: process-lifetime references, never released.
extern Strings strings;
extern Numbers numbers;
extern Recorded recorded;

// Creates the strings and the numbers; what exists already is kept.
[[nodiscard]] Status create_shared_objects();

// Records the built-ins the module keeps, found as attributes of the
// recorded builtins module (a missing one raises NameError, as its use by
// name would).
[[nodiscard]] Status find_builtins();

}  // namespace lvde
