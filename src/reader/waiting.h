// SPDX-License-Identifier: MIT
#ifndef SPINPIX_READER_WAITING_H_
#define SPINPIX_READER_WAITING_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "output_relay.h"

// The monotonic clock, in milliseconds.
int64_t MonotonicMilliseconds();

// When a wait for the reader ends: `seconds` after `start_ms`; `passed`
// once a wait ran into it. `relay`, when not null, takes what the reader
// prints while this side waits.
struct Deadline {
  int64_t start_ms = 0;
  uint64_t seconds = 0;
  bool passed = false;
  OutputRelay* relay = nullptr;
};

// Milliseconds until `deadline`, for poll (0 once it has passed).
int MillisecondsLeft(const Deadline& deadline);

// Waits until `fd` can be read (or its other end is closed), relaying what
// the reader prints meanwhile; false, with `deadline.passed` set, when the
// deadline comes first, and false when the reader has printed more than it
// may (`deadline.relay->over_cap`).
bool WaitReadable(int fd, Deadline& deadline);

// Receives all of `size` bytes, waiting for each part no longer than
// `deadline` allows; false on an error, end of file or the deadline.
bool ReceiveAll(int fd, void* data, size_t size, Deadline& deadline);

// How the channel ends, read after the last frame.
enum class ChannelEnd {
  kClosed,    // the reader closed it having read all it was sent
  kReset,     // the reader ended with bytes sent to it still unread
  kMore,      // the reader sent something more
  kNotEnded,  // the deadline came, or the cap was passed, first
};

// Waits, within `deadline`, for the channel to end, and says how.
ChannelEnd AwaitChannelEnd(int channel, Deadline& deadline);

// Reaps the child `pid` into `status` and `usage`, waiting no longer than
// `deadline` allows for it to end; false when it has not ended by then or
// cannot be waited for.
bool WaitForExit(pid_t pid, int& status, struct rusage& usage,
                 Deadline& deadline);

#endif  // SPINPIX_READER_WAITING_H_
