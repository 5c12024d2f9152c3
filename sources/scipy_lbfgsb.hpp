// SciPy's L-BFGS-B solve, driven from here through SciPy's compiled core.
//
// `minimize(fun, x0, args=..., method="L-BFGS-B", options={"ftol": 0.1,
// "maxiter": 10})` on a two-component x0 runs, in SciPy, a Python loop
// around the compiled core (`scipy.optimize._lbfgsb.setulb`): it evaluates
// the function and a finite-difference gradient wherever the core asks, with
// a memo of the point evaluated last, and counts the iterations the core
// reports. The driver here runs the same loop on doubles: the same points
// evaluated, the same steps, the same calls of the core with arrays of its
// own, and so the same final value and vector, to the bit.
//
// Everything that mirrors SciPy's Python code is in this unit, one block per
// SciPy interface, each citing the SciPy files it mirrors and the releases
// it was read against. Releases outside the range read here are never
// driven: the solve calls SciPy's `minimize` as the generic code does.
#pragma once

#include <cstdint>

#include "outcome.hpp"
#include "ref.hpp"

namespace lvde {
namespace scipy {

// The releases whose internals were read, as 100 * minor of 1.x: 1.13 (the
// Fortran core and its call interface), 1.15 (the core translated to C,
// with the present interface), 1.17 and the bound, 1.18. 1.14 and 1.16
// (not read), older releases and any later SciPy get the generic code.
inline constexpr int kOldestRead = 113;
inline constexpr int kNewestRead = 118;

// The function being minimised at the point (x0, x1): done with its value,
// or declined (nothing raised) where it cannot be computed on doubles
// exactly as the host would compute it.
using Objective = Taken (*)(const void* context, double x0, double x1, double& value);

// Whether `minimize` is SciPy's own, of a release read here, with every
// function it goes through down to the core still the one SciPy defines
// (bound under the module namespaces' stamps, their code and defaults
// unchanged), and nothing that would watch them run: no profiler or tracer
// on this thread, no sys.monitoring tool. Binds SciPy's functions and makes
// the core's arrays at its first call (which calls NumPy to make them, but
// no code of the caller's). Raises nothing.
// `globals` is the module's namespace: without the interpreter lock its
// `math` and math's `sqrt` are watched too, and must be the math module
// and its own sqrt.
[[nodiscard]] bool drives(PyObject* minimize, PyObject* globals);

// Whether `minimize` may be SciPy's own as drives() answers: false where it
// is certainly not (another object, or the driver off), in one comparison.
[[nodiscard]] bool may_drive(PyObject* minimize);

// The solve that SciPy's `minimize` makes from `start` with that method and
// those options, for a function that `objective` computes: done with the
// result's `fun` and its vector `x`, or declined with nothing raised and
// nothing to see (the objective declined, a value on the way would have
// been reported by NumPy or is not finite, the core answered in a way not
// read here, or its arrays are in use; without the interpreter lock each
// solve has arrays of its own). Only after drives() said yes.
[[nodiscard]] Taken minimize_lbfgsb(Objective objective, const void* context,
                                    const double (&start)[2], double& fun, double (&x)[2]);

#if LVDE_FREE_THREADED
// Without the interpreter lock: the count of changes that the driver's
// watchers have seen (of the watched names, functions and classes), read
// with acquire; a check made at one count holds while it is the same.
uint64_t changes();

// Watches `type` (and, through it, its bases) for changes that the count
// above counts, and gives it the version tag without which the host
// announces none: false where it cannot (nothing raised). Only after
// drives() said yes.
bool watch_class_changes(PyTypeObject* type);
#endif

// NumPy's float64 type, which the result's items are made of (borrowed:
// NumPy keeps it), known after drives() said yes.
PyTypeObject* float64_type();

}  // namespace scipy
}  // namespace lvde
