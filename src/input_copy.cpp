// SPDX-License-Identifier: MIT
#include "input_copy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Drains a descriptor into a fresh memfd under a byte limit and a single monotonic deadline for
// the whole copy. Each pass waits in AwaitInput, reads up to 64 KiB, checks the running total and
// then writes, so an over-limit block never reaches the memfd. End of input leads to a rewind and
// an fstat, and a failure closes the memfd again.
int64_t NowMilliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

bool WriteWhole(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// Waits until `fd` has bytes or its end, up to `deadline_ms`; false when
// the deadline came first.
bool AwaitInput(int fd, int64_t deadline_ms) {
  while (true) {
    const int64_t left = deadline_ms - NowMilliseconds();
    if (left <= 0) return false;
    struct pollfd wanted = {fd, POLLIN, 0};
    // Waiting in slices of at most a second keeps the 64-bit remainder within poll's int: 5000 ms
    // left waits 1000, 300 left waits 300.
    const int ready = poll(&wanted, 1,
                           static_cast<int>(std::min<int64_t>(left, 1000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the read says why
  }
}

}  // namespace

CopyResult CopyInputToMemory(int fd, uint64_t most_bytes, uint64_t wall_seconds,
                             int& copy, struct stat& status) {
  copy = memfd_create("spinpix-input", MFD_CLOEXEC);
  if (copy < 0) return CopyResult::kFailed;
  // The cap comes before the signed conversion, so even the largest wall_seconds cannot overflow
  // when multiplied by 1000.
  const int64_t deadline_ms =
      NowMilliseconds() +
      static_cast<int64_t>(std::min<uint64_t>(wall_seconds, 86400)) * 1000;
  CopyResult result = CopyResult::kCopied;
  uint64_t total = 0;
  char buffer[65536];
  while (true) {
    if (!AwaitInput(fd, deadline_ms)) {
      result = CopyResult::kTimedOut;
      break;
    }
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) {
      result = CopyResult::kFailed;
      break;
    }
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
    // Exactly most_bytes is still accepted; one byte more ends the copy.
    if (total > most_bytes) {
      result = CopyResult::kTooLarge;
      break;
    }
    if (!WriteWhole(copy, buffer, static_cast<size_t>(got))) {
      result = CopyResult::kFailed;
      break;
    }
  }
  if (result == CopyResult::kCopied &&
      (lseek(copy, 0, SEEK_SET) != 0 || fstat(copy, &status) != 0)) {
    result = CopyResult::kFailed;
  }
  if (result != CopyResult::kCopied) {
    // close may overwrite errno, which the caller reads after kFailed.
    const int error = errno;
    close(copy);
    copy = -1;
    errno = error;
  }
  return result;
}
