// SPDX-License-Identifier: MIT
#include "reader/child.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "file_coding.h"
#include "input_stream.h"
#include "output_relay.h"
#include "read_bounds.h"
#include "reader/protocol.h"
#include "reader_filter.h"

namespace {

struct ChildContext {
  int channel;
  // The input as the tool opened it: its descriptor here (-1: it could not
  // be opened) and its status then.
  int input_fd;
  struct stat input_status;
};

// InputSource over the child's input: each open is a new stream on the
// descriptor that the tool handed over, as a new open of the path would be.
std::FILE* OpenChildInput(void* context) {
  const auto& child = *static_cast<const ChildContext*>(context);
  if (child.input_fd < 0) return nullptr;
  return ReopenInput(child.input_fd, child.input_status);
}

[[noreturn]] void ChannelBroken() { _exit(kChannelBrokenStatus); }

// Whether the size is worth learning from a header-only read first: only
// where the library's header-only read is cheap (it parses an XPM's whole
// colour table, and decodes a progressive JPEG whole), from the file's
// `coding` as ReadFileCoding read it.
bool HasCheapHeader(FREE_IMAGE_FORMAT format, uint32_t coding) {
  if (!FreeImage_FIFSupportsNoPixels(format) || format == FIF_XPM) {
    return false;
  }
  if (format != FIF_JPEG) return true;
  // For a JPEG, `coding` is its frame marker (ReadFileCoding).
  return coding != kUnknownCoding && coding != 0xC2 && coding != 0xC6 &&
         coding != 0xCA && coding != 0xCE;
}

ImageKind KindOf(FIBITMAP* bitmap) {
  return {FreeImage_GetImageType(bitmap), FreeImage_GetBPP(bitmap),
          FreeImage_GetWidth(bitmap), FreeImage_GetHeight(bitmap)};
}

// The size from a header-only read of `file` (for a GIF, from its first
// image descriptor, as the library reads no GIF header alone), where it
// can be had cheaply.
void ReadClaimedSize(std::FILE* file, FREE_IMAGE_FORMAT format, Claim& claim) {
  if (format == FIF_GIF) {
    unsigned width = 0;
    unsigned height = 0;
    if (ReadGifFrameSize(file, width, height)) {
      claim.with_size = true;
      claim.kind = {FIT_BITMAP, 8, width, height};
    }
  } else if (HasCheapHeader(format, claim.coding)) {
    FreeImageIO io = FileStreamIO();
    if (FIBITMAP* header = FreeImage_LoadFromHandle(format, &io, file,
                                                    FIF_LOAD_NOPIXELS)) {
      claim.with_size = true;
      claim.kind = KindOf(header);
      FreeImage_Unload(header);
    }
  }
}

// What the file says of itself before it is decoded: its coding, and its
// size where the format's bound needs it or the file is large enough for
// early work on the tool's side. Read through a stream of its own, with
// standard output and error pointed at /dev/null, so that it prints
// nothing and leaves the real read's messages as they are. Only for a
// regular file: a FIFO's bytes would be gone before the real read.
Claim ProbeQuietly(ChildContext& child, FREE_IMAGE_FORMAT format) {
  Claim claim;
  claim.coding = kUnknownCoding;
  if (child.input_fd < 0 || !S_ISREG(child.input_status.st_mode)) return claim;
  std::FILE* file = OpenChildInput(&child);
  if (file == nullptr) return claim;
  // Standard output and error have copies kept for this (ConfineReader).
  if (dup2(kReaderNullFd, STDOUT_FILENO) >= 0 &&
      dup2(kReaderNullFd, STDERR_FILENO) >= 0) {
    const auto file_bytes = static_cast<uint64_t>(child.input_status.st_size);
    claim.coding = ReadFileCoding(format, file);
    std::rewind(file);
    const bool bounded = DecodedBytesBound(format, claim.coding, file_bytes) !=
                         UINT64_MAX;
    if (bounded || file_bytes >= kSmallestFileToSizeEarly) {
      ReadClaimedSize(file, format, claim);
    }
  }
  dup2(kReaderSavedOutputFd, STDOUT_FILENO);
  dup2(kReaderSavedErrorFd, STDERR_FILENO);
  std::fclose(file);
  return claim;
}

// The reader's format hook: names the format (first, so that its
// processor-time bound holds for the probe), sends the claim and waits for
// the go-ahead.
void NameFormatAndClaim(FREE_IMAGE_FORMAT format, void* context) {
  auto& child = *static_cast<ChildContext*>(context);
  const Frame named = EncodeFormat(format);
  if (!WriteAll(child.channel, &named, sizeof named)) ChannelBroken();
  const Frame claim = EncodeClaim(ProbeQuietly(child, format));
  char command = 0;
  if (!WriteAll(child.channel, &claim, sizeof claim) ||
      !ReadAll(child.channel, &command, 1) || command != kGoAhead) {
    ChannelBroken();
  }
}

// Puts the child first in line for the kernel's out-of-memory killer, so
// that when memory runs out the reader of an untrusted file goes before the
// tool or another program. Raising the score needs no privilege; when the
// write fails, the score stays as it was and the read goes on.
void VolunteerForOomKiller() {
  const int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ssize_t written = write(fd, "1000", 4);
  static_cast<void>(written);
  close(fd);
}

// Confines the child and waits for the tool's kLimited; exits, having
// said why where it could, when either fails.
void ConfineAndWaitForLimits(const ReaderDescriptors& descriptors,
                             uint64_t cpu_seconds) {
  ConfinementFailure failure{};
  if (!ConfineReader(descriptors, cpu_seconds, 0, failure)) {
    const Frame unconfined = EncodeUnconfined({failure.step, failure.error});
    WriteAll(failure.step == ConfinementStep::kDescriptors ? descriptors.channel
                                                           : kReaderChannelFd,
             &unconfined, sizeof unconfined);
    _exit(kNotConfinedStatus);
  }
  char command = 0;
  if (!ReadAll(kReaderChannelFd, &command, 1) || command != kLimited) {
    ChannelBroken();
  }
}

BitmapAnswer DescribeAnswer(FIBITMAP* bitmap) {
  BitmapAnswer answer;
  answer.kind = KindOf(bitmap);
  answer.pitch = FreeImage_GetPitch(bitmap);
  answer.dots_per_meter_x = FreeImage_GetDotsPerMeterX(bitmap);
  answer.dots_per_meter_y = FreeImage_GetDotsPerMeterY(bitmap);
  if (const RGBQUAD* palette = FreeImage_GetPalette(bitmap)) {
    answer.palette_entries = std::min(FreeImage_GetColorsUsed(bitmap), 256u);
    std::memcpy(answer.palette, palette,
                answer.palette_entries * sizeof(RGBQUAD));
  }
  if (FreeImage_HasPixels(bitmap) &&
      IsRotatableKind(answer.kind.type, answer.kind.bpp)) {
    answer.with_pixels = true;
    answer.bits_address = reinterpret_cast<uintptr_t>(
        FreeImage_GetBits(bitmap));
  }
  return answer;
}

// Sends the bitmap answer, and its rows when the tool asks for them.
void SendAnswer(int channel, FIBITMAP* bitmap) {
  const BitmapAnswer answer = DescribeAnswer(bitmap);
  const Frame frame = EncodeBitmap(answer);
  if (!WriteAll(channel, &frame, sizeof frame)) ChannelBroken();
  if (!answer.with_pixels) return;
  char command = 0;
  if (!ReadAll(channel, &command, 1)) ChannelBroken();
  if (command == kSendRows) {
    const size_t size = size_t{answer.pitch} * answer.kind.height;
    if (!WriteAll(channel, FreeImage_GetBits(bitmap), size) ||
        !ReadAll(channel, &command, 1)) {
      ChannelBroken();
    }
  }
  if (command != kDone) ChannelBroken();
}

}  // namespace

