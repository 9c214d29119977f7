#include "read_bounds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// See ReadCpuSeconds; the calibration is in the man page (LIMITS) and the
// README. The slowest small file measured, an 8000 x 6000 JPEG 2000 of one
// colour in 1 KiB, takes 0.95 s; the most per byte, a floating-point EXR of
// one colour in 2.7 MiB, 3.05 s. Ten times those: 10 s for any file, plus
// 8 s for every MiB.
constexpr uint64_t kBaseCpuSeconds = 10;
constexpr uint64_t kFileBytesPerCpuSecond = (uint64_t{1} << 20) / 8;
// Far beyond any legitimate read, and small enough for any rlim_t.
constexpr uint64_t kLargestCpuSeconds = uint64_t{1} << 32;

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

uint64_t ReadCpuSeconds(uint64_t file_bytes) {
  const uint64_t allowance = file_bytes / kFileBytesPerCpuSecond;
  if (allowance > kLargestCpuSeconds - kBaseCpuSeconds) {
    return kLargestCpuSeconds;
  }
  return kBaseCpuSeconds + allowance;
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
