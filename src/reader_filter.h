// SPDX-License-Identifier: MIT
#ifndef SPINPIX_READER_FILTER_H_
#define SPINPIX_READER_FILTER_H_

#include <cstdint>

// The confined reader's descriptors, as ConfineReader lays them out before
// the filter goes in, and as the build-time compiled filter knows them:
// - 0 reads /dev/null;
// - 1 and 2 are the reader's standard output and error, packet sockets to
//   the tool, which relays what comes (output_relay.h);
// - kReaderChannelFd is the channel to the tool;
// - kReaderSavedOutputFd and kReaderSavedErrorFd are copies of 1 and 2, to
//   put back after 1 and 2 were pointed at /dev/null for a while;
// - kReaderNullFd writes to /dev/null;
// - kReaderInputFd reads the input, which the tool opened (closed when it
//   could not be opened);
// - the reader opens nothing, so any other descriptor is a copy of one of
//   its own (0, kReaderNullFd and kReaderInputFd).
// Descriptors 1 to 5 reach outside the reader ("outward"): the filter lets
// it write to 1, 2 and the channel and read from the channel, and nothing
// else (no reading, seeking, mapping or copying of them).
constexpr int kReaderChannelFd = 3;
constexpr int kReaderSavedOutputFd = 4;
constexpr int kReaderSavedErrorFd = 5;
constexpr int kReaderNullFd = 6;
constexpr int kReaderInputFd = 7;
constexpr int kReaderFirstOwnFd = kReaderNullFd;
// The reader's descriptor limit: two above those it holds.
constexpr int kReaderDescriptorLimit = kReaderInputFd + 1 + 2;

// Stands in the compiled filter for the reader's process id (the one
// process abort() may signal, and whose affinity and limits it may read),
// which only the reader knows; it is above any process id the kernel hands
// out.
constexpr uint32_t kSelfPlaceholder = 0x5EC0'0D1D;

#endif  // SPINPIX_READER_FILTER_H_
