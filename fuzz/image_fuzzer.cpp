// SPDX-License-Identifier: MIT
// libFuzzer target for image bytes to bitmap, the way the tool handles a
// file: format from content, load, the type and depth check, the rotation,
// release. The angle comes from the input's last two bytes (a signed count
// of sixteenths of a degree), which stay part of the image data.
//
// Inputs whose header declares more than kMaxSourcePixels, or whose turned
// canvas would exceed kMaxRotatedPixels, are skipped: they would only make
// the run allocate what the header asks for. So are inputs of the formats
// whose reader has a known fault (see IsSkippedFormat).

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

#include "image_io.h"
#include "rotation.h"

namespace {

constexpr uint64_t kMaxSourcePixels = uint64_t{4} << 20;
constexpr uint64_t kMaxRotatedPixels = uint64_t{16} << 20;

uint64_t PixelCount(FIBITMAP* bitmap) {
  return uint64_t{FreeImage_GetWidth(bitmap)} * FreeImage_GetHeight(bitmap);
}

double AngleFromTail(const uint8_t* data, size_t size) {
  const auto raw = static_cast<int16_t>(data[size - 2] | data[size - 1] << 8);
  return raw / 16.0;
}

// Formats whose reader in the image library has a known fault that the
// fuzzer would otherwise find again and again (reproducers and details in
// tests/library-faults/):
// - EXR: the reader spins forever on a header cut short, from a file as
//   from memory. EXR holds only floating-point images, which the tool
//   refuses anyway.
// - MNG/JNG: the reader spins forever on a chunk cut short when it reads
//   from memory; from a file, as the tool reads, it reports a bad CRC.
//   JNG's 8- and 24-bit images are JPEG data, fuzzed through JPEG.
// - PSD: the reader reads past a heap block on some image resources and
//   calls memset with a negative size on some short files.
// - XPM: the reader leaks a block on some malformed files.
// - TARGA: on some files cut short the reader releases the bitmap it made
//   and returns it all the same; the first query of it reads freed memory.
bool IsSkippedFormat(FREE_IMAGE_FORMAT format) {
  return format == FIF_EXR || format == FIF_JNG || format == FIF_MNG ||
         format == FIF_PSD || format == FIF_XPM || format == FIF_TARGA;
}

// Loads the image in `memory`: the header alone first where the format's
// reader can do that, to skip oversized declarations before any pixel
// buffer exists. Readers that cannot load a header alone load everything
// on the first call; allocations beyond the limit in __asan_default_options
// then come back null.
FIBITMAP* LoadBounded(FREE_IMAGE_FORMAT format, FIMEMORY* memory) {
  FreeImage_SeekMemory(memory, 0, SEEK_SET);
  FIBITMAP* header = FreeImage_LoadFromMemory(format, memory,
                                              FIF_LOAD_NOPIXELS);
  if (header == nullptr) return nullptr;
  if (PixelCount(header) > kMaxSourcePixels) {
    FreeImage_Unload(header);
    return nullptr;
  }
  if (FreeImage_HasPixels(header)) return header;
  // The TIFF reader aborts on an assertion for some depths the tool refuses
  // anyway (tests/library-faults/); those TIFF files are not read further.
  if (format == FIF_TIFF && !IsRotatableBitmap(header)) {
    FreeImage_Unload(header);
    return nullptr;
  }
  FreeImage_Unload(header);
  FreeImage_SeekMemory(memory, 0, SEEK_SET);
  return FreeImage_LoadFromMemory(format, memory, 0);
}

}  // namespace

// An allocation a header asks for beyond this size fails as it does when
// memory runs out (null from malloc, std::bad_alloc from new, see
// throwing_new.cpp), well inside the fuzzer's memory limit.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=512";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallLibraryMessageHandlers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > UINT32_MAX) return 0;
  FIMEMORY* memory = FreeImage_OpenMemory(const_cast<BYTE*>(data),
                                          static_cast<DWORD>(size));
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(memory, 0);
  FIBITMAP* source = nullptr;
  if (format != FIF_UNKNOWN && FreeImage_FIFSupportsReading(format) &&
      !IsSkippedFormat(format)) {
    source = LoadBounded(format, memory);
  }
  if (source != nullptr && IsRotatableBitmap(source) &&
      PixelCount(source) <= kMaxSourcePixels) {
    const double degrees = AngleFromTail(data, size);
    uint32_t width = 0;
    uint32_t height = 0;
    ComputeRotatedExtent(source, degrees, width, height);
    if (uint64_t{width} * height <= kMaxRotatedPixels) {
      if (FIBITMAP* rotated = RotateNearest(source, degrees)) {
        if (FreeImage_GetWidth(rotated) != width ||
            FreeImage_GetHeight(rotated) != height ||
            FreeImage_GetBPP(rotated) != FreeImage_GetBPP(source)) {
          __builtin_trap();
        }
        FreeImage_Unload(rotated);
      }
    }
  }
  if (source != nullptr) FreeImage_Unload(source);
  FreeImage_CloseMemory(memory);
  return 0;
}
