// Squares as libm's pow gives them, computed without calling pow where its
// result is certain to be the rounded product.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "fast_inline.hpp"

namespace lvde {
namespace fast {

// Squares as libm's pow gives them. The host float power and NumPy's
// float64 power both call pow() with the exponent 2.0 (the host's after
// taking the absolute value of a negative base), whose result is not
// always the correctly rounded product.

// libm's pow through a pointer that the compiler cannot see through, so
// that no call with the constant exponent is folded into a multiplication.
extern double (*volatile libm_pow)(double, double);

// Whether libm's pow is known to stay within 0.55 units in the last place
// of the exact value (see libm_square.cpp).
bool pow_error_bounded();

// Squares of powers of two, 2^j with kLowestPower <= j <= kHighestPower,
// are exact and normal; whether pow returns them exactly, for every one of
// them.
constexpr int kLowestPower = -500;
constexpr int kHighestPower = 511;
bool pow_exact_on_powers_of_two();

// The answers of both, taken once at load. Defined in the unit that uses
// them (inline), where the compiler keeps them out of the loop's loads: read
// from another unit they cost the narrow track 1% more instructions a pair.
inline const bool kPowErrorBounded = pow_error_bounded();
inline const bool kPowExactOnPowersOfTwo = pow_exact_on_powers_of_two();

constexpr uint64_t kMantissa = (uint64_t{1} << 52) - 1;

inline uint64_t bits_of(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// Exact error d * d - p of the rounded square p: one rounding of an exact
// value that is itself a double (no underflow in the ranges where it is
// used), which fma() computes exactly, in hardware where there is one.
LVDE_INLINE double square_error(double d, double p) { return __builtin_fma(d, d, -p); }

// The error bound of a square of 2^-128 to 2^128 (see libm_square).
constexpr double kBoundNearOne = 0.48;

// pow(d, 2.0) for finite d, without calling pow where its result is
// certain to be the product p = d * d:
// - d is a power of two in the checked range: p is exact, and so is pow;
// - otherwise, when p is not a power of two: with e = d * d - p the exact
//   error of the product, a pow within 0.55 units (u) of the exact square
//   p + e can only return a neighbour of p when |e| >= 0.45 u (0.48 u for
//   bases within 2^-64 to 2^64, where pow stays within 0.515 u), u being the
//   spacing around p and the exact square alike. Tiny squares, whose error
//   might not be exact, are left to pow.
LVDE_INLINE double libm_square(double d) {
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
      // Squares of 2^-128 to 2^128 come from bases within 2^-64 to 2^64.
      const double bound = exponent >= 1023 - 128 && exponent <= 1023 + 128 ? kBoundNearOne : 0.45;
      if (std::fabs(square_error(d, p)) < bound * ulp) return p;
    }
  }
  return libm_pow(d, 2.0);
}

// The usual case of libm_square and of the checks on its result, in fewer
// steps: a base within 2^-64 to 2^64 that is not a power of two, whose
// square is finite and far from the subnormal range. True with s = d * d
// exactly where libm_square gives the product (the same test, the bound
// for that range); false where the general steps decide.
LVDE_INLINE bool common_square(double d, double& s) {
  const uint64_t bits = bits_of(d);
  const uint64_t exponent = (bits >> 52) & 0x7ff;
  if (!kPowErrorBounded || exponent - (1023 - 64) >= 128 || (bits & kMantissa) == 0) return false;
  const double p = d * d;
  const uint64_t square_bits = bits_of(p);
  if ((square_bits & kMantissa) == 0) return false;
  const uint64_t ulp_bits = ((square_bits >> 52) - 52) << 52;
  double ulp;
  std::memcpy(&ulp, &ulp_bits, sizeof ulp);
  if (!(std::fabs(square_error(d, p)) < kBoundNearOne * ulp)) return false;
  s = p;
  return true;
}

// A square that the host computes without any report: finite, and either
// exactly zero from a zero base or clearly above the subnormal range.
inline bool ordinary_square(double base, double square) {
  return square <= DBL_MAX && (square >= 0x1p-1020 || base == 0.0);
}

}  // namespace fast
}  // namespace lvde
