// SPDX-License-Identifier: MIT
#include "reader/budget.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "read_bounds.h"
#include "row_pitch.h"

uint64_t PixelBytes(uint32_t width, uint32_t height, uint32_t bpp) {
  // The division tests for overflow before the product is formed, and a zero height skips it and
  // gives 0 bytes.
  const uint64_t pitch = RowPitch(uint64_t{width}, uint64_t{bpp});
  if (height != 0 && pitch > UINT64_MAX / height) return UINT64_MAX;
  return pitch * height;
}

void StartBudget(uint64_t total, Budget& budget) {
  budget.total = total;
  budget.child_share = total / 2;
}

bool LowerShareToBound(Budget& budget) {
  // A bound still at UINT64_MAX changes nothing, and the share is never raised here, so what it
  // gives up becomes room for LeavesRoomFor and EarlyRoomBytes.
  if (budget.bound >= budget.child_share) return false;
  budget.child_share = budget.bound;
  return true;
}

rlim_t ChildAddressSpaceLimit(const Budget& budget, rlim_t own_hard) {
  const uint64_t bytes = budget.child_share > UINT64_MAX - budget.child_base
                             ? UINT64_MAX
                             : budget.child_base + budget.child_share;
  const auto most = static_cast<uint64_t>(std::numeric_limits<rlim_t>::max());
  // RLIM_INFINITY is the largest rlim_t on Linux, so stopping one below it keeps a huge budget
  // from meaning no limit at all.
  auto limit = static_cast<rlim_t>(std::min(bytes, most - 1));
  if (own_hard != RLIM_INFINITY) limit = std::min(limit, own_hard);
  return limit;
}

uint64_t HeaderShare(uint64_t file_bytes) {
  // Capping the file size first keeps the sum from wrapping; a 10 MiB file gets 64 + 40 = 104 MiB.
  const uint64_t most = (UINT64_MAX - kDecodedBytesAllowance) / 4;
  return kDecodedBytesAllowance + std::min(file_bytes, most) * 4;
}

rlim_t ChildSoftAddressSpaceLimit(const Budget& budget, rlim_t own_hard) {
  // Works on a copy, so the full share stays in `budget` for the hard limit.
  Budget header = budget;
  header.child_share = std::min(budget.child_share, budget.header_share);
  return std::min(ChildAddressSpaceLimit(header, own_hard),
                  ChildAddressSpaceLimit(budget, own_hard));
}

bool LeavesRoomFor(const Budget& budget, uint64_t bytes) {
  // A wrapped sum comes out below the share and is refused. With a total of 100, a share of 50 and
  // 20 held early, up to 30 bytes fit.
  const uint64_t held = budget.child_share + budget.early_bytes;
  return held >= budget.child_share && held <= budget.total &&
         bytes <= budget.total - held;
}

size_t EarlyRoomBytes(const Budget& budget, uint64_t claim) {
  const uint64_t held = budget.child_share + claim;
  // A claim of UINT64_MAX, as PixelBytes gives on overflow, either wraps or reaches the total, and
  // leaves 0.
  if (held < claim || held >= budget.total) return 0;
  return static_cast<size_t>(std::min<uint64_t>(budget.total - held, SIZE_MAX));
}

bool LimitChildAddressSpace(pid_t pid, const Budget& budget) {
  struct rlimit own;
  const rlim_t own_hard = getrlimit(RLIMIT_AS, &own) == 0 ? own.rlim_max
                                                          : RLIM_INFINITY;
  const rlim_t limit = ChildAddressSpaceLimit(budget, own_hard);
  const struct rlimit limited = {ChildSoftAddressSpaceLimit(budget, own_hard),
                                 limit};
  // A reader that is gone already shows on the channel.
  return prlimit(pid, RLIMIT_AS, &limited, nullptr) == 0 || errno == ESRCH;
}

bool LowerChildCpuLimit(pid_t pid, uint64_t seconds) {
  // Far below 2^32: rlim_t holds it where it has 32 bits (i386).
  const struct rlimit limit = {static_cast<rlim_t>(seconds),
                               static_cast<rlim_t>(seconds + 1)};
  // The soft limit raises SIGXCPU first. Unlike in LimitChildAddressSpace, a reader already gone
  // counts as failure.
  return prlimit(pid, RLIMIT_CPU, &limit, nullptr) == 0;
}
