// The process-wide records and their creation.
#include "module_state.hpp"

namespace lvde {

Strings strings;
Numbers numbers;
Recorded recorded;

namespace {

int create_strings() {
  struct Entry {
    PyObject** slot;
    const char* text;
    bool intern;
  };
  static const Entry entries[] = {
#define LVDE_TEXT(field, text) {&strings.field, text, false},
#define LVDE_IDENTIFIER(field, text) {&strings.field, text, true},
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
  if (numbers.float_0_0 == nullptr && !(numbers.float_0_0 = PyFloat_FromDouble(0.0))) return -1;
  if (numbers.float_0_1 == nullptr && !(numbers.float_0_1 = PyFloat_FromDouble(0.1))) return -1;
  if (numbers.int_0 == nullptr && !(numbers.int_0 = PyLong_FromLong(0))) return -1;
  if (numbers.int_2 == nullptr && !(numbers.int_2 = PyLong_FromLong(2))) return -1;
  if (numbers.int_10 == nullptr && !(numbers.int_10 = PyLong_FromLong(10))) return -1;
  return 0;
}

int find_builtin(PyObject** slot, PyObject* name) {
  PyObject* value = PyObject_GetAttr(recorded.builtins, name);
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
  if (find_builtin(&recorded.enumerate, strings.enumerate) < 0) return -1;
  return find_builtin(&recorded.zip, strings.zip);
}

}  // namespace lvde
