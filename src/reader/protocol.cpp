// SPDX-License-Identifier: MIT
#include "reader/protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "row_pitch.h"

namespace {

// Packs the reader's messages into fixed-size frames, unpacks them with checks, and moves bytes
// over a descriptor until all are through. Each Encode function starts from a zeroed frame that
// carries the magic and the kind, then fills in what its kind needs. DecodeFrame goes the other
// way: magic and kind first, then whether the step permits that kind, then the fields. Nothing is
// remembered between calls, so the caller holds the step and advances it with StepAfter once a
// frame has decoded.
Frame NewFrame(FrameKind kind) {
  Frame frame;
  // Fields that a kind does not use, and palette entries past the count, cross as zeros instead of
  // leftover stack bytes.
  std::memset(&frame, 0, sizeof frame);
  frame.magic = kFrameMagic;
  frame.kind = static_cast<uint32_t>(kind);
  return frame;
}

void PutKind(const ImageKind& kind, Frame& frame) {
  frame.type = kind.type;
  frame.bpp = kind.bpp;
  frame.width = kind.width;
  frame.height = kind.height;
}

bool IsKnownType(int32_t type) {
  return type >= FIT_UNKNOWN && type <= FIT_RGBAF;
}

// The frame's type, depth and size, when the type is known and the size
// plausible.
bool TakeKind(const Frame& frame, ImageKind& kind) {
  // The upper limit on width and height keeps both positive when they are later handled as int.
  // The depth limit of 128 admits FIT_RGBAF, four 32-bit floats a pixel.
  if (!IsKnownType(frame.type) || frame.width < 1 || frame.height < 1 ||
      frame.width > INT32_MAX || frame.height > INT32_MAX || frame.bpp < 1 ||
      frame.bpp > 128) {
    return false;
  }
  kind = {static_cast<FREE_IMAGE_TYPE>(frame.type), frame.bpp, frame.width,
          frame.height};
  return true;
}

bool DecodeClaim(const Frame& frame, Claim& claim) {
  if (frame.with_size > 1) return false;
  claim.coding = frame.coding;
  // An implausible size only clears with_size and the claim still decodes; claim.kind is then left
  // unwritten and must not be read.
  claim.with_size = frame.with_size == 1 && TakeKind(frame, claim.kind);
  return true;
}

bool DecodeBitmap(const Frame& frame, bool pixels_asked, BitmapAnswer& answer) {
  if (!TakeKind(frame, answer.kind) || frame.palette_entries > 256 ||
      frame.with_pixels > 1) {
    return false;
  }
  answer.with_pixels = frame.with_pixels == 1;
  // Both directions are refused: a 24-bit FIT_BITMAP without pixels when they were asked for, and
  // a 32-bit one that says it has them.
  if (answer.with_pixels !=
      (pixels_asked && IsRotatableKind(answer.kind.type, answer.kind.bpp))) {
    return false;
  }
  // The pitch times the height later becomes the number of bytes copied into the tool's bitmap, so
  // a pitch of the sender's choosing must not pass. The operands are widened because width times
  // depth can exceed 32 bits.
  if (answer.with_pixels &&
      frame.pitch != RowPitch(uint64_t{frame.width}, uint64_t{frame.bpp})) {
    return false;
  }
  answer.pitch = frame.pitch;
  answer.dots_per_meter_x = frame.dots_per_meter_x;
  answer.dots_per_meter_y = frame.dots_per_meter_y;
  answer.bits_address = frame.bits_address;
  answer.palette_entries = frame.palette_entries;
  std::memcpy(answer.palette, frame.palette, sizeof answer.palette);
  return true;
}

// Moves all of `size` bytes at `bytes` with `transfer` (a send, write or
// read of up to n bytes), again after EINTR; false on an error or end of
// file.
template <typename Byte, typename Transfer>
bool TransferAll(Byte* bytes, size_t size, Transfer transfer) {
  // A transfer may be partial: a 1088-byte frame can move as 1000 bytes and then 88. A size of
  // zero succeeds without a call, and after a failure the caller cannot tell how much had moved.
  while (size > 0) {
    const ssize_t moved = transfer(bytes, size);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) return false;
    bytes += moved;
    size -= static_cast<size_t>(moved);
  }
  return true;
}

}  // namespace

Frame EncodeFormat(FREE_IMAGE_FORMAT format) {
  Frame frame = NewFrame(FrameKind::kFormat);
  frame.format = format;
  return frame;
}

