// SPDX-License-Identifier: MIT
// libFuzzer target for the angle conversion: any bytes, up to the first NUL,
// as the angle text. The text sits in a heap block of exactly its size, so
// AddressSanitizer catches any read past its terminating NUL; the value must
// equal, bit for bit, what strtod gives the same text (correct rounding,
// subnormals kept, -0 as -0, infinity on overflow).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "angle.h"
#include "reference_angle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<char[]> text(new char[length + 1]);
  std::memcpy(text.get(), data, length);
  text[length] = '\0';

  const double value = ParseAngle(text.get());
  const double expected = ReferenceAngle(std::string(text.get(), length));
  if (std::memcmp(&value, &expected, sizeof value) != 0) __builtin_trap();
  return 0;
}
