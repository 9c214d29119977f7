// SPDX-License-Identifier: MIT
#ifndef SPINPIX_COSINE_SINE_H_
#define SPINPIX_COSINE_SINE_H_

// The cosine and sine of one working angle.
struct CosineSine {
  double c;
  double s;
};

// cos(theta) and sin(theta), each correctly rounded to the nearest double
// (ties to even) from the exact value of `theta`, subnormal results
// included: no processor, C library or library variant changes a bit. Uses
// MPFR with its exact argument reduction, so any finite theta works, however
// large. Not a number in both for a theta that is not finite. Does not
// depend on, or change, the floating-point environment.
CosineSine ComputeCosineAndSine(double theta);

#endif  // SPINPIX_COSINE_SINE_H_
