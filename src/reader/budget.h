// SPDX-License-Identifier: MIT
#ifndef SPINPIX_READER_BUDGET_H_
#define SPINPIX_READER_BUDGET_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// A read's one memory budget, shared by the reader and this side: the
// reader's share of it (what its address space may grow by beyond
// `child_base`, its address space at the fork), what early work here
// holds, and the most bytes of pixels the file can hold once its format is
// known.
struct Budget {
  uint64_t total = 0;
  uint64_t child_share = 0;
  uint64_t child_base = 0;
  bool child_limited = false;  // the reader's address space is limited at all
  uint64_t early_bytes = 0;
  uint64_t bound = UINT64_MAX;
  // What the reader's address space may grow by until its format and
  // claim are taken (HeaderShare); UINT64_MAX once they are.
  uint64_t header_share = UINT64_MAX;
};

// The reader's share while it reads the header, for a file of
// `file_bytes` bytes: the allowance of any read plus four times the file,
// as a header read holds the file's metadata and little more.
uint64_t HeaderShare(uint64_t file_bytes);

// Bytes of pixels of a bitmap of `bpp` bits and `width` x `height` as the
// library lays them out; UINT64_MAX beyond that.
uint64_t PixelBytes(uint32_t width, uint32_t height, uint32_t bpp);

// The budget of `total` bytes, the reader's share half of it, since both
// sides hold the source for a moment.
void StartBudget(uint64_t total, Budget& budget);

// Lowers the reader's share to the file's bound; true when it was lowered.
bool LowerShareToBound(Budget& budget);

// The reader's address-space limit: its base and share, below what rlim_t
// holds, and never above `own_hard` (a hard limit this process has, or
// RLIM_INFINITY).
rlim_t ChildAddressSpaceLimit(const Budget& budget, rlim_t own_hard);

// Whether `bytes` of pixels fit in what the budget leaves beside the
// reader's share and the early work.
bool LeavesRoomFor(const Budget& budget, uint64_t bytes);

// What early work may take beside the reader's share and this side's copy
// of `claim` bytes of pixels (0 when nothing is left).
size_t EarlyRoomBytes(const Budget& budget, uint64_t claim);

// The reader's soft address-space limit: ChildAddressSpaceLimit, or lower
// while the header share holds.
rlim_t ChildSoftAddressSpaceLimit(const Budget& budget, rlim_t own_hard);

// Sets the address-space limits of the reader `pid` from `budget` (the
// soft one at the header share while it holds, which this side may raise
// later up to the hard one without privilege), keeping a lower hard limit
// of this process. False, with errno set, when it could
// not be set on a reader that is still there.
bool LimitChildAddressSpace(pid_t pid, const Budget& budget);

// Lowers the processor-time limit of the reader `pid` to `seconds` (and
// SIGKILL a second later); false when the kernel refused.
bool LowerChildCpuLimit(pid_t pid, uint64_t seconds);

#endif  // SPINPIX_READER_BUDGET_H_
