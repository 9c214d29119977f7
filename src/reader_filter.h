// SPDX-License-Identifier: MIT
#ifndef SPINPIX_READER_FILTER_H_
#define SPINPIX_READER_FILTER_H_

#include <cstdint>

// The confined reader's descriptors, as ConfineReader lays them out before
// the filter goes in, and as the build-time compiled filter knows them:
// - 0 reads /dev/null;
// - 1 and 2 are the tool's standard output and error (/dev/null where the
//   tool had them closed);
// - kReaderChannelFd is the channel to the tool;
// - kReaderSavedOutputFd and kReaderSavedErrorFd are copies of 1 and 2, to
//   put back after 1 and 2 were pointed at /dev/null for a while;
// - kReaderNullFd writes to /dev/null;
// - every other descriptor from kReaderFirstOwnFd on is one the reader
//   opened itself.
// Descriptors 1 to 5 reach outside the reader ("outward"): the filter lets
// it write to 1, 2 and the channel and read from the channel, and nothing
// else (no reading, seeking, mapping or copying of them).
constexpr int kReaderChannelFd = 3;
constexpr int kReaderSavedOutputFd = 4;
constexpr int kReaderSavedErrorFd = 5;
constexpr int kReaderNullFd = 6;
constexpr int kReaderFirstOwnFd = kReaderNullFd;

// Stands in the compiled filter for the reader's process id (the one
// process abort() may signal), which only the reader knows; it is above
// any process id the kernel hands out.
constexpr uint32_t kSelfPlaceholder = 0x5EC0'0D1D;

#endif  // SPINPIX_READER_FILTER_H_
