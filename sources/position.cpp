// The point record: three coordinates stored as given, printed as a triple.
#include "fast.hpp"
#include "methods.hpp"

namespace lvde {
namespace {

constexpr int kLineClass = 5;

// __init__(self, x, y, z)
constexpr int kLineInit = 6;
constexpr int kLineStoreX = 7;
constexpr int kLineStoreY = 8;
constexpr int kLineStoreZ = 9;

PyObject* init_body(const Method& m, PyObject* const* a) {
  PyObject *self = a[0], *x = a[1], *y = a[2], *z = a[3];
  if (fast::set_attribute(self, str.x, x) < 0) return raise_at(m, kLineStoreX);
  if (fast::set_attribute(self, str.y, y) < 0) return raise_at(m, kLineStoreY);
  if (fast::set_attribute(self, str.z, z) < 0) return raise_at(m, kLineStoreZ);
  Py_RETURN_NONE;
}

// __repr__(self)
constexpr int kLineRepr = 11;
constexpr int kLineFormat = 12;

PyObject* repr_body(const Method& m, PyObject* const* a) {
  PyObject* self = a[0];
  // `format` of the constant text is str.format, found on the str type,
  // whose lookup runs nothing; it is called with the text in front.
  Ref x(fast::get_attribute(self, str.x));
  if (!x) return raise_at(m, kLineFormat);
  Ref y(fast::get_attribute(self, str.y));
  if (!y) return raise_at(m, kLineFormat);
  Ref z(fast::get_attribute(self, str.z));
  if (!z) return raise_at(m, kLineFormat);
  if (state.fast_paths) {
    PyObject* text = fast::format_triple(x.get(), y.get(), z.get());
    if (text != nullptr) return text;
    if (PyErr_Occurred()) return raise_at(m, kLineFormat);
  }
  PyObject* values[] = {str.repr_template, x.get(), y.get(), z.get()};
  PyObject* text = PyObject_VectorcallMethod(str.format, values, 4, nullptr);
  if (text == nullptr) return raise_at(m, kLineFormat);
  return text;
}

constexpr const char* kInitParams[] = {"self", "x", "y", "z"};
constexpr const char* kReprParams[] = {"self"};

MethodRuntime init_runtime, repr_runtime;

const MethodSpec kInit{"__init__", "Position.__init__", kInitParams, {},
                       kLineInit, CallKind::kMultiParameter, init_body, &init_runtime};
const MethodSpec kRepr{"__repr__", "Position.__repr__", kReprParams, {},
                       kLineRepr, CallKind::kOneArgument, repr_body, &repr_runtime};

const MethodSpec* const kMethods[] = {&kInit, &kRepr};

}  // namespace

const ClassSpec kPositionClass{"Position", &Strings::Position, kLineClass, kMethods};

}  // namespace lvde
