// The process-wide records and their creation.
#include "module_state.hpp"

namespace lvde {

Strings str;
Constants num;
State state;

namespace {

int create_strings() {
  struct Entry {
    PyObject** slot;
    const char* text;
    bool intern;
  };
  static const Entry entries[] = {
#define LVDE_TEXT(field, text) {&str.field, text, false},
#define LVDE_IDENTIFIER(field, text) {&str.field, text, true},
      LVDE_TEXTS(LVDE_TEXT) LVDE_IDENTIFIERS(LVDE_IDENTIFIER)
#undef LVDE_TEXT
#undef LVDE_IDENTIFIER
  };
  for (const Entry& e : entries) {
    if (*e.slot != nullptr) continue;
    *e.slot = e.intern ? PyUnicode_InternFromString(e.text) : PyUnicode_FromString(e.text);
    if (*e.slot == nullptr) return -1;
  }
  return 0;
}

int create_constants() {
  if (num.float_0_0 == nullptr && !(num.float_0_0 = PyFloat_FromDouble(0.0))) return -1;
  if (num.float_0_1 == nullptr && !(num.float_0_1 = PyFloat_FromDouble(0.1))) return -1;
  if (num.int_0 == nullptr && !(num.int_0 = PyLong_FromLong(0))) return -1;
  if (num.int_2 == nullptr && !(num.int_2 = PyLong_FromLong(2))) return -1;
  if (num.int_10 == nullptr && !(num.int_10 = PyLong_FromLong(10))) return -1;
  return 0;
}

int find_builtin(PyObject** slot, PyObject* name) {
  PyObject* value = PyObject_GetAttr(state.builtins, name);
  if (value == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return -1;
  }
  Py_XSETREF(*slot, value);
  return 0;
}

}  // namespace

int create_shared_objects() { return create_strings() < 0 ? -1 : create_constants(); }

int find_builtins() {
  if (find_builtin(&state.enumerate, str.enumerate) < 0) return -1;
  return find_builtin(&state.zip, str.zip);
}

}  // namespace lvde
