// The position engine: anchor set-up, the residual error function and the
// position solve through the module-level minimiser.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
namespace {

// ---------------------------------------------------------------------------
// Fast path of the error function.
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
namespace fast {

// Outcome of the error function's fast path.
struct Sum {
  bool complete = false;  // `value` is the final result, a host float
  Py_ssize_t pairs = 0;   // otherwise: pairs already summed into `value`,
  double value = 0.0;     // which the generic code continues from
};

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

}  // namespace fast

constexpr int kLineClass = 14;

// Item `i` of `o`, as `o[i]` gives it.
PyObject* item_at(PyObject* o, Py_ssize_t i) {
  Ref index(PyLong_FromSsize_t(i));
  if (!index) return nullptr;
  return PyObject_GetItem(o, index.get());
}

// Unpacks `pair` into exactly two items, as `a, b = pair` does.
bool unpack_pair(PyObject* pair, Ref& first, Ref& second) {
  if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
    first = Ref::borrow(PyTuple_GET_ITEM(pair, 0));
    second = Ref::borrow(PyTuple_GET_ITEM(pair, 1));
    return true;
  }
  if (Py_TYPE(pair)->tp_iter == nullptr && !PySequence_Check(pair)) {
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                 Py_TYPE(pair)->tp_name);
    return false;
  }
  Ref it(PyObject_GetIter(pair));
  if (!it) return false;
  Ref* slots[] = {&first, &second};
  for (int got = 0; got < 2; ++got) {
    slots[got]->reset(PyIter_Next(it.get()));
    if (!*slots[got]) {
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
      }
      return false;
    }
  }
  Ref extra(PyIter_Next(it.get()));
  if (extra) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return false;
  }
  return !PyErr_Occurred();
}

// ---------------------------------------------------------------------------
// __init__(self, nb_anchors)
constexpr int kLineInit = 15;
constexpr int kLineStoreSse = 16;
constexpr int kLineStoreNbAnchors = 17;