Frame EncodeClaim(const Claim& claim) {
  Frame frame = NewFrame(FrameKind::kClaim);
  frame.coding = claim.coding;
  if (claim.with_size) {
    frame.with_size = 1;
    PutKind(claim.kind, frame);
  }
  return frame;
}

Frame EncodeNone() { return NewFrame(FrameKind::kNone); }

Frame EncodeBitmap(const BitmapAnswer& answer) {
  Frame frame = NewFrame(FrameKind::kBitmap);
  PutKind(answer.kind, frame);
  frame.pitch = answer.pitch;
  frame.dots_per_meter_x = answer.dots_per_meter_x;
  frame.dots_per_meter_y = answer.dots_per_meter_y;
  frame.with_pixels = answer.with_pixels ? 1 : 0;
  frame.bits_address = answer.bits_address;
  // Clamped before the copy, which takes its length from it: 300 entries become 256, the 1024
  // bytes that the palette holds.
  frame.palette_entries = std::min(answer.palette_entries, 256u);
  std::memcpy(frame.palette, answer.palette,
              frame.palette_entries * sizeof(RGBQUAD));
  return frame;
}

Frame EncodeUnconfined(const Unconfined& unconfined) {
  Frame frame = NewFrame(FrameKind::kUnconfined);
  // The step and the errno travel in format and type; DecodeFrame reads them back from there.
  frame.format = static_cast<int32_t>(unconfined.step);
  frame.type = unconfined.error;
  return frame;
}

bool FrameIsPermitted(ReaderStep step, FrameKind kind) {
  switch (step) {
    case ReaderStep::kStarted:
      return kind == FrameKind::kFormat || kind == FrameKind::kNone ||
             kind == FrameKind::kUnconfined;
    case ReaderStep::kFormatNamed: return kind == FrameKind::kClaim;
    case ReaderStep::kClaimed:
      return kind == FrameKind::kNone || kind == FrameKind::kBitmap;
    case ReaderStep::kAnswered:
    case ReaderStep::kEnded: return false;
  }
  return false;
}

ReaderStep StepAfter(FrameKind kind) {
  switch (kind) {
    case FrameKind::kFormat: return ReaderStep::kFormatNamed;
    case FrameKind::kClaim: return ReaderStep::kClaimed;
    case FrameKind::kBitmap: return ReaderStep::kAnswered;
    case FrameKind::kNone:
    case FrameKind::kUnconfined: return ReaderStep::kEnded;
  }
  return ReaderStep::kEnded;
}

bool IsRotatableKind(FREE_IMAGE_TYPE type, uint32_t bpp) {
  return type == FIT_BITMAP && (bpp == 8 || bpp == 24);
}

bool DecodeFrame(ReaderStep step, bool pixels_asked, const Frame& frame,
                 Message& message) {
  // The range check comes before the cast to FrameKind and relies on kUnconfined being the last
  // kind.
  if (frame.magic != kFrameMagic || frame.kind < 1 ||
      frame.kind > static_cast<uint32_t>(FrameKind::kUnconfined)) {
    return false;
  }
  message.kind = static_cast<FrameKind>(frame.kind);
  if (!FrameIsPermitted(step, message.kind)) return false;
  switch (message.kind) {
    case FrameKind::kFormat:
      if (frame.format < 0 || frame.format >= FreeImage_GetFIFCount()) {
        return false;
      }
      message.format = static_cast<FREE_IMAGE_FORMAT>(frame.format);
      return true;
    case FrameKind::kClaim: return DecodeClaim(frame, message.claim);
    case FrameKind::kNone: return true;
    case FrameKind::kBitmap:
      return DecodeBitmap(frame, pixels_asked, message.bitmap);
    case FrameKind::kUnconfined:
      message.unconfined = {static_cast<ConfinementStep>(frame.format),
                            frame.type};
      return DescribeConfinementStep(message.unconfined.step) != nullptr;
  }
  return false;
}

bool WriteAll(int fd, const void* data, size_t size) {
  return TransferAll(
      static_cast<const char*>(data), size,
      [fd](const char* bytes, size_t n) { return write(fd, bytes, n); });
}

bool ReadAll(int fd, void* data, size_t size) {
  return TransferAll(
      static_cast<char*>(data), size,
      [fd](char* bytes, size_t n) { return read(fd, bytes, n); });
}

bool SendAll(int fd, const void* data, size_t size) {
  return TransferAll(static_cast<const char*>(data), size,
                     [fd](const char* bytes, size_t n) {
                       // With the other end gone, send fails with EPIPE and this returns false,
                       // where SIGPIPE would by default end the process.
                       return send(fd, bytes, n, MSG_NOSIGNAL);
                     });
}
