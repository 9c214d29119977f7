// SPDX-License-Identifier: MIT
#include "reader/conversation.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "bitmap_memory.h"
#include "read_bounds.h"
#include "reader/rebuild.h"

namespace {

// What early work watches: the channel, and the relay of what the reader
// prints.
struct Watched {
  int channel;
  OutputRelay* relay;
};

// ReadGoesOn for early work, with a Watched as `read`: relays what the
// reader has printed, and is true until its answer is there and is not a
// bitmap (a failed read), the channel has ended (the reader with it), or
// the reader has printed more than it may. Never waits.
bool ChannelGoesOn(void* read) {
  const auto& watched = *static_cast<const Watched*>(read);
  RelayWaiting(*watched.relay);
  if (watched.relay->over_cap) return false;
  struct pollfd wanted = {watched.channel, POLLIN, 0};
  if (poll(&wanted, 1, 0) <= 0) return true;
  Frame head;
  const ssize_t got = recv(watched.channel, &head, sizeof head,
                           MSG_PEEK | MSG_DONTWAIT);
  if (got < 0) return errno == EAGAIN || errno == EINTR;
  if (got == 0) return false;
  if (static_cast<size_t>(got) < offsetof(Frame, format)) return true;
  return head.magic == kFrameMagic &&
         head.kind == static_cast<uint32_t>(FrameKind::kBitmap);
}

// The processor-time bound of the named format, lowered in the reader
// where it is lower than the one it started with.
bool TakeFormat(Conversation& read, FREE_IMAGE_FORMAT format) {
  Faults& faults = read.faults;
  faults.format = format;
  if (read.facts.format != FIF_UNKNOWN && format != read.facts.format) {
    faults.malformed = true;
    return false;
  }
  const uint64_t seconds = ReadCpuSeconds(format, faults.file_bytes);
  if (seconds >= faults.cpu_seconds || !LowerChildCpuLimit(read.pid, seconds)) {
    return true;
  }
  faults.cpu_seconds = seconds;
  if (read.wall_follows_cpu) read.deadline.seconds = ReaderWallSeconds(seconds);
  return true;
}

// Whether `claim` says what this side's facts of the file say: the same
// coding where both read it the same way (BMP, JPEG), and the same size
// where the claim has one and the facts give it (all but TIFF, whose
// first image libtiff may find elsewhere).
bool AgreesWithFacts(const HeaderFacts& facts, const Claim& claim) {
  if (facts.format == FIF_UNKNOWN || !facts.whole) return true;
  if ((facts.format == FIF_BMP || facts.format == FIF_JPEG) &&
      claim.coding != facts.coding) {
    return false;
  }
  return !claim.with_size || facts.format == FIF_TIFF ||
         (claim.kind.width == facts.width && claim.kind.height == facts.height);
}

// While the reader decodes a claim of `claim_bytes` of a rotatable kind:
// this side's copy of the pixels, its pages backed now, and then the
// caller's early work, each stopping as soon as the read has failed.
void StartEarlyWork(Conversation& read, const ImageKind& kind,
                    uint64_t claim_bytes) {
  Watched watched = {read.channel, &read.relay};
  read.early = AllocateWithinBudget(kind, read.budget, 2);
  if (read.early != nullptr &&
      !PrefaultPixels(read.early, ChannelGoesOn, &watched)) {
    ReleaseBitmap(read.early);
    read.early = nullptr;
    return;
  }
  if (read.hooks.early_size == nullptr) return;
  EarlyRoom room;
  room.bytes = EarlyRoomBytes(read.budget, claim_bytes);
  room.goes_on = ChannelGoesOn;
  room.read = &watched;
  read.budget.early_bytes = read.hooks.early_size(
      kind.width, kind.height, kind.bpp, read.hooks.context, room);
}

// The claim acted on: the memory bound of the named format, a refusal of
// a claim the file cannot hold (false: the read ends there), the
// go-ahead and the early work.
bool TakeClaim(Conversation& read, const Claim& claim) {
  Faults& faults = read.faults;
  if (!AgreesWithFacts(read.facts, claim)) {
    faults.malformed = true;
    return false;
  }
  // Nothing is known of how much a device has to give; the reader's word
  // of the coding counts only for a format this side does not read.
  if (read.regular_file) {
    read.budget.bound = read.facts.format != FIF_UNKNOWN
                            ? DecodedBytesBoundOf(read.facts, faults.file_bytes)
                            : DecodedBytesBound(faults.format, claim.coding,
                                                faults.file_bytes);
  }
  const ImageKind& kind = claim.kind;
  const uint64_t bytes = claim.with_size
                             ? PixelBytes(kind.width, kind.height, kind.bpp)
                             : 0;
  if (bytes > read.budget.bound) {
    faults.refusal = {true,     kind.width, kind.height,
                      kind.bpp, bytes,      read.budget.bound};
    return false;
  }
  const bool lowered = LowerShareToBound(read.budget);
  const bool raised = read.budget.header_share != UINT64_MAX;
  read.budget.header_share = UINT64_MAX;
  if ((lowered || raised) && read.budget.child_limited) {
    LimitChildAddressSpace(read.pid, read.budget);
  }
  // A reader that is gone shows at the next frame.
  SendAll(read.channel, &kGoAhead, 1);
  if (claim.with_size && IsRotatableKind(kind.type, kind.bpp) &&
      faults.file_bytes >= kSmallestFileToSizeEarly) {
    StartEarlyWork(read, kind, bytes);
  }
  return true;
}

// A reader's word that it could not be confined, believed only from one
// that could not have been: one that never read the kLimited sent to it
// (it was not sent, or the reader ended with it unread). A confined reader
// has read it before it reads a byte of its input.
void TakeUnconfined(Conversation& read, const Unconfined& unconfined) {
  bool believed = !read.limited_sent;
  if (!believed) {
    believed = AwaitChannelEnd(read.channel, read.deadline) ==
               ChannelEnd::kReset;
    read.channel_ended = true;
  }
  if (!believed) {
    read.faults.malformed = true;
    return;
  }
  read.said_unconfined = true;
  read.faults.unconfined_step = DescribeConfinementStep(unconfined.step);
  read.faults.unconfined_error = unconfined.error;
}

// Acts on one decoded frame; false when the conversation ends there.
bool TakeMessage(Conversation& read, const Message& message) {
  switch (message.kind) {
    case FrameKind::kFormat: return TakeFormat(read, message.format);
    case FrameKind::kClaim: return TakeClaim(read, message.claim);
    case FrameKind::kNone: return false;
    case FrameKind::kUnconfined:
      TakeUnconfined(read, message.unconfined);
      return false;
    case FrameKind::kBitmap: {
      const RebuildContext context = {read.pid, read.channel, &read.deadline,
                                      &read.budget, &read.early};
      read.bitmap = RebuildAnswer(message.bitmap, context, read.faults.refusal,
                                  read.faults.no_memory);
      if (read.bitmap == nullptr && !read.faults.refusal.refused &&
          !read.faults.no_memory) {
        read.faults.malformed = true;
      }
      return false;
    }
  }
  return false;
}

}  // namespace

