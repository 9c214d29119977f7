// SPDX-License-Identifier: MIT
#ifndef SPINPIX_READER_PROTOCOL_H_
#define SPINPIX_READER_PROTOCOL_H_

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

#include "confinement.h"

// The conversation between the tool and its confined reader, on one stream
// socket (the channel), defined once for both sides.
//
// The reader's frames, in order, each a Frame of fixed size:
//   kFormat (once a readable format is identified),
//   kClaim (what the file's header says of its coding and size),
//     after which the reader waits for the command byte kGoAhead;
//   then one answer: kNone (nothing read) or kBitmap.
// kNone may also come first, when no format was identified. kUnconfined
// comes first and alone, from a reader that could not be confined, which
// then exits with kNotConfinedStatus.
// The tool's command bytes: kLimited first (the reader reads nothing of its
// input before it), kGoAhead after a claim, and after a bitmap with pixels
// kSendRows (the rows follow on the channel, then kDone) or kDone at once.
// After a bitmap the reader, once it has released its copy, sends the one
// byte kReleased and exits.
enum class FrameKind : uint32_t {
  kFormat = 1,
  kClaim,
  kNone,
  kBitmap,
  kUnconfined
};
constexpr uint32_t kFrameMagic = 0x5350'4958;  // "SPIX"
constexpr char kLimited = 'L';
constexpr char kGoAhead = 'G';
constexpr char kSendRows = 'P';
constexpr char kDone = 'D';
constexpr char kReleased = 'R';
// The reader's exit statuses when it could not be confined, and when the
// channel broke under it.
constexpr int kNotConfinedStatus = 125;
constexpr int kChannelBrokenStatus = 124;

// Files smaller than this get no header-only read where the format's bound
// does not need their size, and no early work on the tool's side: they take
// little time to decode (a flat picture aside), and the early work the size
// allows would cost them more than it saves.
constexpr uint64_t kSmallestFileToSizeEarly = uint64_t{64} << 10;

// The frame as it crosses the channel; Encode* fill it, DecodeFrame reads
// it. Which fields count depends on the kind.
struct Frame {
  uint32_t magic;
  uint32_t kind;
  int32_t format;  // kFormat; kUnconfined: the step
  int32_t type;    // kClaim, kBitmap; kUnconfined: the errno
  uint32_t bpp;
  uint32_t width;
  uint32_t height;
  uint32_t pitch;
  uint32_t dots_per_meter_x;
  uint32_t dots_per_meter_y;
  uint32_t with_pixels;
  uint32_t palette_entries;
  uint32_t coding;     // kClaim: ReadFileCoding's
  uint32_t with_size;  // kClaim: type, bpp, width and height are the claim
  uint64_t bits_address;
  RGBQUAD palette[256];
};

// The type, depth and size of an image.
struct ImageKind {
  FREE_IMAGE_TYPE type = FIT_UNKNOWN;
  uint32_t bpp = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// What the header says, before the decode: its coding, and its kind where
// a header-only read gave it (`with_size`).
struct Claim {
  uint32_t coding = 0;
  bool with_size = false;
  ImageKind kind;
};

// The decoded image, described; its pixels at `bits_address` in the
// reader, `pitch` bytes a row, where `with_pixels`.
struct BitmapAnswer {
  ImageKind kind;
  uint32_t pitch = 0;
  uint32_t dots_per_meter_x = 0;
  uint32_t dots_per_meter_y = 0;
  bool with_pixels = false;
  uint64_t bits_address = 0;
  uint32_t palette_entries = 0;
  RGBQUAD palette[256] = {};
};

// A step of the reader's confinement that failed, with its errno.
struct Unconfined {
  ConfinementStep step = ConfinementStep::kDescriptors;
  int error = 0;
};

// Where the conversation stands, as the tool follows it: the frame kinds
// that each step takes are FrameIsPermitted's.
enum class ReaderStep {
  kStarted,      // kFormat, kNone or kUnconfined
  kFormatNamed,  // kClaim
  kClaimed,      // kNone or kBitmap (after the go-ahead)
  kAnswered,     // no frame: a bitmap, and then the release byte
  kEnded,        // no frame
};

// A frame decoded: `kind` says which of the others holds.
struct Message {
  FrameKind kind = FrameKind::kNone;
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
  Claim claim;
  BitmapAnswer bitmap;
  Unconfined unconfined;
};

Frame EncodeFormat(FREE_IMAGE_FORMAT format);
Frame EncodeClaim(const Claim& claim);
Frame EncodeNone();
Frame EncodeBitmap(const BitmapAnswer& answer);
Frame EncodeUnconfined(const Unconfined& unconfined);

// Whether a frame of `kind` may come at `step`.
bool FrameIsPermitted(ReaderStep step, FrameKind kind);

// The step after a frame of `kind` was taken.
ReaderStep StepAfter(FrameKind kind);

// Whether a bitmap of `type` and `bpp` is one the rotation takes, and so
// one whose pixels cross to the tool.
bool IsRotatableKind(FREE_IMAGE_TYPE type, uint32_t bpp);

// Decodes `frame` into `message` when it is a frame of a kind permitted at
// `step` whose fields are valid for it: a known format; a claim's size only
// when it is plausible (an implausible one is taken as no size); a bitmap
// of known type and plausible size, with at most 256 palette entries, with
// pixels exactly when its kind is rotatable and `pixels_asked` (the read
// was not header-only), and then with the library's row pitch; a
// confinement step that names one. False otherwise: the answer is
// malformed.
bool DecodeFrame(ReaderStep step, bool pixels_asked, const Frame& frame,
                 Message& message);

// The reader's side of the channel: all of `size` bytes, again after EINTR,
// with the plain read and write calls its filter allows; false on an error
// or end of file.
bool WriteAll(int fd, const void* data, size_t size);
bool ReadAll(int fd, void* data, size_t size);

// The tool's send of all of `size` bytes, without SIGPIPE; false on an
// error.
bool SendAll(int fd, const void* data, size_t size);

#endif  // SPINPIX_READER_PROTOCOL_H_