void RunReaderChild(const char* path, int flags, ImageReader reader,
                    const ReaderDescriptors& descriptors,
                    const struct stat& input_status, uint64_t cpu_seconds) {
  // Unbuffered, so that nothing the reader printed is lost if it dies; and
  // where they can be made, streams that send both as one ordered stream
  // of records on standard output (output_relay.h). Without them, the old
  // streams write to the same two sockets.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  SendStandardStreamsAsRecords(STDOUT_FILENO);
  VolunteerForOomKiller();
  ConfineAndWaitForLimits(descriptors, cpu_seconds);
  const int channel = kReaderChannelFd;
  ChildContext context{channel, descriptors.input >= 0 ? kReaderInputFd : -1,
                       input_status};
  const InputSource input = {OpenChildInput, &context};
  FIBITMAP* bitmap = reader(path, input, flags, NameFormatAndClaim, &context);
  if (bitmap == nullptr) {
    const Frame none = EncodeNone();
    WriteAll(channel, &none, sizeof none);
    _exit(0);
  }
  SendAnswer(channel, bitmap);
  // Released before exiting, so that the C library's heap checks run on
  // whatever the reader did to the heap.
  FreeImage_Unload(bitmap);
  WriteAll(channel, &kReleased, 1);
  _exit(0);
}
