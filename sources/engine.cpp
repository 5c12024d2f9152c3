// The position engine: anchor set-up, the residual error function and the
// position solve through the module-level minimiser.
#include "methods.hpp"

namespace lvde {
namespace {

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
  if (PyObject_SetAttr(self, str.sse, num.int_0) < 0) return raise_at(m, kLineStoreSse);
  if (PyObject_SetAttr(self, str.nb_anchors, nb_anchors) < 0) {
    return raise_at(m, kLineStoreNbAnchors);
  }
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// set_anchor_positions(self, anchor_positions)
constexpr int kLineSetAnchors = 19;
constexpr int kLineStoreAnchors = 20;

PyObject* set_anchors_body(const Method& m, PyObject* const* a) {
  if (PyObject_SetAttr(a[0], str.anchor_positions, a[1]) < 0) {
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
  Ref optimize(PyObject_GetAttr(self, str.optimize_));
  if (!optimize) return raise_at(m, kLineComputeCall);
  Ref x(PyObject_GetAttr(initial_position, str.x));
  if (!x) return raise_at(m, kLineComputeCall);
  Ref y(PyObject_GetAttr(initial_position, str.y));
  if (!y) return raise_at(m, kLineComputeCall);
  Ref start(PyList_New(2));
  if (!start) return raise_at(m, kLineComputeCall);
  PyList_SET_ITEM(start.get(), 0, x.release());
  PyList_SET_ITEM(start.get(), 1, y.release());
  PyObject* call_args[] = {measurements, start.get()};
  PyObject* result = PyObject_Vectorcall(optimize.get(), call_args, 2, nullptr);
  if (result == nullptr) return raise_at(m, kLineComputeCall);
  return result;
}

// ---------------------------------------------------------------------------
// get_sse(self)
constexpr int kLineGetSse = 25;
constexpr int kLineReadSse = 26;

PyObject* get_sse_body(const Method& m, PyObject* const* a) {
  PyObject* sse = PyObject_GetAttr(a[0], str.sse);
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

PyObject* mse_body(const Method& m, PyObject* const* a) {
  PyObject *x = a[1], *locations = a[2], *distances = a[3];
  Ref mse = Ref::borrow(num.float_0_0);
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

// ---------------------------------------------------------------------------
// _optimize(self, measurements, initial_position)
constexpr int kLineOptimize = 38;
constexpr int kLineMinimize = 39;
constexpr int kLineReadMse = 40;
constexpr int kLineKeywords = 42;
constexpr int kLineOptions = 45;
constexpr int kLineStoreFun = 49;
constexpr int kLineNewPosition = 54;

PyObject* optimize_body(const Method& m, PyObject* const* a) {
  PyObject *self = a[0], *measurements = a[1], *initial_position = a[2];
  Ref minimize(lookup_global(m, str.minimize));
  if (!minimize) return raise_at(m, kLineMinimize);
  Ref objective(PyObject_GetAttr(self, str.mse_));
  if (!objective) return raise_at(m, kLineReadMse);
  Ref positional(PyTuple_Pack(2, objective.get(), initial_position));
  if (!positional) return raise_at(m, kLineMinimize);

  Ref keywords(PyDict_New());
  if (!keywords) return raise_at(m, kLineKeywords);
  Ref anchors(PyObject_GetAttr(self, str.anchor_positions));
  if (!anchors) return raise_at(m, kLineKeywords);
  Ref extra(PyTuple_Pack(2, anchors.get(), measurements));
  if (!extra || PyDict_SetItem(keywords.get(), str.args, extra.get()) < 0 ||
      PyDict_SetItem(keywords.get(), str.method, str.lbfgsb) < 0) {
    return raise_at(m, kLineKeywords);
  }
  Ref options(PyDict_New());
  if (!options || PyDict_SetItem(options.get(), str.ftol, num.float_0_1) < 0 ||
      PyDict_SetItem(options.get(), str.maxiter, num.int_10) < 0) {
    return raise_at(m, kLineOptions);
  }
  if (PyDict_SetItem(keywords.get(), str.options, options.get()) < 0) {
    return raise_at(m, kLineKeywords);
  }

  Ref result(PyObject_Call(minimize.get(), positional.get(), keywords.get()));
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

const ClassSpec kEngineClass{"DebugPostionEngine", &Strings::DebugPostionEngine, kLineClass,
                             kMethods};

}  // namespace lvde
