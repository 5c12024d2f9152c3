// Which interpreter the module is built for, and how much of it the module
// may rely on. Every version test of the sources goes through the two macros
// below, so that an interpreter newer than any the module was written for
// gets code built from the public C API alone, by construction:
//
// - LVDE_API_FROM(v): the host's public C API as of release v (a function or
//   field that v added, or the replacement v made for an older one). Past
//   the bound below it answers as the bound's release does.
// - LVDE_LAYOUT_IN(lo, hi): the host's internal layouts (private fields,
//   structures copied from its internal headers, private functions) as
//   releases lo up to, not including, hi lay them out. Only ever true up to
//   the bound, on builds with the interpreter lock, and unless the build
//   asks for the public C API alone (LVDE_PUBLIC_API_ONLY=1).
//
// Versions are written as PY_VERSION_HEX of the release's x.y.0.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "build_options.hpp"

// The newest interpreter whose internals the module has been written
// against and tested on. Raising it is a review of every LVDE_LAYOUT_IN
// whose upper end is LVDE_LAYOUT_END, against the new release's headers.
#define LVDE_INTERNALS_READ_UPTO 0x030E0000

// One past the bound: the `hi` of a layout that holds up to the bound.
#define LVDE_LAYOUT_END (LVDE_INTERNALS_READ_UPTO + 0x00010000)

// Whether any internal layout is read at all.
#if LVDE_PUBLIC_API_ONLY || defined(Py_GIL_DISABLED) || PY_VERSION_HEX >= LVDE_LAYOUT_END
#define LVDE_INTERNALS 0
#else
#define LVDE_INTERNALS 1
#endif

// Whether the host runs without the interpreter lock (a free-threaded
// build, 3.13t and later): then another thread may run at any moment, not
// only where the module calls into the host. The only test of
// Py_GIL_DISABLED outside the entry point.
#if defined(Py_GIL_DISABLED)
#define LVDE_FREE_THREADED 1
#else
#define LVDE_FREE_THREADED 0
#endif

#define LVDE_API_FROM(v) (PY_VERSION_HEX >= (v))
#define LVDE_LAYOUT_IN(lo, hi) (LVDE_INTERNALS && PY_VERSION_HEX >= (lo) && PY_VERSION_HEX < (hi))
// The same for a free-threaded build of releases lo up to hi, whose layouts
// the module reads without the interpreter lock (never past the bound, nor
// in a build from the public C API alone).
#define LVDE_FREE_THREADED_LAYOUT_IN(lo, hi)                                \
  (LVDE_FREE_THREADED && !LVDE_PUBLIC_API_ONLY && PY_VERSION_HEX >= (lo) && \
   PY_VERSION_HEX < (hi) && PY_VERSION_HEX < LVDE_LAYOUT_END)

namespace lvde {

// The same answers, for C++ code.
inline constexpr bool kInternals = LVDE_INTERNALS != 0;
inline constexpr bool kFreeThreaded = LVDE_FREE_THREADED != 0;

// A word that the fast paths fill in once, when first needed, and read
// afterwards (a type met by name, a method entry met once): the same value
// whichever thread writes it. Without the interpreter lock two threads may
// write and read it at once, so it is loaded and stored whole, with the
// ordering that publishes what it points to; with the lock, a plain word.
template <typename T>
inline T load_word(const T& word) {
#if LVDE_FREE_THREADED
  return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
#else
  return word;
#endif
}

template <typename T>
inline void store_word(T& word, T value) {
#if LVDE_FREE_THREADED
  __atomic_store_n(&word, value, __ATOMIC_RELEASE);
#else
  word = value;
#endif
}

}  // namespace lvde