PyObject* init_body(const Method& m, PyObject* const* a) {
  PyObject *self = a[0], *nb_anchors = a[1];
  if (set_attribute(self, str.sse, num.int_0) < 0) return raise_at(m, kLineStoreSse);
  if (set_attribute(self, str.nb_anchors, nb_anchors) < 0) {
    return raise_at(m, kLineStoreNbAnchors);
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// set_anchor_positions(self, anchor_positions)
constexpr int kLineSetAnchors = 19;
constexpr int kLineStoreAnchors = 20;

PyObject* set_anchors_body(const Method& m, PyObject* const* a) {
  if (set_attribute(a[0], str.anchor_positions, a[1]) < 0) {
    return raise_at(m, kLineStoreAnchors);
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// compute_tag_position(self, measurements, initial_position)
constexpr int kLineCompute = 22;
constexpr int kLineComputeCall = 23;

PyObject* compute_body(const Method& m, PyObject* const* a) {
  PyObject *self = a[0], *measurements = a[1], *initial_position = a[2];
  // As `self._optimize(...)` does: a plain function found on the type is
  // called with `self` in front instead of being bound first.
  PyObject* found = nullptr;
  const bool unbound = compat::get_method(self, str.optimize_, &found);
  Ref optimize(found);
  if (!optimize) return raise_at(m, kLineComputeCall);
  Ref x(PyObject_GetAttr(initial_position, str.x));
  if (!x) return raise_at(m, kLineComputeCall);
  Ref y(PyObject_GetAttr(initial_position, str.y));
  if (!y) return raise_at(m, kLineComputeCall);
  Ref start(PyList_New(2));
  if (!start) return raise_at(m, kLineComputeCall);
  PyList_SET_ITEM(start.get(), 0, x.release());
  PyList_SET_ITEM(start.get(), 1, y.release());
  PyObject* call_args[] = {self, measurements, start.get()};
  PyObject* result =
      unbound ? PyObject_Vectorcall(optimize.get(), call_args, 3, nullptr)
              : PyObject_Vectorcall(optimize.get(), call_args + 1,
                                    2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (result == nullptr) return raise_at(m, kLineComputeCall);
  return result;
}

// ---------------------------------------------------------------------------
// get_sse(self)
constexpr int kLineGetSse = 25;
constexpr int kLineReadSse = 26;

PyObject* get_sse_body(const Method& m, PyObject* const* a) {
  PyObject* sse = get_attribute(a[0], str.sse);
  if (sse == nullptr) return raise_at(m, kLineReadSse);
  return sse;
}

// ---------------------------------------------------------------------------
// _mse(self, x, locations, distances)
constexpr int kLineMse = 28;
constexpr int kLinePairs = 30;
constexpr int kLinePlanarDistance = 31;
constexpr int kLineAccumulate = 32;
constexpr int kLineDivide = 36;

// (a[i] - b) ** 2 with `b` read from `location` after `x[i]`.
PyObject* squared_offset(PyObject* x, Py_ssize_t i, PyObject* location, PyObject* attribute) {
  Ref component(item_at(x, i));
  if (!component) return nullptr;
  Ref anchor(PyObject_GetAttr(location, attribute));
  if (!anchor) return nullptr;
  Ref offset(PyNumber_Subtract(component.get(), anchor.get()));
  if (!offset) return nullptr;
  return PyNumber_Power(offset.get(), num.int_2, Py_None);
}

// math.sqrt((x[0] - location.x) ** 2 + (x[1] - location.y) ** 2)
PyObject* planar_distance(const Method& m, PyObject* x, PyObject* location) {
  Ref math(lookup_global(m, str.math));
  if (!math) return nullptr;
  Ref sqrt(PyObject_GetAttr(math.get(), str.sqrt));
  if (!sqrt) return nullptr;
  Ref dx2(squared_offset(x, 0, location, str.x));
  if (!dx2) return nullptr;
  Ref dy2(squared_offset(x, 1, location, str.y));
  if (!dy2) return nullptr;
  Ref sum(PyNumber_Add(dx2.get(), dy2.get()));
  if (!sum) return nullptr;
  return PyObject_CallOneArg(sqrt.get(), sum.get());
}

// The error function through the host's generic operations. The first
// `done` pairs were already summed into `partial` by the fast path (which
// only ever does so for pairs whose reading ran no code), so they are
// drawn from the pairing again but not recomputed.
PyObject* mse_generic(const Method& m, PyObject* x, PyObject* locations, PyObject* distances,
                      Py_ssize_t done, double partial) {
  Ref mse = done == 0 ? Ref::borrow(num.float_0_0) : Ref(PyFloat_FromDouble(partial));
  if (!mse) return raise_at(m, kLineAccumulate);
  PyObject* zip_args[] = {locations, distances};
  Ref pairs(PyObject_Vectorcall(state.zip, zip_args, 2, nullptr));
  if (!pairs) return raise_at(m, kLinePairs);
  Ref it(PyObject_GetIter(pairs.get()));
  if (!it) return raise_at(m, kLinePairs);
  for (;;) {
    // A Python loop would run pending signal handlers here; so must this one,
    // which may run without end on endless iterables.
    if (PyErr_CheckSignals() < 0) return raise_at(m, kLinePairs);
    Ref pair(PyIter_Next(it.get()));
    if (!pair) {
      if (PyErr_Occurred()) return raise_at(m, kLinePairs);
      break;
    }
    if (done > 0) {
      --done;
      continue;
    }
    Ref location, distance;
    if (!unpack_pair(pair.get(), location, distance)) return raise_at(m, kLinePairs);
    Ref calculated(planar_distance(m, x, location.get()));
    if (!calculated) return raise_at(m, kLinePlanarDistance);
    Ref residual(PyNumber_Subtract(calculated.get(), distance.get()));
    if (!residual) return raise_at(m, kLineAccumulate);
    Ref square(PyNumber_Power(residual.get(), num.int_2, Py_None));
    if (!square) return raise_at(m, kLineAccumulate);
    Ref sum(PyNumber_InPlaceAdd(mse.get(), square.get()));
    if (!sum) return raise_at(m, kLineAccumulate);
    mse = std::move(sum);
  }
  Py_ssize_t n = PyObject_Length(distances);
  if (n < 0) return raise_at(m, kLineDivide);
  Ref count(PyLong_FromSsize_t(n));
  if (!count) return raise_at(m, kLineDivide);
  PyObject* value = PyNumber_TrueDivide(mse.get(), count.get());
  if (value == nullptr) return raise_at(m, kLineDivide);
  return value;
}

PyObject* mse_body(const Method& m, PyObject* const* a) {
  PyObject *x = a[1], *locations = a[2], *distances = a[3];
  fast::Sum sum;
  if (state.fast_paths) {
    sum = fast::mean_squared_residual(m.globals, x, locations, distances);
    if (sum.complete) {
      PyObject* value = PyFloat_FromDouble(sum.value);
      if (value == nullptr) return raise_at(m, kLineDivide);
      return value;
    }
  }
  return mse_generic(m, x, locations, distances, sum.pairs, sum.value);
}

// ---------------------------------------------------------------------------
// _optimize(self, measurements, initial_position)
constexpr int kLineOptimize = 38;
constexpr int kLineMinimize = 39;
constexpr int kLineReadMse = 40;
constexpr int kLineKeywords = 42;
constexpr int kLineOptions = 45;
constexpr int kLineStoreFun = 49;
constexpr int kLineNewPosition = 54;

// The keyword names of the minimiser call, in their order.
PyObject* minimize_kwnames = nullptr;

PyObject* optimize_body(const Method& m, PyObject* const* a) {
  PyObject *self = a[0], *measurements = a[1], *initial_position = a[2];
  Ref minimize(lookup_global(m, str.minimize));
  if (!minimize) return raise_at(m, kLineMinimize);
  Ref objective(PyObject_GetAttr(self, str.mse_));
  if (!objective) return raise_at(m, kLineReadMse);

  // The keywords go to the minimiser by name with the call itself; no
  // dictionary of them is needed on this side.
  Ref anchors(PyObject_GetAttr(self, str.anchor_positions));
  if (!anchors) return raise_at(m, kLineKeywords);
  Ref extra(PyTuple_Pack(2, anchors.get(), measurements));
  if (!extra) return raise_at(m, kLineKeywords);
  Ref options(PyDict_New());
  if (!options || PyDict_SetItem(options.get(), str.ftol, num.float_0_1) < 0 ||
      PyDict_SetItem(options.get(), str.maxiter, num.int_10) < 0) {
    return raise_at(m, kLineOptions);
  }

  PyObject* call_args[] = {objective.get(), initial_position, extra.get(), str.lbfgsb,
                           options.get()};
  Ref result(PyObject_Vectorcall(minimize.get(), call_args, 2, minimize_kwnames));
  if (!result) return raise_at(m, kLineMinimize);
  Ref fun(PyObject_GetAttr(result.get(), str.fun));
  if (!fun || PyObject_SetAttr(self, str.sse, fun.get()) < 0) return raise_at(m, kLineStoreFun);

  Ref position_class(lookup_global(m, str.Position));
  if (!position_class) return raise_at(m, kLineNewPosition);
  Ref solution(PyObject_GetAttr(result.get(), str.x));
  if (!solution) return raise_at(m, kLineNewPosition);
  Ref px(item_at(solution.get(), 0));
  if (!px) return raise_at(m, kLineNewPosition);
  solution.reset(PyObject_GetAttr(result.get(), str.x));
  if (!solution) return raise_at(m, kLineNewPosition);
  Ref py(item_at(solution.get(), 1));
  if (!py) return raise_at(m, kLineNewPosition);
  PyObject* coordinates[] = {px.get(), py.get(), num.int_0};
  PyObject* pos = PyObject_Vectorcall(position_class.get(), coordinates, 3, nullptr);
  if (pos == nullptr) return raise_at(m, kLineNewPosition);
  return pos;
}

// ---------------------------------------------------------------------------

constexpr const char* kInitParams[] = {"self", "nb_anchors"};
constexpr const char* kSetAnchorsParams[] = {"self", "anchor_positions"};
constexpr const char* kComputeParams[] = {"self", "measurements", "initial_position"};
constexpr const char* kGetSseParams[] = {"self"};
constexpr const char* kMseParams[] = {"self", "x", "locations", "distances"};
constexpr const char* kMseLocals[] = {"mse", "idx", "location", "distance",
                                      "distance_calculated"};
constexpr const char* kOptimizeParams[] = {"self", "measurements", "initial_position"};
constexpr const char* kOptimizeLocals[] = {"result", "pos"};

MethodRuntime init_rt, set_anchors_rt, compute_rt, get_sse_rt, mse_rt, optimize_rt;

const MethodSpec kInit{"__init__", "DebugPostionEngine.__init__", kInitParams, {},
                       kLineInit, CallKind::kMultiParameter, init_body, &init_rt};
const MethodSpec kSetAnchors{"set_anchor_positions",
                             "DebugPostionEngine.set_anchor_positions",
                             kSetAnchorsParams,
                             {},
                             kLineSetAnchors,
                             CallKind::kMultiParameter,
                             set_anchors_body,
                             &set_anchors_rt};
const MethodSpec kCompute{"compute_tag_position",
                          "DebugPostionEngine.compute_tag_position",
                          kComputeParams,
                          {},
                          kLineCompute,
                          CallKind::kMultiParameter,
                          compute_body,
                          &compute_rt};
const MethodSpec kGetSse{"get_sse", "DebugPostionEngine.get_sse", kGetSseParams, {},
                         kLineGetSse, CallKind::kOneArgument, get_sse_body, &get_sse_rt};
const MethodSpec kMse{"_mse", "DebugPostionEngine._mse", kMseParams, kMseLocals,
                      kLineMse, CallKind::kMultiParameter, mse_body, &mse_rt};
const MethodSpec kOptimize{"_optimize", "DebugPostionEngine._optimize", kOptimizeParams,
                           kOptimizeLocals, kLineOptimize, CallKind::kMultiParameter,
                           optimize_body, &optimize_rt};

const MethodSpec* const kMethods[] = {&kInit, &kSetAnchors, &kCompute,
                                      &kGetSse, &kMse, &kOptimize};

}  // namespace

int prepare_engine() {
  const char* off = std::getenv("LVDE_NO_FAST_PATHS");
  state.fast_paths = off == nullptr || off[0] == '\0' || std::strcmp(off, "0") == 0;
  if (minimize_kwnames != nullptr) return 0;
  minimize_kwnames = PyTuple_Pack(3, str.args, str.method, str.options);
  return minimize_kwnames == nullptr ? -1 : 0;
}

const ClassSpec kEngineClass{"DebugPostionEngine", &Strings::DebugPostionEngine, kLineClass,
                             kMethods};

}  // namespace lvde
