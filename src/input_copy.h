// SPDX-License-Identifier: MIT
#ifndef SPINPIX_INPUT_COPY_H_
#define SPINPIX_INPUT_COPY_H_

#include <sys/stat.h>

#include <cstdint>

// An input that cannot seek (a pipe, a FIFO, a terminal, a socket) read
// whole into an anonymous file in memory, so that the reader and the
// tool's header facts see it as a regular file of the bytes it gave.

// How a copy ended.
enum class CopyResult {
  kCopied,    // the copy is at `copy`, `status` is its status
  kTooLarge,  // more than `most_bytes` came
  kTimedOut,  // nothing ended it within `wall_seconds`
  kFailed,    // a read, or the anonymous file, failed; errno says why
};

// Reads `fd` to its end, at most `most_bytes` bytes, waiting at most
// `wall_seconds` in all for a writer and its bytes, into a new anonymous
// file (close-on-exec) at `copy`, positioned at its start. `fd` is left
// open; on any result but kCopied, `copy` is -1.
CopyResult CopyInputToMemory(int fd, uint64_t most_bytes, uint64_t wall_seconds,
                             int& copy, struct stat& status);

#endif  // SPINPIX_INPUT_COPY_H_
