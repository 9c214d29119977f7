// SPDX-License-Identifier: MIT
#include "read_bounds.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Processor time a read may take, by format: `base` seconds for any file
// plus `per_mib` seconds for every MiB of it. Ten times (or more) the
// slowest read measured of the largest image each format holds, up to
// 8000 x 6000, photo-like and of one flat colour (bench/read_rates.sh;
// the figures are in docs/performance.md): JPEG 2000 takes 1.1 s for a
// flat image in 1 KiB, PNG 0.9 s in 160 KiB, EXR 3.3 s for floating-point
// pixels in 2.7 MiB, IFF 2.0 s in 2.2 MiB, JPEG 0.7 s in 0.5 MiB (header read
// included); every other format is cheaper per byte. Formats that could
// not be measured (camera raw, Photo CD, JPEG XR) get JPEG 2000's bound.
struct CpuBound {
  uint64_t base, per_mib;
};

constexpr CpuBound kEveryOtherFormat = {3, 2};
constexpr CpuBound kUnmeasured = {15, 4};

CpuBound BoundOf(FREE_IMAGE_FORMAT format) {
  switch (format) {
    case FIF_J2K:
    case FIF_JP2:
    case FIF_RAW:
    case FIF_PCD:
    case FIF_JXR:
    case FIF_UNKNOWN: return kUnmeasured;
    case FIF_PNG:
    case FIF_MNG: return {12, 2};
    case FIF_EXR:
    case FIF_JPEG:
    case FIF_IFF:
    case FIF_WEBP: return {3, 20};
    default: return kEveryOtherFormat;
  }
}

// Far beyond any legitimate read, and small enough for any rlim_t.
constexpr uint64_t kLargestCpuSeconds = uint64_t{1} << 32;

uint64_t Seconds(CpuBound bound, uint64_t file_bytes) {
  const uint64_t mib = file_bytes >> 20;
  const uint64_t rest = file_bytes & ((uint64_t{1} << 20) - 1);
  if (mib >= kLargestCpuSeconds / bound.per_mib) return kLargestCpuSeconds;
  return bound.base + mib * bound.per_mib + (rest * bound.per_mib >> 20);
}

// Reads up to `size` - 1 bytes of the file at `path` into `text` and ends
// them with a NUL; false when it cannot be opened.
bool ReadSmallFile(const char* path, char* text, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t length = 0;
  while (length + 1 < size) {
    const ssize_t got = read(fd, text + length, size - 1 - length);
    if (got <= 0) break;
    length += static_cast<size_t>(got);
  }
  close(fd);
  text[length] = '\0';
  return true;
}

}  // namespace

uint64_t ReadCpuSeconds(FREE_IMAGE_FORMAT format, uint64_t file_bytes) {
  return Seconds(BoundOf(format), file_bytes);
}

uint64_t LargestReadCpuSeconds(uint64_t file_bytes) {
  uint64_t largest = 0;
  for (const CpuBound bound :
       {kEveryOtherFormat, kUnmeasured, BoundOf(FIF_PNG), BoundOf(FIF_EXR)}) {
    largest = std::max(largest, Seconds(bound, file_bytes));
  }
  return largest;
}

size_t AvailableMemoryBytes() {
  char text[4096];
  if (!ReadSmallFile("/proc/meminfo", text, sizeof text)) return SIZE_MAX;
  const char* line = std::strstr(text, "\nMemAvailable:");
  if (line == nullptr) return SIZE_MAX;
  char* end = nullptr;
  const unsigned long long kib = std::strtoull(line + 14, &end, 10);
  if (end == line + 14 || kib > SIZE_MAX / 1024) return SIZE_MAX;
  return static_cast<size_t>(kib) * 1024;
}

bool FitsInAvailableMemory(size_t bytes) {
  return bytes <= AvailableMemoryBytes();
}

uint64_t CurrentAddressSpaceBytes() {
  char text[256];
  if (!ReadSmallFile("/proc/self/statm", text, sizeof text)) return 0;
  char* end = nullptr;
  const unsigned long long pages = std::strtoull(text, &end, 10);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (end == text || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}
