// SPDX-License-Identifier: MIT
#include "read_bounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct CpuCase {
  FREE_IMAGE_FORMAT format;
  uint64_t file_bytes;
  uint64_t seconds;
};

TEST(ReadCpuSecondsTest, BasePlusAllowancePerMebibyte) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const CpuCase cases[] = {
      {FIF_BMP, 0, 3},         {FIF_BMP, kMiB, 5},
      {FIF_XBM, kMiB / 2, 4},  {FIF_EXR, 8, 3},
      {FIF_EXR, 3 * kMiB, 63}, {FIF_JPEG, kMiB / 4, 8},
      {FIF_PNG, 0, 12},        {FIF_PNG, 38795021, 12 + 73},
      {FIF_J2K, 1024, 15},     {FIF_JP2, 10 * kMiB, 55},
      {FIF_RAW, 0, 15},        {FIF_UNKNOWN, kMiB, 19},
  };
  for (const CpuCase& c : cases) {
    EXPECT_EQ(ReadCpuSeconds(c.format, c.file_bytes), c.seconds)
        << FreeImage_GetFormatFromFIF(c.format) << " " << c.file_bytes;
  }
}

TEST(ReadCpuSecondsTest, BeforeTheFormatTheLargest) {
  for (const uint64_t bytes : {uint64_t{0}, uint64_t{1} << 20,
                               uint64_t{37} << 20, uint64_t{1} << 40}) {
    uint64_t largest = 0;
    for (int format = FIF_UNKNOWN; format < FreeImage_GetFIFCount(); ++format) {
      largest = std::max(
          largest,
          ReadCpuSeconds(static_cast<FREE_IMAGE_FORMAT>(format), bytes));
    }
    EXPECT_EQ(LargestReadCpuSeconds(bytes), largest) << bytes;
  }
  // Never wraps.
  EXPECT_GE(LargestReadCpuSeconds(UINT64_MAX),
            LargestReadCpuSeconds(uint64_t{1} << 40));
}

// MemAvailable as /proc/meminfo gives it, read here without the tool's code.
uint64_t MemAvailableFromProc() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    std::istringstream fields(line);
    std::string name;
    uint64_t kib = 0;
    if (fields >> name >> kib && name == "MemAvailable:") return kib * 1024;
  }
  return 0;
}

TEST(AvailableMemoryTest, IsWhatTheKernelSays) {
  const uint64_t before = MemAvailableFromProc();
  const uint64_t available = AvailableMemoryBytes();
  const uint64_t after = MemAvailableFromProc();
  ASSERT_GT(before, 0u);
  // Other processes come and go: within 256 MiB of both readings, which a
  // 32-bit size_t saturates at SIZE_MAX.
  const uint64_t slack = uint64_t{256} << 20;
  EXPECT_LE(available, std::max(before, after) + slack);
  EXPECT_GE(available + slack,
            std::min<uint64_t>(std::min(before, after), SIZE_MAX));
  EXPECT_TRUE(FitsInAvailableMemory(4096));
  if (available <= SIZE_MAX / 2) {
    EXPECT_FALSE(FitsInAvailableMemory(static_cast<size_t>(available) * 2));
  }
}

TEST(AddressSpaceTest, CountsThisProcess) {
  const uint64_t before = CurrentAddressSpaceBytes();
  ASSERT_GT(before, 0u);
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0;
  statm >> pages;
  EXPECT_NEAR(static_cast<double>(before), static_cast<double>(pages * 4096),
              64.0 * 1024 * 1024);
}

}  // namespace
