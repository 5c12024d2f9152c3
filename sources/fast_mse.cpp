// The error function's fast loop (see fast_mse.hpp).
//
// The generic code runs, per pair, these host operations: x[i] and the
// anchor's attribute (reads), x[i] - a (subtraction), ** 2 (power), +
// (addition), math.sqrt, - distance, ** 2 and += on the running sum. This
// loop does every read with the host's own operation, in the same order,
// and every arithmetic step on doubles where both operands are of a kind
// for which the host's operation is a plain IEEE operation on doubles:
// exact host floats, small exact ints and NumPy float64 values. Anything
// else, and any step whose result on doubles might differ from the host's
// (a result that is not finite, a square in or near the subnormal range,
// which the host float power or NumPy may report), goes to the host's
// number protocol with the objects already read, and the loop goes on.
// Doubles are immutable values and every object read is held, so code of
// the caller's that runs during a read can change what is read next, but
// never what was read before; nothing read is trusted after such code
// except through what the loop holds. A release that may free an object
// runs code too (a finaliser, a weak reference's callback), exactly like a
// read that calls back: the loop's own releases of one pair's values are
// counted as such (docs/ARCHITECTURE.md, "Conventions").
#include "fast_mse.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <utility>

#include "compat.hpp"
#include "fast_inline.hpp"
#include "host_ops.hpp"
#include "item_access.hpp"
#include "libm_square.hpp"
#include "numpy_scalar.hpp"
#include "outcome.hpp"
#include "slot_cache.hpp"
#include "sqrt_binding.hpp"

namespace lvde {
namespace fast {
namespace {

// ---------------------------------------------------------------------------
// Numbers.

enum class Kind : unsigned char {
  kObject,  // only the host object is known: host operations only
  kFloat,   // exact host float
  kInt,     // exact host int of at most kIntLimit in magnitude
  kNumpy,   // exact numpy.float64
};

// Ints read from the caller: their differences, the squares of those and
// sums of two such squares are all exact both as host ints and as doubles.
constexpr long kIntLimit = 1L << 25;
constexpr double kIntDifferenceLimit = 2.0 * kIntLimit;

// A value of the loop: the host object once there is one, and for the fast
// kinds its value. Values computed on doubles have no object until a host
// operation needs one.
struct Number {
  Ref obj;
  double v = 0.0;
  Kind kind = Kind::kObject;

