// SPDX-License-Identifier: MIT
#ifndef SPINPIX_READER_FILTER_H_
#define SPINPIX_READER_FILTER_H_

#include <cstdint>

// Values that stand in the build-time compiled reader filter for what only
// the reader knows: its process id (the one process abort() may signal) and
// the descriptor of its channel to the tool (one it may write to). Neither
// can be a real process id or descriptor in use by then: both are above
// any limit the kernel allows for them.
constexpr uint32_t kSelfPlaceholder = 0x5EC0'0D1D;
constexpr uint32_t kChannelPlaceholder = 0x5EC0'FD00;

#endif  // SPINPIX_READER_FILTER_H_
