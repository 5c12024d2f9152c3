// How the fast units ask the compiler to place their steps.
#pragma once

// The steps of the loop are forced inline; what only the unusual cases
// need is kept out of its way.
#define LVDE_INLINE inline __attribute__((always_inline))
#define LVDE_COLD __attribute__((noinline, cold))
#define LVDE_ALWAYS_INLINE_LAMBDA __attribute__((always_inline))
