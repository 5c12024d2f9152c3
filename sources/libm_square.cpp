// Squares as libm's pow gives them: what is checked of libm's pow, once, at
// load (see libm_square.hpp).
#include "libm_square.hpp"

#include <cmath>
#include <cstdio>
#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

// pow is bound to the symbol version that every glibc of the architecture
// has, not to the GLIBC_2.29 one that the headers pick: the module then
// loads on glibc 2.28 (the manylinux_2_28 baseline). Both versions run the
// same computation; the older one only adds the SVID error handling of a
// non-finite or underflowing result, which sets errno as the newer one does
// and returns the same value.
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver pow,pow@GLIBC_2.2.5");
#elif defined(__GLIBC__) && defined(__aarch64__)
__asm__(".symver pow,pow@GLIBC_2.17");
#endif

namespace lvde {
namespace fast {

// libm's pow through a pointer that the compiler cannot see through, so
// that no call with the constant exponent is folded into a multiplication.
double (*volatile libm_pow)(double, double) = ::pow;

// Whether libm's pow is known to stay within 0.55 units in the last place
// of the exact value: glibc's since 2.28 is proven to stay within 0.54,
// made of its exp's 0.511 units and its log's relative error of at most
// 1.5 * 2^-68 times |y * log(x)| * 2^53; for a square whose base lies
// within 2^-64 to 2^64, that is at most 0.515 units. (Measured over 10^9
// random bases of that range: pow returned a neighbour of the rounded
// product only where the product's error was at least 0.4916 units.)
bool pow_error_bounded() {
#if defined(__GLIBC__)
  int major = 0, minor = 0;
  if (std::sscanf(gnu_get_libc_version(), "%d.%d", &major, &minor) != 2) return false;
  return major > 2 || (major == 2 && minor >= 28);
#else
  return false;
#endif
}

// Whether pow returns the square of every power of two in the checked range
// exactly.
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

}  // namespace fast
}  // namespace lvde
