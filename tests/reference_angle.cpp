// SPDX-License-Identifier: MIT
#include "reference_angle.h"

#include <locale.h>

#include <cstdlib>
#include <cstring>

namespace {

// Digits, point, signs, exponent letters and the skipped white space.
bool IsAngleByte(char c) {
  // strchr also matches the terminator of its list, so a null byte has to be ruled out first.
  return (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr(".+-eEdD \t\n\v\f\r", c) != nullptr);
}

}  // namespace

double ReferenceAngle(const std::string& text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string narrowed = text;
  for (char& c : narrowed) {
    if (c == 'd' || c == 'D') {
      c = static_cast<char>(c + ('e' - 'd'));
    } else if (c != '\0' && !IsAngleByte(c)) {
      c = '#';
    }
  }
  // A null byte inside the text is left as it is above and ends the number here.
  return strtod_l(narrowed.c_str(), nullptr, c_locale);
}
