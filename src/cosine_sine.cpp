// SPDX-License-Identifier: MIT
#include "cosine_sine.h"

#include <mpfr.h>

#include <cmath>
#include <limits>

namespace {

// The ternary value of one result out of mpfr_sin_cos's combined one (sine
// in bits 0-1, cosine in bits 2-3; 1 means rounded up, 2 rounded down).
int TernaryOf(int bits) {
  switch (bits & 3) {
    case 1: return 1;
    case 2: return -1;
    default: return 0;
  }
}

}  // namespace

CosineSine ComputeCosineAndSine(double theta) {
  if (!std::isfinite(theta)) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan};
  }
  // The double's exponent range (MPFR counts exponents for significands in
  // [1/2, 1)), so that mpfr_subnormalize rounds a result in the subnormal
  // range once, to the double it becomes, instead of twice.
  const mpfr_exp_t saved_emin = mpfr_get_emin();
  const mpfr_exp_t saved_emax = mpfr_get_emax();
  mpfr_set_emin(std::numeric_limits<double>::min_exponent -
                std::numeric_limits<double>::digits + 1);
  mpfr_set_emax(std::numeric_limits<double>::max_exponent);

  mpfr_t x;
  mpfr_t c;
  mpfr_t s;
  mpfr_inits2(std::numeric_limits<double>::digits, x, c, s,
              static_cast<mpfr_ptr>(nullptr));
  mpfr_set_d(x, theta, MPFR_RNDN);  // exact: same precision and range
  const int ternary = mpfr_sin_cos(s, c, x, MPFR_RNDN);
  mpfr_subnormalize(s, TernaryOf(ternary), MPFR_RNDN);
  mpfr_subnormalize(c, TernaryOf(ternary >> 2), MPFR_RNDN);
  const CosineSine result{mpfr_get_d(c, MPFR_RNDN), mpfr_get_d(s, MPFR_RNDN)};
  mpfr_clears(x, c, s, static_cast<mpfr_ptr>(nullptr));

  mpfr_set_emin(saved_emin);
  mpfr_set_emax(saved_emax);
  // The constants MPFR cached for the argument reduction (pi to the
  // precision this angle needed) are not kept past the call.
  mpfr_free_cache();
  return result;
}
