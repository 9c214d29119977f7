// SPDX-License-Identifier: MIT
#ifndef SPINPIX_ANGLE_H_
#define SPINPIX_ANGLE_H_

// Converts the angle argument to a double, independently of the locale.
//
// Accepted: leading white space (space, \t, \n, \v, \f, \r), an optional sign,
// decimal digits with at most one '.', and an optional exponent: one of
// e E d D, an optional sign and at least one digit. Conversion stops at the
// first character that does not fit that syntax; nothing else (hexadecimal,
// "inf", "nan") is recognised. Returns the correctly rounded double of the
// accepted prefix, +0.0 when there is no number in front, infinity of the
// sign on overflow and zero of the sign on underflow. Never reads past the
// terminating NUL of `text`.
double ParseAngle(const char* text);

#endif  // SPINPIX_ANGLE_H_
