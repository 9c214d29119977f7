// SPDX-License-Identifier: MIT
#ifndef SPINPIX_READER_REAPING_H_
#define SPINPIX_READER_REAPING_H_

#include <sys/types.h>

#include <cstdint>

// How long a reader that has released its copy may take to exit before it
// is killed, in milliseconds: ample for the kernel to tear down the
// largest address space, short beside a read.
constexpr int64_t kReleasedReaderMilliseconds = 2000;

// Keeps the reader `pid`, which has released its copy, to be reaped later,
// beside at most seven others; reaps those that have ended, and when there
// is no room, the oldest (ReapReaderNow).
void ReapLater(pid_t pid);

// Reaps the reader `pid`, waiting for its exit until `deadline_ms` on the
// monotonic clock (MonotonicMilliseconds) and killing it then. Never
// waits for a reader that is still running past that.
void ReapReaderNow(pid_t pid, int64_t deadline_ms);

// Reaps every reader that ReapLater keeps, each given until
// kReleasedReaderMilliseconds after its release to exit.
void ReapKeptReaders();

#endif  // SPINPIX_READER_REAPING_H_
