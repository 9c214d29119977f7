// SPDX-License-Identifier: MIT
// libFuzzer target for one of the tool's own header readers, the format
// named by SPINPIX_FUZZ_FORMAT at build time: any bytes, in a heap block of
// exactly their size (AddressSanitizer catches a read past it), read as
// that format and as whatever their signature names. Both readings must
// agree, the facts must be what the reader's rules allow, and the bound
// worked out from them must come out without overflow or division by 0.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "header_facts.h"
#include "read_bounds.h"

namespace {

bool SameFacts(const HeaderFacts& a, const HeaderFacts& b) {
  return a.format == b.format && a.whole == b.whole && a.coding == b.coding &&
         a.width == b.width && a.height == b.height && a.depth == b.depth &&
         a.colour == b.colour && a.channels == b.channels &&
         a.striles.stored_bytes == b.striles.stored_bytes &&
         a.striles.count == b.striles.count;
}

// The rules each reader's facts keep when they are whole.
bool Valid(const HeaderFacts& facts, size_t size) {
  if (!facts.whole) return true;
  switch (facts.format) {
    case FIF_JPEG:
      if (facts.channels < 1 || facts.channels > 4 || facts.width == 0 ||
          facts.height == 0) {
        return false;
      }
      for (uint32_t i = 0; i < facts.channels; ++i) {
        const JpegSampling s = facts.sampling[i];
        if (s.h < 1 || s.h > 4 || s.v < 1 || s.v > 4) return false;
      }
      return true;
    case FIF_TIFF:
      return facts.striles.stored_bytes <= size && facts.striles.count >= 1 &&
             facts.striles.count <= kMostTiffStriles;
    default: return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<unsigned char[]> bytes(new unsigned char[size]);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  const HeaderFacts as = ReadHeaderFactsAs(SPINPIX_FUZZ_FORMAT, bytes.get(),
                                           size);
  if (as.format != FIF_UNKNOWN) {
    if (!SameFacts(as, ReadHeaderFacts(bytes.get(), size))) __builtin_trap();
    if (!Valid(as, size)) __builtin_trap();
    const uint64_t bound = DecodedBytesBoundOf(as, size);
    if (bound < kDecodedBytesAllowance) __builtin_trap();
  }
  return 0;
}
