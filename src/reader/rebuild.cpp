// SPDX-License-Identifier: MIT
#include "reader/rebuild.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "bitmap_memory.h"
#include "read_bounds.h"

namespace {

void PutLittleEndian(BYTE* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<BYTE>(value >> (8 * i));
}

// A bitmap of `kind` without its pixels, for the depth check: a standard
// bitmap of that size, read header-only by the library's BMP reader from a
// header made here; for other types, or depths a BMP header cannot
// declare, a 1 x 1 bitmap of that type and depth. Only for a read that
// asked for no pixels is it of a kind the rotation takes (DecodeFrame).
FIBITMAP* AllocateWithoutPixels(const ImageKind& kind) {
  const uint32_t bpp = kind.bpp;
  if (kind.type == FIT_BITMAP && (bpp == 1 || bpp == 4 || bpp == 8 ||
                                  bpp == 16 || bpp == 24 || bpp == 32)) {
    // The file and info headers, then a palette for the reader to read.
    BYTE header[54 + 256 * 4] = {'B', 'M'};
    const uint32_t size = 54 + (bpp <= 8 ? (4u << bpp) : 0u);
    PutLittleEndian(header + 2, size, 4);
    PutLittleEndian(header + 10, size, 4);
    PutLittleEndian(header + 14, 40, 4);
    PutLittleEndian(header + 18, kind.width, 4);
    PutLittleEndian(header + 22, kind.height, 4);
    PutLittleEndian(header + 26, 1, 2);
    PutLittleEndian(header + 28, bpp, 2);
    FIMEMORY* memory = FreeImage_OpenMemory(header, size);
    FIBITMAP* bitmap = FreeImage_LoadFromMemory(FIF_BMP, memory,
                                                FIF_LOAD_NOPIXELS);
    FreeImage_CloseMemory(memory);
    if (bitmap != nullptr) return bitmap;
  }
  if (IsRotatableKind(kind.type, bpp)) return nullptr;
  return FreeImage_AllocateT(kind.type, 1, 1, static_cast<int>(bpp));
}

// Copies `size` bytes at `address` in process `pid` to `out`. False when
// the kernel refuses (no permission to read the reader's memory) before
// anything was copied; sets `failed` when the copy broke off.
bool CopyFromChild(pid_t pid, uint64_t address, BYTE* out, size_t size,
                   bool& failed) {
  size_t done = 0;
  while (done < size) {
    const size_t part = std::min<size_t>(size - done, size_t{1} << 26);
    struct iovec local = {out + done, part};
    // The address is the reader's, only ever handed back to the kernel.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    void* from = reinterpret_cast<void*>(address + done);
    struct iovec remote = {from, part};
    const ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (done == 0 && (errno == EPERM || errno == ENOSYS)) return false;
      failed = true;
      return true;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

// This side's bitmap for the answer's pixels: the early copy when it is of
// the answer's kind, or a new one within the budget.
FIBITMAP* TakeBitmapFor(const BitmapAnswer& answer,
                        const RebuildContext& read) {
  FIBITMAP* bitmap = nullptr;
  if (*read.early != nullptr && IsOfKind(*read.early, answer.kind)) {
    std::swap(bitmap, *read.early);
    return bitmap;
  }
  ReleaseBitmap(*read.early);
  *read.early = nullptr;
  // The reader holds its copy already.
  return AllocateWithinBudget(answer.kind, *read.budget, 1);
}

// The answer's pixels into `bitmap`, and kDone; false when that fails.
bool CopyPixels(const BitmapAnswer& answer, const RebuildContext& read,
                FIBITMAP* bitmap) {
  const size_t size = size_t{answer.pitch} * answer.kind.height;
  bool failed = false;
  bool copied = CopyFromChild(read.pid, answer.bits_address,
                              FreeImage_GetBits(bitmap), size, failed);
  if (!copied) {
    copied = SendAll(read.channel, &kSendRows, 1) &&
             ReceiveAll(read.channel, FreeImage_GetBits(bitmap), size,
                        *read.deadline);
  }
  return copied && !failed && SendAll(read.channel, &kDone, 1);
}

// The pixels of a rotatable answer, in a bitmap of this side.
FIBITMAP* RebuildPixels(const BitmapAnswer& answer, const RebuildContext& read,
                        Refusal& refusal, bool& no_memory) {
  // Within the reader's limit, but more than the file can hold.
  const ImageKind& kind = answer.kind;
  const uint64_t bytes = PixelBytes(kind.width, kind.height, kind.bpp);
  if (bytes > read.budget->bound) {
    refusal = {true,     kind.width, kind.height,
               kind.bpp, bytes,      read.budget->bound};
    return nullptr;
  }
  FIBITMAP* bitmap = TakeBitmapFor(answer, read);
  if (bitmap == nullptr) {
    no_memory = true;
    return nullptr;
  }
  if (FreeImage_GetPitch(bitmap) != answer.pitch ||
      !CopyPixels(answer, read, bitmap)) {
    ReleaseBitmap(bitmap);
    return nullptr;
  }
  return bitmap;
}

}  // namespace

FIBITMAP* AllocateWithinBudget(const ImageKind& kind, const Budget& budget,
                               uint64_t fresh_copies) {
  const uint64_t bytes = PixelBytes(kind.width, kind.height, kind.bpp);
  if (bytes > SIZE_MAX / fresh_copies || !LeavesRoomFor(budget, bytes) ||
      !FitsInAvailableMemory(static_cast<size_t>(bytes * fresh_copies))) {
    return nullptr;
  }
  return AllocateBitmap(kind.type, kind.width, kind.height, kind.bpp);
}

bool IsOfKind(FIBITMAP* bitmap, const ImageKind& kind) {
  return FreeImage_GetImageType(bitmap) == kind.type &&
         FreeImage_GetBPP(bitmap) == kind.bpp &&
         FreeImage_GetWidth(bitmap) == kind.width &&
         FreeImage_GetHeight(bitmap) == kind.height;
}

FIBITMAP* RebuildAnswer(const BitmapAnswer& answer, const RebuildContext& read,
                        Refusal& refusal, bool& no_memory) {
  FIBITMAP* bitmap = answer.with_pixels
                         ? RebuildPixels(answer, read, refusal, no_memory)
                         : AllocateWithoutPixels(answer.kind);
  if (bitmap == nullptr) return nullptr;
  RGBQUAD* palette = FreeImage_GetPalette(bitmap);
  if (palette != nullptr) {
    const unsigned entries = std::min(
        {FreeImage_GetColorsUsed(bitmap), answer.palette_entries, 256u});
    std::memcpy(palette, answer.palette, entries * sizeof(RGBQUAD));
  }
  FreeImage_SetDotsPerMeterX(bitmap, answer.dots_per_meter_x);
  FreeImage_SetDotsPerMeterY(bitmap, answer.dots_per_meter_y);
  return bitmap;
}
