// The process-wide records and their creation.
#include "module_state.hpp"

#include <cassert>

#include "compat_api.hpp"

namespace lvde {

// Fills the process-wide records, whose pointers all start null. create_shared_objects() has to
// succeed before find_builtins(), which looks built-ins up by the strings made there and also
// needs recorded.builtins set. A failure stops at once and leaves the slots already filled as they
// are.
Strings strings;
Numbers numbers;
Recorded recorded;

namespace {

Status create_strings() {
  struct Entry {
    PyObject** slot;
    const char* text;
    bool intern;
  };
  // Both name lists expand into this table, so a name added to either is created here without
  // further edits.
  static const Entry entries[] = {
#define LVDE_TEXT(field, text_) {.slot = &strings.field, .text = text_, .intern = false},
#define LVDE_IDENTIFIER(field, text_) {.slot = &strings.field, .text = text_, .intern = true},
      LVDE_TEXTS(LVDE_TEXT) LVDE_IDENTIFIERS(LVDE_IDENTIFIER)
#undef LVDE_TEXT
#undef LVDE_IDENTIFIER
  };
  for (const Entry& e : entries) {
    // Keeping a filled slot lets a call after a failure resume at the first empty one, without
    // leaking references.
    if (*e.slot != nullptr) continue;
    *e.slot = e.intern ? PyUnicode_InternFromString(e.text) : PyUnicode_FromString(e.text);
    if (*e.slot == nullptr) return Status::failed;
  }
  return Status::ok;
}

Status create_numbers() {
  struct Entry {
    PyObject** slot;
    // A function rather than a ready object, so nothing is created for a slot already filled.
    PyObject* (*make)();
  };
  static const Entry entries[] = {
      {.slot = &numbers.float_0_0, .make = [] { return PyFloat_FromDouble(0.0); }},
      {.slot = &numbers.float_0_1, .make = [] { return PyFloat_FromDouble(0.1); }},
      {.slot = &numbers.int_0, .make = [] { return PyLong_FromLong(0); }},
      {.slot = &numbers.int_2, .make = [] { return PyLong_FromLong(2); }},
      {.slot = &numbers.int_10, .make = [] { return PyLong_FromLong(10); }},
  };
  for (const Entry& e : entries) {
    if (*e.slot == nullptr && (*e.slot = e.make()) == nullptr) return Status::failed;
  }
  return Status::ok;
}

Status find_builtin(PyObject** slot, PyObject* name) {
  PyObject* value = nullptr;
  const int has = PyObject_GetOptionalAttr(recorded.builtins, name, &value);
  // 0 means absent with no exception set, so one is raised here; -1 already carries its own.
  if (has == 0) compat::raise_name_error(name);
  if (has <= 0) return Status::failed;
  // Takes over the new reference; a repeated call replaces the old value, released only after the
  // slot is updated.
  Py_XSETREF(*slot, value);
  return Status::ok;
}

}  // namespace

Status create_shared_objects() {
  if (create_strings() == Status::failed) return Status::failed;
  return create_numbers();
}

Status find_builtins() {
  assert(recorded.builtins != nullptr);
  if (find_builtin(&recorded.enumerate, strings.enumerate) == Status::failed) {
    return Status::failed;
  }
  return find_builtin(&recorded.zip, strings.zip);
}

}  // namespace lvde
