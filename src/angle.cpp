// SPDX-License-Identifier: MIT
#include "angle.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

bool IsExponentLetter(char c) {
  return c == 'e' || c == 'E' || c == 'd' || c == 'D';
}

// Exponents beyond this magnitude overflow or underflow whatever the digits
// (an argument holds fewer than 2^17 digits), so they are clamped to keep the
// arithmetic below in range.
constexpr std::int64_t kExponentClamp = 10000000;

}  // namespace

double ParseAngle(const char* text) {
  const char* p = text;
  while (IsSpace(*p)) ++p;

  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }

  // The accepted number is rewritten as "<int>[.<frac>][e<exp>]", the syntax
  // std::from_chars reads, which does not depend on the locale.
  std::string integer_digits;
  std::string fraction_digits;
  while (IsDigit(*p)) integer_digits += *p++;
  if (*p == '.') {
    ++p;
    while (IsDigit(*p)) fraction_digits += *p++;
  }
  if (integer_digits.empty() && fraction_digits.empty()) return 0.0;

  std::int64_t exponent = 0;
  if (IsExponentLetter(*p)) {
    const char* q = p + 1;
    bool exponent_negative = false;
    if (*q == '+' || *q == '-') {
      exponent_negative = *q == '-';
      ++q;
    }
    if (IsDigit(*q)) {
      for (; IsDigit(*q); ++q) {
        if (exponent < kExponentClamp) exponent = exponent * 10 + (*q - '0');
      }
      if (exponent > kExponentClamp) exponent = kExponentClamp;
      if (exponent_negative) exponent = -exponent;
    }
  }

  std::string number = integer_digits.empty() ? "0" : integer_digits;
  if (!fraction_digits.empty()) number += "." + fraction_digits;
  if (exponent != 0) number += "e" + std::to_string(exponent);

  double value = 0.0;
  const std::from_chars_result result = std::from_chars(
      number.data(), number.data() + number.size(), value,
      std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // The decimal exponent of the leading non-zero digit tells overflow from
    // underflow; the value is far from 1 either way.
    std::int64_t magnitude = 0;
    const std::size_t first_int = integer_digits.find_first_not_of('0');
    if (first_int != std::string::npos) {
      magnitude = static_cast<std::int64_t>(integer_digits.size() - first_int);
    } else {
      magnitude = -static_cast<std::int64_t>(
          fraction_digits.find_first_not_of('0'));
    }
    value = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity()
                                     : 0.0;
  }
  return negative ? -value : value;
}
