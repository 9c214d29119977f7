// SPDX-License-Identifier: MIT
#ifndef SPINPIX_READER_REBUILD_H_
#define SPINPIX_READER_REBUILD_H_

#include <FreeImage.h>
#include <sys/types.h>

#include <cstdint>

#include "reader/budget.h"
#include "reader/protocol.h"
#include "reader/verdict.h"
#include "reader/waiting.h"

// A bitmap of `kind` with its pixel buffer (bitmap_memory.h), or null when
// it cannot be allocated, or when its pixels do not fit in what `budget`
// leaves beside the reader's share and the early work, or when
// `fresh_copies` of them do not fit in the memory available now (2 while
// the reader has yet to allocate its own).
FIBITMAP* AllocateWithinBudget(const ImageKind& kind, const Budget& budget,
                               uint64_t fresh_copies);

// Whether `bitmap` is of `kind`.
bool IsOfKind(FIBITMAP* bitmap, const ImageKind& kind);

// What the rebuild of an answer needs: the reader, its channel and the
// wait's deadline, the budget, and this side's early copy of the claimed
// pixels (taken when the answer is of its kind, released otherwise).
struct RebuildContext {
  pid_t pid = -1;
  int channel = -1;
  Deadline* deadline = nullptr;
  const Budget* budget = nullptr;
  FIBITMAP** early = nullptr;
};

// The bitmap of a decoded kBitmap answer, rebuilt here through the library:
// type, depth, size, palette, resolution, and the pixels of a kind the
// rotation takes (when the answer has them, DecodeFrame), copied from the
// reader's memory or, where the kernel refuses that, sent on the channel. Null
// when the pixels are more than the file can hold (`refusal` says so), when
// there is no room for them here (`no_memory`), or when the copy fails.
FIBITMAP* RebuildAnswer(const BitmapAnswer& answer, const RebuildContext& read,
                        Refusal& refusal, bool& no_memory);

#endif  // SPINPIX_READER_REBUILD_H_
