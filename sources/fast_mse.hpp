// The error function's fast loop: the same reads, in the same order, as the
// generic code, with the arithmetic done on doubles wherever that is
// certain to give the host's own result.
#pragma once

#include "function.hpp"
#include "host_ops.hpp"

namespace lvde {
namespace fast {

// The traceback lines of the error function's statements.
struct Lines {
  int pairs;            // for location, distance in zip(locations, distances)
  int planar_distance;  // distance_calculated = math.sqrt(...)
  int accumulate;       // mse += (distance_calculated - distance) ** 2
  int divide;           // return mse / len(distances)
};

// x[i] as the host gives it: a new reference, or null with an exception
// set. Item i of an exact one-dimensional NumPy array of native float64 is
// read without NumPy's indexing (which runs no code there) and made as
// NumPy makes it.
PyObject* vector_item(PyObject* x, Py_ssize_t i);

// Whether the fast loop serves these arguments: the built-in zip over exact
// lists or tuples. Decided before anything is read.
bool applies(PyObject* locations, PyObject* distances);

// sum((sqrt((x[0] - a.x) ** 2 + (x[1] - a.y) ** 2) - d) ** 2
//     for a, d in zip(locations, distances)) / len(distances)
// with `math` resolved in `method`'s namespace for every pair, as the
// generic code computes it: the error value (new reference), or null with
// the exception set and the method's traceback entry added at the failing
// statement's line. Every read and every operation that may run code of
// the caller's is the host's own, done in the order of the generic code.
PyObject* mean_squared_residual(const Function& method, const Lines& lines, PyObject* x,
                                PyObject* locations, PyObject* distances);

// The pairs of one solve's error function, read once while reading them ran
// no code: the anchors' coordinates and the measured ranges as doubles of
// fast kinds, and which ranges are NumPy's (their residuals are NumPy
// values).
struct PlainPairs {
  const double* anchor_x;
  const double* anchor_y;
  const double* distance;
  // Nonzero for NumPy ranges.
  const unsigned char* numpy_distance;
  Py_ssize_t count;   // the pairs zip() makes
  Py_ssize_t length;  // len(distances), at least 1
};

// The error value at the point (x0, x1) of a float64 array, as the error
// function gives it for these pairs with math.sqrt the math module's own:
// done with its value, or declined (nothing raised) where one of its steps
// is not certain on doubles or its value is not an ordinary finite number,
// so that the host's own operations would have to decide.
[[nodiscard]] Taken mean_squared_residual_at(const PlainPairs& pairs, double x0, double x1,
                                             double& value);

}  // namespace fast
}  // namespace lvde