  Number() = default;
  Number(double value, Kind k) : v(value), kind(k) {}
  bool fast() const { return kind != Kind::kObject; }
};

// The value of an exact float, small exact int or numpy.float64.
LVDE_INLINE bool fast_value(PyObject* o, double& v, Kind& k) {
  PyTypeObject* type = Py_TYPE(o);
  if (type == &PyFloat_Type) {
    v = PyFloat_AS_DOUBLE(o);
    k = Kind::kFloat;
    return true;
  }
  if (type == &PyLong_Type) {
    int overflow = 0;
    const long n = PyLong_AsLongAndOverflow(o, &overflow);
    if (overflow != 0 || n > kIntLimit || n < -kIntLimit) return false;
    v = static_cast<double>(n);
    k = Kind::kInt;
    return true;
  }
  if (is_float64(type)) {
    v = PyFloat_AS_DOUBLE(o);
    k = Kind::kNumpy;
    return true;
  }
  return false;
}

// The value of `owned`, an object read or returned by the host.
LVDE_INLINE Number number(Ref owned) {
  Number n;
  if (!fast_value(owned.get(), n.v, n.kind)) n.kind = Kind::kObject;
  n.obj = std::move(owned);
  return n;
}

// Gives `n` its host object, made as the host makes such a value.
LVDE_COLD Status materialize(Number& n) {
  if (n.obj) return Status::ok;
  switch (n.kind) {
    case Kind::kFloat:
      n.obj.reset(PyFloat_FromDouble(n.v));
      break;
    case Kind::kInt:
      n.obj.reset(PyLong_FromLong(static_cast<long>(n.v)));
      break;
    case Kind::kNumpy:
      n.obj.reset(new_float64(n.v));
      break;
    case Kind::kObject:
      break;
  }
  return n.obj ? Status::ok : Status::failed;
}

// The kind of the result of a host operation on two fast kinds: NumPy's
// when either is NumPy's (numpy.float64 takes precedence over the host float
// it derives from), else the host float's, else the host int's.
LVDE_INLINE Kind combined(Kind a, Kind b) {
  if (a == Kind::kNumpy || b == Kind::kNumpy) return Kind::kNumpy;
  if (a == Kind::kFloat || b == Kind::kFloat) return Kind::kFloat;
  return Kind::kInt;
}

// s = x ** 2 for a value of kind k, where the result is certain: the host
// int power (exact), the host float power (pow(|x|, 2.0)) or NumPy's
// float64 power (pow(x, 2.0)).
LVDE_INLINE bool fast_square(double x, Kind k, double& s) {
  if (k == Kind::kInt) {
    s = x * x;
    return std::fabs(x) <= kIntDifferenceLimit;
  }
  if (common_square(x, s)) return true;
  if (!std::isfinite(x)) return false;
  s = libm_square(k == Kind::kNumpy ? x : std::fabs(x));
  return ordinary_square(x, s);
}

using HostOperation = PyObject* (*)(PyObject*, PyObject*);

// `out` = operation(a, b) by the host, releasing both operands after it.
LVDE_COLD Status host_binary(Number& out, Number& a, Number& b, HostOperation operation) {
  if (materialize(a) == Status::failed || materialize(b) == Status::failed) return Status::failed;
  Ref result(operation(a.obj.get(), b.obj.get()));
  b = Number();
  a = Number();
  if (!result) return Status::failed;
  out = number(std::move(result));
  return Status::ok;
}

PyObject* host_square(PyObject* base, PyObject*) {
  return PyNumber_Power(base, numbers.int_2, Py_None);
}

// a - b. Sums, differences and squares of finite doubles whose results are
// finite raise no floating-point report (a subnormal difference is exact).
LVDE_INLINE Status subtract(Number& out, Number& a, Number& b) {
  if (a.fast() && b.fast()) {
    const double d = a.v - b.v;
    const Kind k = combined(a.kind, b.kind);
    if (k == Kind::kInt || std::isfinite(d)) {
      b = Number();
      a = Number();
      out = Number(d, k);
      return Status::ok;
    }
  }
  return host_binary(out, a, b, PyNumber_Subtract);
}

// a + b, and the running sum's +=, which for these kinds is the same.
LVDE_INLINE Status add(Number& out, Number& a, Number& b, HostOperation operation) {
  if (a.fast() && b.fast()) {
    const double s = a.v + b.v;
    if (std::isfinite(s)) {
      const Kind k = combined(a.kind, b.kind);
      b = Number();
      a = Number();
      out = Number(s, k);
      return Status::ok;
    }
  }
  return host_binary(out, a, b, operation);
}

// a ** 2.
LVDE_INLINE Status square(Number& out, Number& a) {
  double s;
  if (a.fast() && fast_square(a.v, a.kind, s)) {
    const Kind k = a.kind;
    a = Number();
    out = Number(s, k);
    return Status::ok;
  }
  Number two;
  two.obj = Ref::borrow(numbers.int_2);
  return host_binary(out, a, two, host_square);
}

// Whether dropping one reference to `o` (null or not) may run code: where
// it is the last one, of an object whose release is not certain to run
// none (host floats and ints never run any).
LVDE_INLINE bool release_may_run_code(PyObject* o) {
  return o != nullptr && Py_REFCNT(o) == 1 && !PyFloat_CheckExact(o) && !PyLong_CheckExact(o);
}

// ---------------------------------------------------------------------------
// Reads.

// x[i]. Exact lists and tuples, and exact one-dimensional NumPy arrays of
// native float64, are read without running code; the array's item is the
// numpy.float64 that indexing would make, kept as its value.
LVDE_INLINE Status read_component(Number& out, PyObject* x, Py_ssize_t i) {
  PyTypeObject* type = Py_TYPE(x);
  if (kFreeThreaded && type == &PyList_Type) {
    // Another thread may change the list: its item with the reference.
    if (PyObject* item = next_item(x, i)) {
      out = number(Ref(item));
      return Status::ok;
    }
  } else if (type == &PyList_Type || type == &PyTuple_Type) {
    if (i < Py_SIZE(x)) {
      out = number(Ref::borrow(sequence_item(x, i)));
      return Status::ok;
    }
  } else {
    double v;
    if (float64_component(x, i, v)) {
      out = Number(v, Kind::kNumpy);
      return Status::ok;
    }
  }
  Ref item(item_at(x, i));
  if (!item) return Status::failed;
  out = number(std::move(item));
  return Status::ok;
}

LVDE_INLINE Status read_attribute(Number& out, PyObject* o, PyObject* name) {
  Ref value(get_attribute(o, name));
  if (!value) return Status::failed;
  out = number(std::move(value));
  return Status::ok;
}

// ---------------------------------------------------------------------------
// The call of `math.sqrt` (resolved and bound in sqrt_binding.hpp).

// sqrt(s); the host's own takes the correctly rounded root of its argument
// converted to a double, which for these kinds runs no code.
LVDE_INLINE Status call_sqrt(Number& out, PyObject* sqrt, bool sqrt_is_math, Number& s) {
  if (sqrt_is_math && s.fast() && s.v >= 0.0 && s.v <= DBL_MAX) {
    out = Number(std::sqrt(s.v), Kind::kFloat);
    s = Number();
    return Status::ok;
  }
  if (materialize(s) == Status::failed) return Status::failed;
  Ref root(PyObject_CallOneArg(sqrt, s.obj.get()));
  s = Number();
  if (!root) return Status::failed;
  out = number(std::move(root));
  return Status::ok;
}

// ---------------------------------------------------------------------------
// One pair.
//
// The fast track below reads and computes the pair on doubles while every
// value is of a fast kind and every step's result is certain; the objects
// it reads are all of those kinds, whose release runs no code, so they are
// held until the pair is done. At the first value or step that is not, it
// hands what it has over to the general steps, which go on from there.

// The general steps of the planar distance, from any of them on.
enum class Step { kReadX0, kSubtractX, kReadX1, kSubtractY, kAdd, kSqrt };

struct PairValues {
  Number x0, ax, dx, dx2, x1, ay, dy, dy2, sum;
};

LVDE_COLD Status planar_distance_from(Step step, PairValues& p, Number& root, PyObject* x,
                                      PyObject* location, PyObject* sqrt, bool sqrt_is_math) {
  switch (step) {
    case Step::kReadX0:
      if (read_component(p.x0, x, 0) == Status::failed ||
          read_attribute(p.ax, location, strings.x) == Status::failed) {
        return Status::failed;
      }
      [[fallthrough]];
    case Step::kSubtractX:
      if (subtract(p.dx, p.x0, p.ax) == Status::failed || square(p.dx2, p.dx) == Status::failed) {
        return Status::failed;
      }
      [[fallthrough]];
    case Step::kReadX1:
      if (read_component(p.x1, x, 1) == Status::failed ||
          read_attribute(p.ay, location, strings.y) == Status::failed) {
        return Status::failed;
      }
      [[fallthrough]];
    case Step::kSubtractY:
      if (subtract(p.dy, p.x1, p.ay) == Status::failed || square(p.dy2, p.dy) == Status::failed) {
        return Status::failed;
      }
      [[fallthrough]];
    case Step::kAdd:
      if (add(p.sum, p.dx2, p.dy2, PyNumber_Add) == Status::failed) return Status::failed;
      [[fallthrough]];
    case Step::kSqrt:
      break;
  }
  return call_sqrt(root, sqrt, sqrt_is_math, p.sum);
}

PyObject* in_place_add(PyObject* a, PyObject* b) { return PyNumber_InPlaceAdd(a, b); }

// mse += (distance_calculated - distance) ** 2 by the general steps.
LVDE_COLD Status accumulate(Number& mse, const Number& calculated, PyObject* distance) {
  Number dc, d, residual, square_residual, next;
  if (calculated.obj) dc.obj = Ref::borrow(calculated.obj.get());
  dc.v = calculated.v;
  dc.kind = calculated.kind;
  d = number(Ref::borrow(distance));
  if (subtract(residual, dc, d) == Status::failed ||
      square(square_residual, residual) == Status::failed ||
      add(next, mse, square_residual, in_place_add) == Status::failed) {
    return Status::failed;
  }
  mse = std::move(next);
  return Status::ok;
}

// x[i] when reading it runs no code and gives a value of a fast kind: the
// value, and the item itself (borrowed) unless it is an array's.
LVDE_INLINE bool fast_component(PyObject* x, Py_ssize_t i, double& v, Kind& k, PyObject*& item) {
  PyTypeObject* type = Py_TYPE(x);
  if (type == &PyList_Type || type == &PyTuple_Type) {
    if (i >= Py_SIZE(x)) return false;
    item = sequence_item(x, i);
    return fast_value(item, v, k);
  }
  item = nullptr;
  if (!float64_component(x, i, v)) return false;
  k = Kind::kNumpy;
  return true;
}

// The anchor classes whose instances' `x` and `y` are read from their own
// storage.
SlotCache<2> anchor_class;

// ---------------------------------------------------------------------------
// The fast track of the planar distance.

// References taken by the fast track, released when the pair is done. Only
// objects of fast kinds are taken for good (their release runs no code);
// before anything that may run code, the borrowed objects that the track
// still needs afterwards are taken too.
struct Held {
  // Without the interpreter lock the vector's list items are taken too.
  PyObject* items[kFreeThreaded ? 8 : 6];
  int n = 0;
  void add(PyObject* borrowed) { take(Py_NewRef(borrowed)); }
  void take(PyObject* owned) { items[n++] = owned; }
  ~Held() {
    while (n > 0) Py_DECREF(items[--n]);
  }
};

// fast_component(), where the item read is held by `held` until the pair
// is done: without the interpreter lock another thread may take a list's
// item out and free it, so a list's item is taken with its reference.
LVDE_INLINE bool held_component(PyObject* x, Py_ssize_t i, double& v, Kind& k, PyObject*& item,
                                Held& held) {
  if (kFreeThreaded && PyList_CheckExact(x)) {
    item = next_item(x, i);
    if (item == nullptr) return false;
    held.take(item);
    return fast_value(item, v, k);
  }
  return fast_component(x, i, v, k, item);
}

LVDE_INLINE Number held_number(PyObject* o, double v, Kind k) {
  Number n(v, k);
  if (o != nullptr) n.obj = Ref::borrow(o);
  return n;
}

// What the fast track has read and computed of a pair when it hands over;
// only the fields of the steps done are set. The objects are borrowed and
// alive: either held, or not yet exposed to any code.
struct Track {
  double x0, ax, dx2, x1, ay, dy2;
  Kind kind_x0, kind_ax, kind_dx2, kind_x1, kind_ay, kind_dy2;
  PyObject* x0_obj;  // null for an array's item
  PyObject* ax_obj;
  PyObject* x1_obj;
  PyObject* ay_obj;
};

// Hands the track over to the general steps at `step`. At kSubtractX and
// kSubtractY, `owned`, if not null, is the anchor coordinate just read,
// which is not of a fast kind.
LVDE_COLD Status hand_over(Step step, const Track& t, PyObject* owned, Number& root, PyObject* x,
                           PyObject* location, PyObject* sqrt, bool sqrt_is_math) {
  Ref sqrt_ref = Ref::borrow(sqrt);
  PairValues p;
  switch (step) {
    case Step::kReadX0:
      break;
    case Step::kSubtractX:
      p.x0 = held_number(t.x0_obj, t.x0, t.kind_x0);
      p.ax = owned != nullptr ? number(Ref(owned)) : held_number(t.ax_obj, t.ax, t.kind_ax);
      break;
    case Step::kReadX1:
      p.dx2 = Number(t.dx2, t.kind_dx2);
      break;
    case Step::kSubtractY:
      p.dx2 = Number(t.dx2, t.kind_dx2);
      p.x1 = held_number(t.x1_obj, t.x1, t.kind_x1);
      p.ay = owned != nullptr ? number(Ref(owned)) : held_number(t.ay_obj, t.ay, t.kind_ay);
      break;
    case Step::kAdd:
    case Step::kSqrt:
      p.dx2 = Number(t.dx2, t.kind_dx2);
      p.dy2 = Number(t.dy2, t.kind_dy2);
      step = Step::kAdd;
      break;
  }
  return planar_distance_from(step, p, root, x, location, sqrt, sqrt_is_math);
}

// location.<name> as the generic lookup gives it: read from the instance's
// storage when its class is the remembered one (borrowed, `*owned` false),
// else by the generic lookup after `pin` has taken what the track still
// needs (a new reference, `*owned` true).
template <typename Pin>
LVDE_INLINE PyObject* read_anchor(PyObject* location, bool known, PyObject* name, Py_ssize_t& slot,
                                  bool& owned, Pin pin) {
  if (known) {
    PyObject* value = compat::instance_value(location, name, slot);
    if (value != nullptr) {
      owned = false;
      return value;
    }
  }
  pin();
  owned = true;
  return get_attribute(location, name);
}

// x[0] and x[1] as a pair read them that ran no code of the caller's: the
// same values (and items) for the next such pair.
struct Vector {
  double x0, x1;
  Kind kind_x0, kind_x1;
  PyObject* x0_obj;  // borrowed, alive while no code runs
  PyObject* x1_obj;
};

// distance_calculated = math.sqrt((x[0] - location.x) ** 2 + (x[1] - location.y) ** 2)
// With `known_vector`, x[0] and x[1] are taken from `vector`, read so by the
// pair before, with no code of the caller's run since; otherwise they are
// read and kept there. `quiet` tells whether the pair ran no code of the
// caller's: every read the fast way, every step on doubles.
LVDE_INLINE Status planar_distance(Number& root, PyObject* x, PyObject* location, PyObject* sqrt,
                                   bool sqrt_is_math, bool known_vector, Vector& vector,
                                   bool& quiet) {
  Held held;
  Track t;
  bool sqrt_held = false, owned = false;
  quiet = false;
  // Without the interpreter lock the loop owns the function it resolved for
  // the pair (no binding is made), and another reference taken here would
  // only be one more change of a count that every thread's pairs change.
  auto pin_sqrt = [&] {
    if (!kFreeThreaded && !sqrt_held) held.add(sqrt);
    sqrt_held = true;
  };
  if (known_vector) {
    t.x0 = vector.x0;
    t.kind_x0 = vector.kind_x0;
    t.x0_obj = vector.x0_obj;
  } else if (!held_component(x, 0, t.x0, t.kind_x0, t.x0_obj, held)) {
    return hand_over(Step::kReadX0, t, nullptr, root, x, location, sqrt, sqrt_is_math);
  }
  // After a quiet pair, a class that its check found unchanged still is.
  PyObject* const names[] = {strings.x, strings.y};
  bool known = (known_vector && Py_TYPE(location) == anchor_class.type()) ||
               anchor_class.knows(Py_TYPE(location), names);
  PyObject* a = read_anchor(location, known, strings.x, anchor_class.slot(0), owned, [&] {
    pin_sqrt();
    if (t.x0_obj != nullptr) held.add(t.x0_obj);
  });
  if (a == nullptr) return Status::failed;
  if (!fast_value(a, t.ax, t.kind_ax)) {
    if (!owned) Py_INCREF(a);
    return hand_over(Step::kSubtractX, t, a, root, x, location, sqrt, sqrt_is_math);
  }
  if (owned) held.take(a);
  t.ax_obj = a;
  t.kind_dx2 = combined(t.kind_x0, t.kind_ax);
  if (!fast_square(t.x0 - t.ax, t.kind_dx2, t.dx2)) {
    return hand_over(Step::kSubtractX, t, nullptr, root, x, location, sqrt, sqrt_is_math);
  }
  if (known_vector && !owned) {
    t.x1 = vector.x1;
    t.kind_x1 = vector.kind_x1;
    t.x1_obj = vector.x1_obj;
  } else if (!held_component(x, 1, t.x1, t.kind_x1, t.x1_obj, held)) {
    return hand_over(Step::kReadX1, t, nullptr, root, x, location, sqrt, sqrt_is_math);
  }
  const bool quiet_x = !owned;
  // A generic read may have run code that changed the class.
  if (owned) known = anchor_class.knows(Py_TYPE(location), names);
  a = read_anchor(location, known, strings.y, anchor_class.slot(1), owned, [&] {
    pin_sqrt();
    if (t.x1_obj != nullptr) held.add(t.x1_obj);
  });
  if (a == nullptr) return Status::failed;
  if (!fast_value(a, t.ay, t.kind_ay)) {
    if (!owned) Py_INCREF(a);
    return hand_over(Step::kSubtractY, t, a, root, x, location, sqrt, sqrt_is_math);
  }
  if (owned) held.take(a);
  t.ay_obj = a;
  t.kind_dy2 = combined(t.kind_x1, t.kind_ay);
  if (!fast_square(t.x1 - t.ay, t.kind_dy2, t.dy2)) {
    return hand_over(Step::kSubtractY, t, nullptr, root, x, location, sqrt, sqrt_is_math);
  }
  const double sum = t.dx2 + t.dy2;
  if (!sqrt_is_math || !(sum <= DBL_MAX)) {
    return hand_over(Step::kAdd, t, nullptr, root, x, location, sqrt, sqrt_is_math);
  }
  // The host's sqrt takes the correctly rounded root of its argument as a
  // double, which it reads from these kinds without running code.
  root = Number(std::sqrt(sum), Kind::kFloat);
  quiet = quiet_x && !owned;
  if (quiet) vector = {t.x0, t.x1, t.kind_x0, t.kind_x1, t.x0_obj, t.x1_obj};
  return Status::ok;
}

// mse += (distance_calculated - distance) ** 2
// `quiet` is left as it is when done on doubles, and cleared otherwise.
LVDE_INLINE Status accumulate_fast(Number& mse, const Number& calculated, PyObject* distance,
                                   bool& quiet) {
  double d, square;
  Kind kd;
  if (calculated.kind == Kind::kFloat && mse.fast() && fast_value(distance, d, kd)) {
    const Kind kr = combined(Kind::kFloat, kd);
    const double next = mse.v;
    if (fast_square(calculated.v - d, kr, square) && std::isfinite(next + square)) {
      mse.obj.reset();
      mse.v = next + square;
      mse.kind = combined(mse.kind, kr);
      return Status::ok;
    }
  }
  quiet = false;
  return accumulate(mse, calculated, distance);
}

// ---------------------------------------------------------------------------
// Quiet stretches.
//
// After a quiet pair, and from a pair whose `math.sqrt` and vector reads
// are known to run no code, the pairs are taken by a narrower track while
// they keep to its one shape: the anchor of a remembered class with
// exact float coordinates in its own storage, an exact float distance, and
// every step certain on doubles. Its reads run no code and it changes
// nothing until a pair is done, so a pair that does not keep to the shape
// is left, unread as far as anyone can tell, to the loop's general steps.
// The arithmetic is that of the fast track, step for step.

struct Stretch {
  PyObject* location = nullptr;  // the last pair's items (borrowed: the
  PyObject* distance = nullptr;  // sequences hold them while no code runs)
  double calculated = 0.0;
};

// Takes pairs i, i + 1, ... (at most `budget`) while each keeps to the
// shape; returns how many it took, adding their squares to `mse`, whose
// kind is a fast one.
LVDE_INLINE Py_ssize_t quiet_stretch(Py_ssize_t i, Py_ssize_t budget, PyObject* locations,
                                     PyObject* distances, const Vector& vector, Number& mse,
                                     Stretch& last) {
  // The class of the last anchor, its entry, and the entries whose stamp
  // this stretch has checked (no code runs here, so they stay valid).
  PyTypeObject* type = nullptr;
  int entry = -1;
  unsigned checked = 0;
  const Kind kind_dx2 = combined(vector.kind_x0, Kind::kFloat);
  const Kind kind_dy2 = combined(vector.kind_x1, Kind::kFloat);
  double sum_of_squares = mse.v;
  // No code runs here, so the sequences keep their items and lengths.
  PyObject* const* const location_items = sequence_items(locations);
  PyObject* const* const distance_items = sequence_items(distances);
  const Py_ssize_t end = std::min({Py_SIZE(locations), Py_SIZE(distances), i + budget});
  const Py_ssize_t first = i;
  for (; i < end; ++i) {
    PyObject* location = location_items[i];
    PyObject* distance = distance_items[i];
    if (!PyFloat_CheckExact(distance)) break;
    if (Py_TYPE(location) != type) {
      type = Py_TYPE(location);
      entry = anchor_class.index_of(type);
      if (entry < 0) break;
      const unsigned bit = 1u << entry;
      if ((checked & bit) == 0) {
        if (!anchor_class.valid(entry)) break;
        checked |= bit;
      }
    }
    PyObject* ax = compat::instance_value(location, strings.x, anchor_class.slot(entry, 0));
    if (ax == nullptr || !PyFloat_CheckExact(ax)) break;
    PyObject* ay = compat::instance_value(location, strings.y, anchor_class.slot(entry, 1));
    if (ay == nullptr || !PyFloat_CheckExact(ay)) break;
    double dx2, dy2, square;
    if (!fast_square(vector.x0 - PyFloat_AS_DOUBLE(ax), kind_dx2, dx2) ||
        !fast_square(vector.x1 - PyFloat_AS_DOUBLE(ay), kind_dy2, dy2)) {
      break;
    }
    const double sum = dx2 + dy2;
    if (!(sum <= DBL_MAX)) break;
    const double root = std::sqrt(sum);
    if (!fast_square(root - PyFloat_AS_DOUBLE(distance), Kind::kFloat, square) ||
        !std::isfinite(sum_of_squares + square)) {
      break;
    }
    sum_of_squares += square;
    last.location = location;
    last.distance = distance;
    last.calculated = root;
  }
  const Py_ssize_t done = i - first;
  if (done > 0) {
    mse.obj.reset();
    mse.v = sum_of_squares;
    mse.kind = combined(mse.kind, Kind::kFloat);
  }
  return done;
}

PyObject* true_divide(PyObject* a, PyObject* b) { return PyNumber_TrueDivide(a, b); }

// The running sum's value once the loop is done, as a host object.
PyObject* result_of(Number& n) {
  if (materialize(n) == Status::failed) return nullptr;
  return n.obj.release();
}

// return mse / len(distances), where `n` is that length: on doubles where
// the sum is of a fast kind and the quotient certain, else by the host's
// division.
LVDE_INLINE PyObject* mean_of(const Function& m, const Lines& lines, Number& mse, Py_ssize_t n) {
  if (n > 0 && (mse.kind == Kind::kFloat || mse.kind == Kind::kNumpy)) {
    const double q = mse.v / static_cast<double>(n);
    // A NumPy quotient in the subnormal range would be reported.
    if (mse.kind == Kind::kFloat || mse.v == 0.0 || std::fabs(q) >= DBL_MIN) {
      PyObject* value = mse.kind == Kind::kFloat ? PyFloat_FromDouble(q) : new_float64(q);
      if (value == nullptr) return raise_at(m, lines.divide);
      return value;
    }
  }
  Number count;
  count.obj.reset(PyLong_FromSsize_t(n));
  if (!count.obj) return raise_at(m, lines.divide);
  Number quotient;
  if (host_binary(quotient, mse, count, true_divide) == Status::failed) {
    return raise_at(m, lines.divide);
  }
  return result_of(quotient);
}

}  // namespace

Taken mean_squared_residual_at(const PlainPairs& p, double x0, double x1, double& value) {
  // The steps of the fast track for a vector of NumPy float64 items: the
  // offsets and their squares are NumPy's, the root is the host float's,
  // each residual is of the kind of its range.
  double mse = 0.0;
  bool numpy = false;
  for (Py_ssize_t i = 0; i < p.count; ++i) {
    double dx2, dy2, square;
    const double dx = x0 - p.anchor_x[i];
    const double dy = x1 - p.anchor_y[i];
    if (!std::isfinite(dx) || !std::isfinite(dy) || !fast_square(dx, Kind::kNumpy, dx2) ||
        !fast_square(dy, Kind::kNumpy, dy2)) {
      return Taken::declined;
    }
    const double sum = dx2 + dy2;
    if (!(sum <= DBL_MAX)) return Taken::declined;
    const double residual = std::sqrt(sum) - p.distance[i];
    const Kind kind = p.numpy_distance[i] ? Kind::kNumpy : Kind::kFloat;
    if (!std::isfinite(residual) || !fast_square(residual, kind, square) ||
        !std::isfinite(mse + square)) {
      return Taken::declined;
    }
    mse += square;
    numpy = numpy || p.numpy_distance[i];
  }
  const double q = mse / static_cast<double>(p.length);
  // A NumPy quotient in the subnormal range would be reported.
  if (numpy && mse != 0.0 && !(std::fabs(q) >= DBL_MIN)) return Taken::declined;
  value = q;
  return Taken::done;
}

PyObject* vector_item(PyObject* x, Py_ssize_t i) {
  double v;
  if (kFastPaths && float64_component(x, i, v)) return new_float64(v);
  return item_at(x, i);
}

bool applies(PyObject* locations, PyObject* distances) {
  return recorded.zip == reinterpret_cast<PyObject*>(&PyZip_Type) && exact_sequence(locations) &&
         exact_sequence(distances);
}

#if LVDE_FREE_THREADED
// Without the interpreter lock any other thread may run between any two
// instructions here, so nothing the loop reads is trusted beyond the
// reference it holds: every pair takes `math.sqrt` from the thread's own
// binding where that holds (sqrt_binding.hpp), else resolves it, and reads
// its items and attributes anew with references taken by the host (no
// remembered vector, no quiet pairs, no stretches, no slot cache), and only the
// arithmetic on doubles of the fast kinds is the loop's own: the fast
// track of each pair, with the general steps where it hands over. The
// reads are the generic code's, in its order, and so are the signal
// checks, at every pair.
PyObject* mean_squared_residual(const Function& m, const Lines& lines, PyObject* x,
                                PyObject* locations, PyObject* distances) {
  // The running sum starts as the value 0.0, made as a float only where a
  // host operation needs it: the shared one would take a reference that
  // every thread's calls change.
  Number mse(0.0, Kind::kFloat);
  Ref location, distance;
  Number calculated;
  PyObject* const globals = m.globals;
#if defined(LVDE_DICT_TAG_UNLOCKED)
  // math.sqrt as this thread bound it (sqrt_binding.hpp), while it holds;
  // the binding is held, and counted among the calls under way, until the
  // loop is done.
  struct Depth {
    Ref holder;
    ThreadSqrt* binding;
    Depth() : binding(thread_sqrt(holder)) {
      if (binding != nullptr) ++binding->depth;
    }
    ~Depth() {
      if (binding != nullptr) --binding->depth;
    }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
  } depth;
#endif
  for (Py_ssize_t i = 0;; ++i) {
    if (PyErr_CheckSignals() < 0) return raise_at(m, lines.pairs);
    Ref next_location(next_item(locations, i));
    if (!next_location) break;
    Ref next_distance(next_item(distances, i));
    if (!next_distance) break;
    location = std::move(next_location);
    distance = std::move(next_distance);
    Ref sqrt_owner;
    bool sqrt_is_math = false;
    PyObject* sqrt = nullptr;
#if defined(LVDE_DICT_TAG_UNLOCKED)
    sqrt = thread_bound_sqrt(depth.binding, globals);
    sqrt_is_math = sqrt != nullptr;
#endif
    if (sqrt == nullptr) {
      sqrt = resolve_sqrt(globals, sqrt_is_math, sqrt_owner);
      if (sqrt == nullptr) return raise_at(m, lines.planar_distance);
#if defined(LVDE_DICT_TAG_UNLOCKED)
      if (sqrt_is_math && sqrt_owner) thread_remember_sqrt(depth.binding, globals, sqrt);
#endif
    }
    Number root;
    Vector unused{};
    bool quiet = false;
    if (planar_distance(root, x, location.get(), sqrt, sqrt_is_math, /*known_vector=*/false, unused,
                        quiet) == Status::failed) {
      return raise_at(m, lines.planar_distance);
    }
    sqrt_owner.reset();
    calculated = std::move(root);
    if (accumulate_fast(mse, calculated, distance.get(), quiet) == Status::failed) {
      return raise_at(m, lines.accumulate);
    }
  }
  // return mse / len(distances), the length read whole: another thread may
  // change the list.
  const Py_ssize_t n = PyList_CheckExact(distances) ? PyList_GET_SIZE(distances)
                                                    : PyTuple_GET_SIZE(distances);
  return mean_of(m, lines, mse, n);
}
#else
// Built twice on x86-64, once for processors with fused multiply-add, which
// then computes the error of a square in one instruction (see square_error);
// the loader picks the one for the processor.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("fma", "default")))
#endif
PyObject* mean_squared_residual(const Function& m, const Lines& lines, PyObject* x,
                                PyObject* locations, PyObject* distances) {
  Number mse;
  mse.obj = Ref::borrow(numbers.float_0_0);
  mse.v = 0.0;
  mse.kind = Kind::kFloat;
  PyObject* const globals = m.globals;
  // The loop's variables, kept from one pair to the next as a frame keeps
  // its locals, and released after the result is made.
  Ref location, distance;
  Number calculated;
  // After a pair that ran no code of the caller's, nothing but a signal
  // handler can run code before the next pair reads: such pairs skip the
  // resolving of math.sqrt and the reading of x[0] and x[1], and run pending
  // signal handlers every kSignalStride pairs (a signal that arrives during
  // them is run as if it had arrived a few pairs later). After any other
  // pair, signal handlers run and everything is read anew, as the generic
  // loop does at every pair.
  constexpr int kSignalStride = 32;
  bool quiet = false;
  int quiet_pairs = 0;
  bool sqrt_is_math = false;
  PyObject* sqrt = nullptr;
  Vector vector{};
  // Pairs i, i + 1, ... by the narrow track with `from` as the vector, at
  // most `budget` of them: true when it took any, with the loop's state as
  // after the last one taken (a quiet pair, counted among the quiet ones).
  // Inlined at both uses, so that it is built for the processor of the
  // clone that calls it (with fused multiply-add in the one that has it).
  auto take_stretch = [&](Py_ssize_t& i, const Vector& from,
                          Py_ssize_t budget) LVDE_ALWAYS_INLINE_LAMBDA {
    // The stretch replaces the loop's variables after reading ahead, so
    // only where releasing their values runs no code.
    if (release_may_run_code(location.get()) || release_may_run_code(distance.get()) ||
        release_may_run_code(calculated.obj.get())) {
      return false;
    }
    Stretch last;
    const Py_ssize_t done = quiet_stretch(i, budget, locations, distances, from, mse, last);
    if (done == 0) return false;
    vector = from;
    quiet = true;
    quiet_pairs = static_cast<int>(kSignalStride - budget + done - 1);
    // The last pair's items are held by the sequences, and the releases
    // above are of values held elsewhere too.
    location = Ref::borrow(last.location);
    distance = Ref::borrow(last.distance);
    calculated = Number(last.calculated, Kind::kFloat);
    i += done - 1;
    return true;
  };
  for (Py_ssize_t i = 0;; ++i) {
    if (!quiet || ++quiet_pairs == kSignalStride) {
      quiet = false;
      quiet_pairs = 0;
      if (PyErr_CheckSignals() < 0) return raise_at(m, lines.pairs);
    }
    // This pair and the next ones, up to the next signal check.
    if (quiet && sqrt_is_math && mse.fast() &&
        take_stretch(i, vector, kSignalStride - quiet_pairs)) {
      continue;
    }
    // zip(locations, distances) over their iterators, which read the
    // current length at every step; an item taken from `locations` is
    // dropped when `distances` has ended.
    Ref next_location(next_item(locations, i));
    if (!next_location) break;
    Ref next_distance(next_item(distances, i));
    if (!next_distance) break;
    // Releasing the previous pair's values runs code where it frees one
    // (a finaliser, a weak reference's callback): then this pair trusts
    // nothing remembered.
    if (release_may_run_code(location.get()) || release_may_run_code(distance.get())) {
      quiet = false;
    }
    location = std::move(next_location);
    distance = std::move(next_distance);

    Ref sqrt_owner;
    const bool known = quiet;
    if (!known) {
      sqrt = resolve_sqrt(globals, sqrt_is_math, sqrt_owner);
      if (sqrt == nullptr) return raise_at(m, lines.planar_distance);
      // With `math.sqrt` remembered, this pair's reads of x run no code
      // either, and the narrow track can start here: with this pair, as the
      // sequences still hold it, up to the next signal check.
      Vector start;
      PyObject* x0_item;
      PyObject* x1_item;
      PyObject* const names[] = {strings.x, strings.y};
      if (!sqrt_owner && sqrt_is_math && mse.fast() &&
          fast_component(x, 0, start.x0, start.kind_x0, x0_item) &&
          fast_component(x, 1, start.x1, start.kind_x1, x1_item) && i < Py_SIZE(locations) &&
          i < Py_SIZE(distances) && sequence_item(locations, i) == location.get() &&
          sequence_item(distances, i) == distance.get() &&
          anchor_class.knows(Py_TYPE(location.get()), names)) {
        start.x0_obj = x0_item;
        start.x1_obj = x1_item;
        if (take_stretch(i, start, kSignalStride)) continue;
      }
    }
    Number root;
    if (planar_distance(root, x, location.get(), sqrt, sqrt_is_math, known, vector, quiet) ==
        Status::failed) {
      return raise_at(m, lines.planar_distance);
    }
    // A resolving that was not remembered may have run code, and so may
    // the release of the function it gave or of the previous pair's result.
    if (sqrt_owner || release_may_run_code(calculated.obj.get())) quiet = false;
    sqrt_owner.reset();
    calculated = std::move(root);
    if (accumulate_fast(mse, calculated, distance.get(), quiet) == Status::failed) {
      return raise_at(m, lines.accumulate);
    }
  }

  // return mse / len(distances)
  return mean_of(m, lines, mse, Py_SIZE(distances));
}
#endif

}  // namespace fast
}  // namespace lvde