bool LimitReader(Conversation& read) {
  StartBudget(AvailableMemoryBytes(), read.budget);
  if (read.regular_file) {
    read.budget.header_share = HeaderShare(read.faults.file_bytes);
  }
  if (read.budget.child_limited &&
      !LimitChildAddressSpace(read.pid, read.budget)) {
    read.faults.unconfined = true;
    read.faults.unconfined_step = DescribeConfinementStep(
        ConfinementStep::kLimits);
    read.faults.unconfined_error = errno;
    return false;
  }
  // A reader that is gone shows at its first frame.
  read.limited_sent = SendAll(read.channel, &kLimited, 1);
  return true;
}

void Converse(Conversation& read) {
  Frame frame;
  Message message;
  while (true) {
    if (!ReceiveAll(read.channel, &frame, sizeof frame, read.deadline)) {
      read.faults.cut_short = true;
      return;
    }
    if (!DecodeFrame(read.step, read.pixels_asked, frame, message)) {
      read.faults.malformed = true;
      return;
    }
    read.step = StepAfter(message.kind);
    if (!TakeMessage(read, message)) return;
  }
}

bool TakeRelease(Conversation& read) {
  char command = 0;
  if (!ReceiveAll(read.channel, &command, 1, read.deadline)) return false;
  char extra;
  ssize_t got;
  do {
    got = recv(read.channel, &extra, 1, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (command == kReleased && got <= 0) return true;
  read.faults.malformed = true;
  return false;
}

void TakeChannelEnd(Conversation& read) {
  if (read.channel_ended) return;
  read.channel_ended = true;
  const ChannelEnd end = AwaitChannelEnd(read.channel, read.deadline);
  if (end == ChannelEnd::kMore ||
      (end == ChannelEnd::kNotEnded && !read.relay.over_cap)) {
    read.faults.malformed = true;
  }
}

bool MustBeStopped(const Conversation& read) {
  const Faults& faults = read.faults;
  // `unconfined` is, until the verdict, this side's failure to limit it.
  return faults.unconfined || faults.malformed || faults.no_memory ||
         faults.refusal.refused || read.deadline.passed || read.relay.over_cap;
}
