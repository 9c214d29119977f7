#include "read_bounds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

TEST(ReadCpuSecondsTest, BasePlusEightSecondsPerMebibyte) {
  EXPECT_EQ(ReadCpuSeconds(0), 10u);
  EXPECT_EQ(ReadCpuSeconds(131071), 10u);
  EXPECT_EQ(ReadCpuSeconds(131072), 11u);
  EXPECT_EQ(ReadCpuSeconds(uint64_t{1} << 20), 18u);
  // The 37 MiB photo of the end-to-end benchmark.
  EXPECT_EQ(ReadCpuSeconds(38795021), 10u + 38795021 / 131072);
  // Never wraps.
  EXPECT_GE(ReadCpuSeconds(UINT64_MAX), ReadCpuSeconds(uint64_t{1} << 40));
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
  // Other processes come and go: within 256 MiB of both readings.
  const uint64_t slack = uint64_t{256} << 20;
  EXPECT_LE(available, std::max(before, after) + slack);
  EXPECT_GE(available + slack, std::min(before, after));
  EXPECT_TRUE(FitsInAvailableMemory(4096));
  EXPECT_FALSE(FitsInAvailableMemory(static_cast<size_t>(available) * 2));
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
