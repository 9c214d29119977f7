// SPDX-License-Identifier: MIT
#ifndef SPINPIX_TESTS_REFERENCE_ANGLE_H_
#define SPINPIX_TESTS_REFERENCE_ANGLE_H_

#include <string>

// The value the angle syntax gives `text`, worked out by the C library's
// strtod in the "C" locale instead of the tool's own scanner. strtod reads a
// wider syntax, so `text` is first narrowed to the angle's alphabet: 'd' and
// 'D' become 'e' and 'E', and every other byte that cannot be part of an
// angle (no letters but e and d, so no hexadecimal, "inf" or "nan") becomes
// '#', which ends a number for both. On that alphabet the two syntaxes agree.
double ReferenceAngle(const std::string& text);

#endif  // SPINPIX_TESTS_REFERENCE_ANGLE_H_
