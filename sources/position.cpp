// The point record: three coordinates stored as given, printed as a triple.
#include "position.hpp"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "slot_cache.hpp"

namespace lvde {
namespace {

// ---------------------------------------------------------------------------
// Fast path of the printable form: "({}, {}, {})".format(x, y, z) written
// directly when each value is an exact float or int, whose formatting runs
// no code of the caller's.
namespace printable {
namespace {

// Longest text of a finite or special double ("-2.2250738585072014e-308")
// and of a long long, with room to spare.
constexpr size_t kMaxNumberText = 32;

// Appends format(o, "") for an exact float or int; declines anything else,
// and fails only when memory ran out.
[[nodiscard]] Attempt append_plain(PyObject* o, char*& out) {
  if (PyFloat_CheckExact(o)) {
    char* text = PyOS_double_to_string(PyFloat_AS_DOUBLE(o), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) return Attempt::failed;
    const size_t n = std::strlen(text);
    const bool fits = n <= kMaxNumberText;
    if (fits) {
      std::memcpy(out, text, n);
      out += n;
    }
    PyMem_Free(text);
    return fits ? Attempt::done : Attempt::declined;
  }
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) return Attempt::declined;
    int n = std::snprintf(out, kMaxNumberText, "%lld", v);
    if (n < 0 || static_cast<size_t>(n) >= kMaxNumberText) return Attempt::declined;
    out += n;
    return Attempt::done;
  }
  return Attempt::declined;
}

void append_text(const char* text, char*& out) {
  const size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  out += n;
}

}  // namespace

// "({}, {}, {})".format(x, y, z) into `text` (a new reference) where every
// value is an exact float or int.
[[nodiscard]] Attempt format_triple(PyObject* x, PyObject* y, PyObject* z, Ref& text) {
  char buffer[3 * kMaxNumberText + 8];
  char* out = buffer;
  append_text("(", out);
  const char* const separators[] = {", ", ", ", ")"};
  PyObject* const values[] = {x, y, z};
  for (int i = 0; i < 3; ++i) {
    const Attempt appended = append_plain(values[i], out);
    if (appended != Attempt::done) return appended;
    append_text(separators[i], out);
  }
  const Py_ssize_t n = out - buffer;
  assert(n <= static_cast<Py_ssize_t>(sizeof buffer));
  text.reset(PyUnicode_New(n, 127));
  if (!text) return Attempt::failed;
  std::memcpy(PyUnicode_1BYTE_DATA(text.get()), buffer, static_cast<size_t>(n));
  return Attempt::done;
}

}  // namespace printable

constexpr int kLineClass = 5;

// __init__(self, x, y, z)
constexpr int kLineInit = 6;
constexpr int kLineStoreX = 7;
constexpr int kLineStoreY = 8;
constexpr int kLineStoreZ = 9;

// Position classes whose instances keep x, y and z in their own storage.
fast::SlotCache<3> position_class;

PyObject* init_body(const Function& m, PyObject* const* a) {
  static constexpr int kLines[] = {kLineStoreX, kLineStoreY, kLineStoreZ};
  PyObject* const names[] = {strings.x, strings.y, strings.z};
  PyObject* const values[] = {a[1], a[2], a[3]};
  int failed = 0;
  if (fast::store_attributes(position_class, names, a[0], values, failed) == Status::failed) {
    return raise_at(m, kLines[failed]);
  }
  Py_RETURN_NONE;
}

// __repr__(self)
constexpr int kLineRepr = 11;
constexpr int kLineFormat = 12;

PyObject* repr_body(const Function& m, PyObject* const* a) {
  PyObject* self = a[0];
  // `format` of the constant text is strings.format, found on the str type,
  // whose lookup runs nothing; it is called with the text in front.
  Ref x(get_attribute(self, strings.x));
  if (!x) return raise_at(m, kLineFormat);
  Ref y(get_attribute(self, strings.y));
  if (!y) return raise_at(m, kLineFormat);
  Ref z(get_attribute(self, strings.z));
  if (!z) return raise_at(m, kLineFormat);
  if (kFastPaths) {
    Ref text;
    switch (printable::format_triple(x.get(), y.get(), z.get(), text)) {
      case Attempt::done:
        return text.release();
      case Attempt::failed:
        return raise_at(m, kLineFormat);
      case Attempt::declined:
        break;
    }
  }
  PyObject* values[] = {strings.repr_template, x.get(), y.get(), z.get()};
  PyObject* text = PyObject_VectorcallMethod(strings.format, values, 4, nullptr);
  if (text == nullptr) return raise_at(m, kLineFormat);
  return text;
}

constexpr const char* kInitParams[] = {"self", "x", "y", "z"};
constexpr const char* kReprParams[] = {"self"};

using enum CallKind;
const FunctionDef kMethods[] = {
    {.name = "__init__",
     .params = kInitParams,
     .first_line = kLineInit,
     .kind = kMultiParameter,
     .body = init_body},
    {.name = "__repr__",
     .params = kReprParams,
     .first_line = kLineRepr,
     .kind = kOneArgument,
     .body = repr_body},
};

}  // namespace

const ClassDef kPositionClass{.name = "Position", .line = kLineClass, .methods = kMethods};

}  // namespace lvde
