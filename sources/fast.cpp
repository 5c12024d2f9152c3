// Fast paths of the error function and of the printable form of a point.
//
// The error function's generic code runs, per pair, these host operations:
// x[i] - a (subtraction), ** 2 (power), + (addition), math.sqrt, - distance,
// ** 2 and += on a host float. For exact host floats, small exact ints and
// NumPy float64 values every one of them is a plain IEEE operation on
// doubles, except in these cases, which the fast path hands back:
// - a result that is not finite (the host float power raises OverflowError,
//   NumPy warns or raises on overflow and invalid operations);
// - a square that underflows (NumPy reports underflow when asked to, and a
//   host float power that lands in the subnormal range may raise).
// Both powers call libm's pow() with the exponent 2.0 (the host's after
// taking the absolute value of a negative base), whose result is not
// always the correctly rounded product: the fast path calls pow() too,
// except where its result is certain (see libm_square).
#include "fast.hpp"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include "compat.hpp"
#include "methods.hpp"

// Only the layout of arrays and their descriptors; none of NumPy's C
// functions is called, so its function table is never imported.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/ndarraytypes.h>

namespace lvde {
namespace fast {
namespace {

// libm's pow through a pointer that the compiler cannot see through, so
// that no call with the constant exponent is folded into a multiplication.
double (*volatile libm_pow)(double, double) = ::pow;

// Whether libm's pow is known to stay within 0.55 units in the last place
// of the exact value: glibc's since 2.28 is proven to stay within 0.54.
bool pow_error_bounded() {
#if defined(__GLIBC__)
  int major = 0, minor = 0;
  if (std::sscanf(gnu_get_libc_version(), "%d.%d", &major, &minor) != 2) return false;
  return major > 2 || (major == 2 && minor >= 28);
#else
  return false;
#endif
}
const bool kPowErrorBounded = pow_error_bounded();

// Squares of powers of two, 2^j with kLowestPower <= j <= kHighestPower,
// are exact and normal; whether pow returns them exactly is checked for
// every one of them.
constexpr int kLowestPower = -500;
constexpr int kHighestPower = 511;
bool pow_exact_on_powers_of_two() {
  for (int j = kLowestPower; j <= kHighestPower; ++j) {
    const double square = std::ldexp(1.0, 2 * j);
    if (libm_pow(std::ldexp(1.0, j), 2.0) != square ||
        libm_pow(-std::ldexp(1.0, j), 2.0) != square) {
      return false;
    }
  }
  return true;
}
const bool kPowExactOnPowersOfTwo = pow_exact_on_powers_of_two();

constexpr uint64_t kMantissa = (uint64_t{1} << 52) - 1;

inline uint64_t bits_of(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// pow(d, 2.0) for finite d, without calling pow where its result is
// certain to be the product p = d * d:
// - d is a power of two in the checked range: p is exact, and so is pow;
// - otherwise, when p is not a power of two: with e = d * d - p the exact
//   error of the product, a pow within 0.55 units (u) of the exact square
//   p + e can only return a neighbour of p when |e| >= 0.45 u, u being the
//   spacing around p and the exact square alike. Tiny squares, whose error
//   might not be exact, are left to pow.
// Exact error d * d - p of the rounded square p, by Dekker's product of
// the halves of d (exact without overflow and underflow, which the ranges
// where it is used rule out; the build keeps each operation rounded).
inline double square_error(double d, double p) {
  const double c = 134217729.0 * d;  // 2^27 + 1
  const double high = c - (c - d);
  const double low = d - high;
  return ((high * high - p) + 2.0 * high * low) + low * low;
}

inline double libm_square(double d) {
  const double p = d * d;
  const uint64_t bits = bits_of(std::fabs(d));
  if ((bits & kMantissa) == 0) {
    const int j = static_cast<int>(bits >> 52) - 1023;
    if (kPowExactOnPowersOfTwo && j >= kLowestPower && j <= kHighestPower) return p;
  } else if (kPowErrorBounded) {
    const uint64_t square_bits = bits_of(p);
    const uint64_t exponent = square_bits >> 52;
    if ((square_bits & kMantissa) != 0 && exponent > 124 && exponent < 0x7ff) {
      const uint64_t ulp_bits = (exponent - 52) << 52;
      double ulp;
      std::memcpy(&ulp, &ulp_bits, sizeof ulp);
      if (std::fabs(square_error(d, p)) < 0.45 * ulp) return p;
    }
  }
  return libm_pow(d, 2.0);
}

// ---------------------------------------------------------------------------
// Numbers.

enum class Kind : unsigned char {
  kFloat,  // exact host float
  kInt,    // exact host int of at most kIntLimit in magnitude
  kNumpy,  // exact numpy.float64
};

// Differences of such ints, their squares and sums of two squares are all
// exact both as host ints and as doubles.
constexpr long kIntLimit = 1L << 25;

// NumPy's own types are static types; found by name the first time they
// are met and compared by identity afterwards.
PyTypeObject* numpy_float64 = nullptr;
PyTypeObject* numpy_ndarray = nullptr;

bool is_static_type(PyTypeObject* type, const char* name, PyTypeObject*& known) {
  if (type == known) return true;
  if (known != nullptr || PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) ||
      std::strcmp(type->tp_name, name) != 0) {
    return false;
  }
  known = type;
  return true;
}

// Forced inline: it sits in the innermost loop.
__attribute__((always_inline)) inline bool read_number(PyObject* o, double& value, Kind& kind) {
  PyTypeObject* type = Py_TYPE(o);
  if (type == &PyFloat_Type) {
    value = PyFloat_AS_DOUBLE(o);
    kind = Kind::kFloat;
    return true;
  }
  if (type == &PyLong_Type) {
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(o, &overflow);
    if (overflow != 0 || v > kIntLimit || v < -kIntLimit) return false;
    value = static_cast<double>(v);
    kind = Kind::kInt;
    return true;
  }
  // numpy.float64 derives from the host float and shares its layout.
  if (is_static_type(type, "numpy.float64", numpy_float64)) {
    value = PyFloat_AS_DOUBLE(o);
    kind = Kind::kNumpy;
    return true;
  }
  return false;
}

// A square that the generic code computes without any report: finite, and
// either exactly zero from a zero base or clearly above the subnormal range.
inline bool ordinary_square(double base, double square) {
  return square <= DBL_MAX && (square >= 0x1p-1020 || base == 0.0);
}

// (a - b) ** 2 as the generic code computes it for these kinds.
inline bool square_of_difference(double a, Kind ka, double b, Kind kb, double& square) {
  const double d = a - b;
  if (ka == Kind::kInt && kb == Kind::kInt) {
    square = d * d;  // host int power, exact
  } else if (!std::isfinite(d)) {
    return false;
  } else if (ka == Kind::kNumpy || kb == Kind::kNumpy) {
    square = libm_square(d);  // numpy.float64 power: pow(d, 2.0)
  } else {
    square = libm_square(std::fabs(d));  // host float power: pow(|d|, 2.0)
  }
  return ordinary_square(d, square);
}

// ---------------------------------------------------------------------------
// Inputs.

inline bool exact_sequence(PyObject* o) { return PyList_CheckExact(o) || PyTuple_CheckExact(o); }

inline PyObject* const* sequence_items(PyObject* o) {
  return PyList_CheckExact(o) ? reinterpret_cast<PyListObject*>(o)->ob_item
                              : reinterpret_cast<PyTupleObject*>(o)->ob_item;
}

// x[0] and x[1] of a parameter vector whose subscription runs no code of
// the caller's: an exact list or tuple, or an exact one-dimensional NumPy
// array of native float64 (whose items are numpy.float64 values).
bool read_vector(PyObject* x, double (&v)[2], Kind (&k)[2]) {
  PyTypeObject* type = Py_TYPE(x);
  if (type == &PyList_Type || type == &PyTuple_Type) {
    if (Py_SIZE(x) < 2) return false;
    PyObject* const* items = sequence_items(x);
    return read_number(items[0], v[0], k[0]) && read_number(items[1], v[1], k[1]);
  }
  if (!is_static_type(type, "numpy.ndarray", numpy_ndarray)) return false;
  PyArrayObject* array = reinterpret_cast<PyArrayObject*>(x);
  const PyArray_Descr* descr = PyArray_DESCR(array);
  if (PyArray_NDIM(array) != 1 || PyArray_DIMS(array)[0] < 2 || descr->type_num != NPY_DOUBLE ||
      !PyArray_ISNBO(descr->byteorder)) {
    return false;
  }
  const char* data = PyArray_BYTES(array);
  std::memcpy(&v[0], data, sizeof(double));
  std::memcpy(&v[1], data + PyArray_STRIDES(array)[0], sizeof(double));
  k[0] = k[1] = Kind::kNumpy;
  return true;
}

// Anchor classes whose attribute lookup was found to be the plain one (no
// __getattribute__ or __getattr__ of their own, no class attribute `x` or
// `y` anywhere in the method resolution order, an instance dictionary at a
// fixed offset), with the version tag they had then: any change to such a
// class or its bases changes its tag.
struct KnownClass {
  PyTypeObject* type = nullptr;
  unsigned int tag = 0;
};
constexpr int kKnownClasses = 4;
KnownClass known_classes[kKnownClasses];
int next_known_class = 0;

bool plain_attributes(PyTypeObject* type) {
  unsigned int tag = compat::type_version(type);
  if (tag != 0) {
    for (const KnownClass& k : known_classes) {
      if (k.type == type && k.tag == tag) return true;
    }
  }
  if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_dictoffset <= 0 ||
      _PyType_Lookup(type, str.x) != nullptr || _PyType_Lookup(type, str.y) != nullptr) {
    return false;
  }
  tag = compat::type_version(type);
  if (tag != 0) {
    known_classes[next_known_class] = {type, tag};
    next_known_class = (next_known_class + 1) % kKnownClasses;
  }
  return true;
}

// The value of `key` in `dict`, a dictionary with shared keys (so that
// looking up a string runs no code), or null. The entry at `hint`, the
// position where the key was met last time, usually holds it; otherwise it
// is looked up, and its position remembered.
inline PyObject* shared_dict_value(PyObject* dict, PyObject* key, Py_ssize_t& hint) {
  PyObject* v = compat::shared_key_value(dict, key, hint);
  if (v != nullptr) return v;
  Py_ssize_t pos = hint;
  PyObject* k;
  if (PyDict_Next(dict, &pos, &k, &v) && k == key) return v;
  v = PyDict_GetItem(dict, key);
  if (v != nullptr) {
    for (pos = 0; PyDict_Next(dict, &pos, &k, &v);) {
      if (k == key) {
        hint = pos - 1;
        break;
      }
    }
  }
  return v;
}

Py_ssize_t x_hint = 0;
Py_ssize_t y_hint = 1;

// location.x and location.y when ordinary lookup finds them in the
// instance dictionary without running code of the caller's.
inline bool read_anchor(PyObject* location, double (&v)[2], Kind (&k)[2]) {
  if (!plain_attributes(Py_TYPE(location))) return false;
  PyObject* dict = compat::instance_dict(location);
  if (dict == nullptr || !compat::dict_has_shared_keys(dict)) return false;
  PyObject* ax = shared_dict_value(dict, str.x, x_hint);
  if (ax == nullptr || !read_number(ax, v[0], k[0])) return false;
  PyObject* ay = shared_dict_value(dict, str.y, y_hint);
  return ay != nullptr && read_number(ay, v[1], k[1]);
}

// ---------------------------------------------------------------------------
// `math.sqrt`: known to be the host's own while neither the module
// namespace nor the math module's namespace has changed since it was seen.

struct MathBinding {
  PyObject* globals = nullptr;    // own reference
  PyObject* math = nullptr;       // own reference
  PyObject* math_dict = nullptr;  // borrowed from `math`
  uint64_t globals_version = 0;
  uint64_t math_version = 0;
};
MathBinding math_binding;

// The math module's own sqrt: its C function, bound to that module.
bool is_host_sqrt(PyObject* f, PyObject* math) {
  if (!PyCFunction_CheckExact(f)) return false;
  PyCFunctionObject* c = reinterpret_cast<PyCFunctionObject*>(f);
  if (c->m_self != math || c->m_ml == nullptr || std::strcmp(c->m_ml->ml_name, "sqrt") != 0 ||
      (c->m_ml->ml_flags & METH_O) == 0) {
    return false;
  }
  PyModuleDef* def = PyModule_GetDef(math);
  return def != nullptr && def->m_name != nullptr && std::strcmp(def->m_name, "math") == 0;
}

bool math_is_host_math(PyObject* globals) {
  if (!compat::kHaveDictVersions) return false;
  MathBinding& b = math_binding;
  if (b.globals == globals && b.globals_version == compat::dict_version(globals) &&
      Py_TYPE(b.math) == &PyModule_Type && b.math_version == compat::dict_version(b.math_dict)) {
    return true;
  }
  PyObject* math = PyDict_GetItemWithError(globals, str.math);
  if (math == nullptr || Py_TYPE(math) != &PyModule_Type) {
    PyErr_Clear();
    return false;
  }
  PyObject* math_dict = PyModule_GetDict(math);
  PyObject* sqrt = PyDict_GetItemWithError(math_dict, str.sqrt);
  if (sqrt == nullptr || !is_host_sqrt(sqrt, math)) {
    PyErr_Clear();
    return false;
  }
  Py_INCREF(globals);
  Py_INCREF(math);
  Py_XSETREF(b.globals, globals);
  Py_XSETREF(b.math, math);
  b.math_dict = math_dict;
  b.globals_version = compat::dict_version(globals);
  b.math_version = compat::dict_version(math_dict);
  return b.globals_version != 0 && b.math_version != 0;
}

}  // namespace

// The pairs of zip(locations, distances) are read straight from exact
// lists or tuples. Nothing in the loop can run code of the caller's, so
// neither the lists nor any binding can change while it runs.
Sum mean_squared_residual(PyObject* globals, PyObject* x, PyObject* locations,
                          PyObject* distances) {
  Sum sum;
  if (state.zip != reinterpret_cast<PyObject*>(&PyZip_Type) || !exact_sequence(locations) ||
      !exact_sequence(distances)) {
    return sum;
  }
  const Py_ssize_t count = Py_SIZE(distances);
  if (count == 0) return sum;  // the division raises
  const Py_ssize_t pairs = Py_SIZE(locations) < count ? Py_SIZE(locations) : count;
  PyObject* const* anchors = sequence_items(locations);
  PyObject* const* ranges = sequence_items(distances);
  double v[2];
  Kind vk[2];
  if (pairs > 0 && (!math_is_host_math(globals) || !read_vector(x, v, vk))) return sum;

  double total = 0.0;
  for (Py_ssize_t i = 0; i < pairs; ++i) {
    double a[2], d, dx2, dy2;
    Kind ak[2], dk;
    if (!read_anchor(anchors[i], a, ak) || !read_number(ranges[i], d, dk) || dk == Kind::kNumpy ||
        !square_of_difference(v[0], vk[0], a[0], ak[0], dx2) ||
        !square_of_difference(v[1], vk[1], a[1], ak[1], dy2)) {
      return sum;
    }
    const double planar = dx2 + dy2;
    if (!(planar <= DBL_MAX)) return sum;
    const double residual = std::sqrt(planar) - d;
    const double square = libm_square(std::fabs(residual));
    if (!ordinary_square(residual, square)) return sum;
    const double next = total + square;
    if (!(next <= DBL_MAX)) return sum;
    total = next;
    sum.pairs = i + 1;
    sum.value = total;
  }
  sum.complete = true;
  sum.value = total / static_cast<double>(count);
  return sum;
}

// ---------------------------------------------------------------------------
// Printable form.

namespace {

// Longest text of a finite or special double ("-2.2250738585072014e-308")
// and of a long long, with room to spare.
constexpr size_t kMaxNumberText = 32;

// Appends format(o, "") for an exact float or int; false for anything else
// (with an exception set only when memory ran out).
bool append_plain(PyObject* o, char*& out) {
  if (PyFloat_CheckExact(o)) {
    char* text = PyOS_double_to_string(PyFloat_AS_DOUBLE(o), 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) return false;
    const size_t n = std::strlen(text);
    const bool fits = n <= kMaxNumberText;
    if (fits) {
      std::memcpy(out, text, n);
      out += n;
    }
    PyMem_Free(text);
    return fits;
  }
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0) return false;
    int n = std::snprintf(out, kMaxNumberText, "%lld", v);
    if (n < 0 || static_cast<size_t>(n) >= kMaxNumberText) return false;
    out += n;
    return true;
  }
  return false;
}

void append_text(const char* text, char*& out) {
  const size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  out += n;
}

}  // namespace

PyObject* format_triple(PyObject* x, PyObject* y, PyObject* z) {
  char buffer[3 * kMaxNumberText + 8];
  char* out = buffer;
  append_text("(", out);
  if (!append_plain(x, out)) return nullptr;
  append_text(", ", out);
  if (!append_plain(y, out)) return nullptr;
  append_text(", ", out);
  if (!append_plain(z, out)) return nullptr;
  append_text(")", out);
  const Py_ssize_t n = out - buffer;
  PyObject* text = PyUnicode_New(n, 127);
  if (text == nullptr) return nullptr;
  std::memcpy(PyUnicode_1BYTE_DATA(text), buffer, static_cast<size_t>(n));
  return text;
}

}  // namespace fast
}  // namespace lvde
