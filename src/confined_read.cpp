// SPDX-License-Identifier: MIT
#include "confined_read.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <utility>

#include "bitmap_memory.h"
#include "confinement.h"
#include "file_coding.h"
#include "image_io.h"
#include "input_stream.h"
#include "output_relay.h"
#include "read_bounds.h"
#include "reader_filter.h"
#include "rotation.h"

namespace {

// Once confined, the child waits for one command byte, kLimited, which this
// side sends when it has set the child's address-space limit (it reads the
// memory budget meanwhile). What the child sends, in order: kFormat once a
// readable format is
// identified; kClaim with what the file's header says of its coding and,
// where a header-only read gave it, of its size, after which the child waits
// for one command byte, kGoAhead, before it decodes (so that this side can
// bound its memory first, and refuse a claim the file cannot back); then one
// kNone or kBitmap. After kBitmap with pixels the child waits for one
// command byte: kSendRows (the pixels follow on the channel) and then kDone,
// or kDone at once when this side copied them itself. After kBitmap, once
// it has released its copy (and the C library's heap checks have run on
// it), the child sends kReleased, and then exits: this side goes on without
// waiting for the exit, and reaps the child later.
// kUnconfined alone, before the child exits with kNotConfined, when it could
// not be confined: the step that failed in `format`, its errno in `type`.
enum MessageKind : uint32_t {
  kFormat = 1,
  kClaim,
  kNone,
  kBitmap,
  kUnconfined
};
constexpr uint32_t kMagic = 0x5350'4958;  // "SPIX"
constexpr char kLimited = 'L';
constexpr char kGoAhead = 'G';
constexpr char kSendRows = 'P';
constexpr char kDone = 'D';
constexpr char kReleased = 'R';
// The child's exit statuses when it could not be confined, and when the
// channel broke under it.
constexpr int kNotConfined = 125;
constexpr int kChannelBroken = 124;

struct Message {
  uint32_t magic;
  uint32_t kind;
  int32_t format;
  int32_t type;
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

// Moves all of `size` bytes at `bytes` with `transfer` (a send, recv,
// write or read of up to n bytes), again after EINTR; false on an error or
// end of file.
template <typename Byte, typename Transfer>
bool TransferAll(Byte* bytes, size_t size, Transfer transfer) {
  while (size > 0) {
    const ssize_t moved = transfer(bytes, size);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) return false;
    bytes += moved;
    size -= static_cast<size_t>(moved);
  }
  return true;
}

bool SendAll(int fd, const void* data, size_t size) {
  return TransferAll(static_cast<const char*>(data), size,
                     [fd](const char* bytes, size_t n) {
                       return send(fd, bytes, n, MSG_NOSIGNAL);
                     });
}

// The child's side of the channel, with the plain calls its filter allows.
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

Message NewMessage(MessageKind kind) {
  Message message;
  std::memset(&message, 0, sizeof message);
  message.magic = kMagic;
  message.kind = kind;
  return message;
}

// ---- The child -----------------------------------------------------------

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

void DescribeBitmap(FIBITMAP* bitmap, Message& message) {
  message.type = FreeImage_GetImageType(bitmap);
  message.bpp = FreeImage_GetBPP(bitmap);
  message.width = FreeImage_GetWidth(bitmap);
  message.height = FreeImage_GetHeight(bitmap);
}

// Files smaller than this get no header-only read where the format's bound
// does not need their size: they take little time to decode (a flat picture
// aside), and the early work the size allows would cost them more than it
// saves.
constexpr off_t kSmallestFileToSizeEarly = off_t{64} << 10;

// What the file says of itself before it is decoded, into a kClaim message:
// its coding, and its size from a header-only read (for a GIF, from its
// first image descriptor, as the library reads no GIF header alone) where
// the format's bound needs it or the file is large enough for early work.
// Read through a stream of its own, with standard output and error pointed
// at /dev/null, so that it prints nothing and leaves the real read's
// messages as they are. Only for a regular file: a FIFO's bytes would be
// gone before the real read.
void ProbeQuietly(ChildContext& child, FREE_IMAGE_FORMAT format,
                  Message& message) {
  message.coding = kUnknownCoding;
  if (child.input_fd < 0 || !S_ISREG(child.input_status.st_mode)) return;
  std::FILE* file = OpenChildInput(&child);
  if (file == nullptr) return;
  // Standard output and error have copies kept for this (ConfineReader).
  if (dup2(kReaderNullFd, STDOUT_FILENO) >= 0 &&
      dup2(kReaderNullFd, STDERR_FILENO) >= 0) {
    const auto file_bytes = static_cast<uint64_t>(child.input_status.st_size);
    message.coding = ReadFileCoding(format, file);
    std::rewind(file);
    const bool bounded = DecodedBytesBound(format, message.coding,
                                           file_bytes) != UINT64_MAX;
    unsigned width = 0;
    unsigned height = 0;
    if (!bounded && child.input_status.st_size < kSmallestFileToSizeEarly) {
      // Nothing to learn from the size.
    } else if (format == FIF_GIF) {
      if (ReadGifFrameSize(file, width, height)) {
        message.with_size = 1;
        message.type = FIT_BITMAP;
        message.bpp = 8;
        message.width = width;
        message.height = height;
      }
    } else if (HasCheapHeader(format, message.coding)) {
      FreeImageIO io = FileStreamIO();
      if (FIBITMAP* header = FreeImage_LoadFromHandle(format, &io, file,
                                                      FIF_LOAD_NOPIXELS)) {
        message.with_size = 1;
        DescribeBitmap(header, message);
        FreeImage_Unload(header);
      }
    }
  }
  dup2(kReaderSavedOutputFd, STDOUT_FILENO);
  dup2(kReaderSavedErrorFd, STDERR_FILENO);
  std::fclose(file);
}

void SendFormat(FREE_IMAGE_FORMAT format, void* context) {
  auto& child = *static_cast<ChildContext*>(context);
  // The format first, so that its processor-time bound holds for the probe.
  Message message = NewMessage(kFormat);
  message.format = format;
  if (!WriteAll(child.channel, &message, sizeof message)) _exit(kChannelBroken);
  Message claim = NewMessage(kClaim);
  ProbeQuietly(child, format, claim);
  char command = 0;
  if (!WriteAll(child.channel, &claim, sizeof claim) ||
      !ReadAll(child.channel, &command, 1) || command != kGoAhead) {
    _exit(kChannelBroken);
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

// The child's whole life after the fork, with the tool's descriptors in
// `descriptors` and the input's status in `input_status`.
[[noreturn]] void RunChild(const char* path, int flags, ImageReader reader,
                           const ReaderDescriptors& descriptors,
                           const struct stat& input_status,
                           uint64_t cpu_seconds) {
  // Unbuffered, so that nothing the reader printed is lost if it dies; and
  // where they can be made, streams that send both as one ordered stream
  // of records on standard output (output_relay.h). Without them, the old
  // streams write to the same two sockets.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  SendStandardStreamsAsRecords(STDOUT_FILENO);
  VolunteerForOomKiller();
  ConfinementFailure failure{};
  // The address-space limit is this side's to set (kLimited).
  if (!ConfineReader(descriptors, cpu_seconds, 0, failure)) {
    Message unconfined = NewMessage(kUnconfined);
    unconfined.format = static_cast<int32_t>(failure.step);
    unconfined.type = failure.error;
    WriteAll(failure.step == ConfinementStep::kDescriptors ? descriptors.channel
                                                           : kReaderChannelFd,
             &unconfined, sizeof unconfined);
    _exit(kNotConfined);
  }
  const int channel = kReaderChannelFd;
  char command = 0;
  if (!ReadAll(channel, &command, 1) || command != kLimited) {
    _exit(kChannelBroken);
  }
  ChildContext context{channel, descriptors.input >= 0 ? kReaderInputFd : -1,
                       input_status};
  const InputSource input = {OpenChildInput, &context};
  FIBITMAP* bitmap = reader(path, input, flags, SendFormat, &context);
  if (bitmap == nullptr) {
    const Message none = NewMessage(kNone);
    WriteAll(channel, &none, sizeof none);
    _exit(0);
  }
  Message answer = NewMessage(kBitmap);
  DescribeBitmap(bitmap, answer);
  answer.pitch = FreeImage_GetPitch(bitmap);
  answer.dots_per_meter_x = FreeImage_GetDotsPerMeterX(bitmap);
  answer.dots_per_meter_y = FreeImage_GetDotsPerMeterY(bitmap);
  if (const RGBQUAD* palette = FreeImage_GetPalette(bitmap)) {
    answer.palette_entries = std::min(FreeImage_GetColorsUsed(bitmap), 256u);
    std::memcpy(answer.palette, palette,
                answer.palette_entries * sizeof(RGBQUAD));
  }
  const BYTE* bits = nullptr;
  if (FreeImage_HasPixels(bitmap) && IsRotatableBitmap(bitmap)) {
    bits = FreeImage_GetBits(bitmap);
    answer.with_pixels = 1;
    answer.bits_address = reinterpret_cast<uintptr_t>(bits);
  }
  if (!WriteAll(channel, &answer, sizeof answer)) _exit(kChannelBroken);
  if (bits != nullptr) {
    if (!ReadAll(channel, &command, 1)) _exit(kChannelBroken);
    if (command == kSendRows) {
      const size_t size = size_t{answer.pitch} * answer.height;
      if (!WriteAll(channel, bits, size) || !ReadAll(channel, &command, 1)) {
        _exit(kChannelBroken);
      }
    }
    if (command != kDone) _exit(kChannelBroken);
  }
  // Released before exiting, so that the C library's heap checks run on
  // whatever the reader did to the heap.
  FreeImage_Unload(bitmap);
  WriteAll(channel, &kReleased, 1);
  _exit(0);
}

// ---- This side -----------------------------------------------------------

int64_t MonotonicMilliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// When the wait for the child ends: `seconds` after `start_ms`; `passed`
// once a wait ran into it. `relay`, when not null, takes what the child
// prints while this side waits.
struct Deadline {
  int64_t start_ms = 0;
  uint64_t seconds = 0;
  bool passed = false;
  OutputRelay* relay = nullptr;
};

// Milliseconds until `deadline`, for poll (0 once it has passed).
int MillisecondsLeft(const Deadline& deadline) {
  const uint64_t limit = std::min<uint64_t>(deadline.seconds, INT64_MAX / 2000);
  const int64_t left = deadline.start_ms + static_cast<int64_t>(limit) * 1000 -
                       MonotonicMilliseconds();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// Waits until `fd` can be read (or its other end is closed), relaying what
// the child prints meanwhile; false, with `deadline.passed` set, when the
// deadline comes first, and false when the child has printed more than it
// may (`deadline.relay->over_cap`).
bool WaitReadable(int fd, Deadline& deadline) {
  OutputRelay none;
  OutputRelay& relay = deadline.relay != nullptr ? *deadline.relay : none;
  while (!relay.over_cap) {
    struct pollfd wanted[3] = {
        {fd, POLLIN, 0}, {relay.records, POLLIN, 0}, {relay.errors, POLLIN, 0}};
    const int left = MillisecondsLeft(deadline);
    const int ready = poll(wanted, 3, left);
    if (ready < 0 && errno == EINTR) continue;
    // The caller's next call on `fd` meets the error.
    if (ready < 0) return true;
    if (ready == 0) {
      if (left != 0) continue;
      deadline.passed = true;
      return false;
    }
    for (int i = 1; i < 3; ++i) {
      if (wanted[i].fd >= 0 && wanted[i].revents != 0) {
        RelayRecords(relay, wanted[i].fd, wanted[i].revents);
      }
    }
    if (wanted[0].revents != 0) return !relay.over_cap;
  }
  return false;
}

// Receives all of `size` bytes, waiting for each part no longer than
// `deadline` allows; false on an error, end of file or the deadline.
bool ReceiveAll(int fd, void* data, size_t size, Deadline& deadline) {
  return TransferAll(static_cast<char*>(data), size,
                     [fd, &deadline](char* bytes, size_t n) -> ssize_t {
                       if (!WaitReadable(fd, deadline)) return 0;
                       return recv(fd, bytes, n, 0);
                     });
}

// Reaps the child `pid` into `status` and `usage`, waiting no longer than
// `deadline` allows for it to end; false when it has not ended by then or
// cannot be waited for.
bool WaitForExit(pid_t pid, int& status, struct rusage& usage,
                 Deadline& deadline) {
  const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (exited >= 0) {
    const bool ended = WaitReadable(exited, deadline) && !deadline.passed;
    close(exited);
    if (!ended) return false;
  } else {
    // No pidfd (an old kernel): look every few milliseconds.
    while (true) {
      siginfo_t info;
      info.si_pid = 0;
      if (waitid(P_PID, static_cast<id_t>(pid), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        break;
      }
      if (MillisecondsLeft(deadline) == 0) {
        deadline.passed = true;
        return false;
      }
      if (deadline.relay != nullptr) RelayWaiting(*deadline.relay);
      const struct timespec pause = {0, 5000000};
      nanosleep(&pause, nullptr);
    }
  }
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The claim of a header that its file cannot hold.
struct Refusal {
  bool refused = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bpp = 0;
  uint64_t bytes = 0;  // of pixels, as the library would lay them out
  uint64_t bound = 0;
};

// How a read in the child went, as far as this side can tell.
struct Outcome {
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
  bool malformed = false;        // the answer's content was wrong
  bool cut_short = false;        // the channel ended before an answer
  bool no_memory = false;        // no room here for the pixels the child has
  OutputRelay relay;             // what the child prints
  uint64_t cpu_seconds = 0;      // the child's processor-time bound
  bool wall_follows_cpu = true;  // the deadline moves with cpu_seconds
  Deadline deadline;
  FIBITMAP* bitmap = nullptr;
  // This side's copy of the claimed pixels, made while the child decodes,
  // maybe used for `bitmap`.
  FIBITMAP* early = nullptr;
  ReadHooks hooks;
  // From kUnconfined: what could not be set up, and why; `not_limited`
  // when it was this side that could not limit the child.
  const char* unconfined_step = nullptr;
  int unconfined_error = 0;
  bool not_limited = false;
  // A bitmap answer that no kReleased followed.
  bool unreleased = false;
  // The input: its size, and whether it is a regular file (whose size then
  // bounds what it can hold).
  uint64_t file_bytes = 0;
  bool regular_file = false;
  // The read's one memory budget, the child's share of it (what its address
  // space may grow by), its address space when it started, and what early
  // work here holds.
  uint64_t budget = 0;
  uint64_t child_share = 0;
  uint64_t child_base = 0;
  bool child_limited = false;  // its address space is limited at all
  uint64_t early_bytes = 0;
  // DecodedBytesBound of the file once its format is known.
  uint64_t bound = UINT64_MAX;
  Refusal refusal;
};

bool IsKnownFormat(int32_t format) {
  return format >= 0 && format < FreeImage_GetFIFCount();
}

bool IsKnownType(int32_t type) {
  return type >= FIT_UNKNOWN && type <= FIT_RGBAF;
}

bool IsRotatableKind(int32_t type, uint32_t bpp) {
  return type == FIT_BITMAP && (bpp == 8 || bpp == 24);
}

bool HasPlausibleSize(const Message& message) {
  return message.width >= 1 && message.height >= 1 &&
         message.width <= INT32_MAX && message.height <= INT32_MAX &&
         message.bpp >= 1 && message.bpp <= 128;
}

// Bytes of pixels of a bitmap of `bpp` bits and `width` x `height` as the
// library lays them out (rows padded to 4 bytes); UINT64_MAX beyond that.
uint64_t PixelBytes(uint32_t width, uint32_t height, uint32_t bpp) {
  const uint64_t pitch = (uint64_t{width} * bpp + 31) / 32 * 4;
  if (height != 0 && pitch > UINT64_MAX / height) return UINT64_MAX;
  return pitch * height;
}

// A bitmap of the described kind and size with its pixel buffer, from
// AllocateBitmap, or null when it cannot be allocated, or when its pixels
// do not fit in what the read's budget leaves beside the child's share and
// the early work, or when `fresh_copies` of them do not fit in the memory
// available now (2 while the child has yet to allocate its own).
FIBITMAP* AllocateLike(const Message& message, const Outcome& outcome,
                       uint64_t fresh_copies) {
  const uint64_t bytes = PixelBytes(message.width, message.height, message.bpp);
  const uint64_t held = outcome.child_share + outcome.early_bytes;
  if (bytes > SIZE_MAX / fresh_copies || held > outcome.budget ||
      bytes > outcome.budget - held ||
      !FitsInAvailableMemory(static_cast<size_t>(bytes * fresh_copies))) {
    return nullptr;
  }
  return AllocateBitmap(static_cast<FREE_IMAGE_TYPE>(message.type),
                        message.width, message.height, message.bpp);
}

bool SameKind(FIBITMAP* bitmap, const Message& message) {
  return FreeImage_GetImageType(bitmap) == message.type &&
         FreeImage_GetBPP(bitmap) == message.bpp &&
         FreeImage_GetWidth(bitmap) == message.width &&
         FreeImage_GetHeight(bitmap) == message.height;
}

void PutLittleEndian(BYTE* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<BYTE>(value >> (8 * i));
}

// A bitmap of the described kind without its pixels, for the depth check:
// a standard bitmap of the described size, read header-only by the
// library's BMP reader from a header made here; for other types, or depths
// a BMP header cannot declare, a 1 x 1 bitmap of the described type and
// depth.
FIBITMAP* AllocateWithoutPixels(const Message& message) {
  const uint32_t bpp = message.bpp;
  if (message.type == FIT_BITMAP && (bpp == 1 || bpp == 4 || bpp == 8 ||
                                     bpp == 16 || bpp == 24 || bpp == 32)) {
    // The file and info headers, then a palette for the reader to read.
    BYTE header[54 + 256 * 4] = {'B', 'M'};
    const uint32_t size = 54 + (bpp <= 8 ? (4u << bpp) : 0u);
    PutLittleEndian(header + 2, size, 4);
    PutLittleEndian(header + 10, size, 4);
    PutLittleEndian(header + 14, 40, 4);
    PutLittleEndian(header + 18, message.width, 4);
    PutLittleEndian(header + 22, message.height, 4);
    PutLittleEndian(header + 26, 1, 2);
    PutLittleEndian(header + 28, bpp, 2);
    FIMEMORY* memory = FreeImage_OpenMemory(header, size);
    FIBITMAP* bitmap = FreeImage_LoadFromMemory(FIF_BMP, memory,
                                                FIF_LOAD_NOPIXELS);
    FreeImage_CloseMemory(memory);
    if (bitmap != nullptr) return bitmap;
  }
  if (IsRotatableKind(message.type, bpp)) return nullptr;
  return FreeImage_AllocateT(static_cast<FREE_IMAGE_TYPE>(message.type), 1, 1,
                             static_cast<int>(bpp));
}

// Copies `size` bytes at `address` in process `pid` to `out`. False when
// the kernel refuses (no permission to read the child's memory) before
// anything was copied; sets `failed` when the copy broke off.
bool CopyFromChild(pid_t pid, uint64_t address, BYTE* out, size_t size,
                   bool& failed) {
  size_t done = 0;
  while (done < size) {
    const size_t part = std::min<size_t>(size - done, size_t{1} << 26);
    struct iovec local = {out + done, part};
    // The address is the child's, only ever handed back to the kernel.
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

// The pixels and the rest of a kBitmap answer, into a bitmap of this side.
FIBITMAP* Rebuild(const Message& answer, pid_t pid, int channel,
                  Outcome& outcome) {
  FIBITMAP* bitmap = nullptr;
  if (answer.with_pixels != 0) {
    if (!IsRotatableKind(answer.type, answer.bpp)) return nullptr;
    // Within the child's limit, but more than the file can hold.
    const uint64_t bytes = PixelBytes(answer.width, answer.height, answer.bpp);
    if (bytes > outcome.bound) {
      outcome.refusal = {true,       answer.width, answer.height,
                         answer.bpp, bytes,        outcome.bound};
      return nullptr;
    }
    if (outcome.early != nullptr && SameKind(outcome.early, answer)) {
      std::swap(bitmap, outcome.early);
    } else {
      ReleaseBitmap(outcome.early);
      outcome.early = nullptr;
      // The child holds its copy already.
      bitmap = AllocateLike(answer, outcome, 1);
    }
    if (bitmap == nullptr) {
      outcome.no_memory = true;
      return nullptr;
    }
    if (FreeImage_GetPitch(bitmap) != answer.pitch) {
      ReleaseBitmap(bitmap);
      return nullptr;
    }
    const size_t size = size_t{answer.pitch} * answer.height;
    bool failed = false;
    bool copied = CopyFromChild(pid, answer.bits_address,
                                FreeImage_GetBits(bitmap), size, failed);
    if (!copied) {
      copied = SendAll(channel, &kSendRows, 1) &&
               ReceiveAll(channel, FreeImage_GetBits(bitmap), size,
                          outcome.deadline);
    }
    if (!copied || failed || !SendAll(channel, &kDone, 1)) {
      ReleaseBitmap(bitmap);
      return nullptr;
    }
  } else {
    bitmap = AllocateWithoutPixels(answer);
    if (bitmap == nullptr) return nullptr;
  }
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

// Lowers the child's processor-time bound to what a file of `format` and
// `file_bytes` bytes may take. The child itself can change no limit.
void LowerCpuBound(pid_t pid, FREE_IMAGE_FORMAT format, uint64_t file_bytes,
                   Outcome& outcome) {
  const uint64_t seconds = ReadCpuSeconds(format, file_bytes);
  if (seconds >= outcome.cpu_seconds) return;
  // Far below 2^32: rlim_t holds it where it has 32 bits (i386).
  const struct rlimit limit = {static_cast<rlim_t>(seconds),
                               static_cast<rlim_t>(seconds + 1)};
  if (prlimit(pid, RLIMIT_CPU, &limit, nullptr) == 0) {
    outcome.cpu_seconds = seconds;
    if (outcome.wall_follows_cpu) {
      outcome.deadline.seconds = ReaderWallSeconds(seconds);
    }
  }
}

// Lowers the child's share of the budget to the bound of what its file can
// hold, and its address-space limit with it, so that the library's
// allocation for a size the file cannot back fails at once. The child
// itself can change no limit.
void LowerAddressSpace(pid_t pid, Outcome& outcome) {
  if (outcome.bound >= outcome.child_share) return;
  outcome.child_share = outcome.bound;
  if (!outcome.child_limited) return;
  const uint64_t bytes = outcome.child_base + outcome.child_share;
  const auto most = static_cast<uint64_t>(std::numeric_limits<rlim_t>::max());
  const auto limit = static_cast<rlim_t>(std::min(bytes, most - 1));
  const struct rlimit lowered = {limit, limit};
  prlimit(pid, RLIMIT_AS, &lowered, nullptr);
}

// What early work watches: the channel, and the relay of what the child
// prints.
struct Watched {
  int channel;
  OutputRelay* relay;
};

// ReadGoesOn for early work, with a Watched as `read`: relays what the
// child has printed, and is true until the child's answer is there and is
// not a bitmap (a failed read), the channel has ended (the child with it),
// or the child has printed more than it may. Never waits.
bool ChannelGoesOn(void* read) {
  const auto& watched = *static_cast<const Watched*>(read);
  RelayWaiting(*watched.relay);
  if (watched.relay->over_cap) return false;
  struct pollfd wanted = {watched.channel, POLLIN, 0};
  if (poll(&wanted, 1, 0) <= 0) return true;
  Message head;
  const ssize_t got = recv(watched.channel, &head, sizeof head,
                           MSG_PEEK | MSG_DONTWAIT);
  if (got < 0) return errno == EAGAIN || errno == EINTR;
  if (got == 0) return false;
  if (static_cast<size_t>(got) < offsetof(Message, format)) return true;
  return head.magic == kMagic && head.kind == kBitmap;
}

// What a kClaim message says, acted on: the memory bound of the format
// named before, a refusal of a claim the file cannot hold (false: the read
// ends there), the go-ahead to the child and the early work.
bool TakeClaim(pid_t pid, int channel, const Message& message,
               Outcome& outcome) {
  // Nothing is known of how much a pipe or a device has to give.
  if (outcome.regular_file) {
    outcome.bound = DecodedBytesBound(outcome.format, message.coding,
                                      outcome.file_bytes);
  }
  const bool claimed = message.with_size != 0 && IsKnownType(message.type) &&
                       HasPlausibleSize(message);
  const uint64_t claim =
      claimed ? PixelBytes(message.width, message.height, message.bpp) : 0;
  if (claim > outcome.bound) {
    outcome.refusal = {true,        message.width, message.height,
                       message.bpp, claim,         outcome.bound};
    return false;
  }
  LowerAddressSpace(pid, outcome);
  // A child that is gone shows at the next message.
  SendAll(channel, &kGoAhead, 1);
  if (!claimed || !IsRotatableKind(message.type, message.bpp) ||
      outcome.file_bytes < uint64_t{kSmallestFileToSizeEarly}) {
    return true;
  }
  // While the child decodes: this side's copy of the pixels, its pages
  // backed now, and then the caller's early work, each stopping as soon as
  // the read has failed.
  Watched watched = {channel, &outcome.relay};
  outcome.early = AllocateLike(message, outcome, 2);
  if (outcome.early != nullptr &&
      !PrefaultPixels(outcome.early, ChannelGoesOn, &watched)) {
    ReleaseBitmap(outcome.early);
    outcome.early = nullptr;
    return true;
  }
  if (outcome.hooks.early_size != nullptr) {
    const uint64_t held = outcome.child_share + claim;
    EarlyRoom room;
    room.bytes = held < outcome.budget ? static_cast<size_t>(std::min<uint64_t>(
                                             outcome.budget - held, SIZE_MAX))
                                       : 0;
    room.goes_on = ChannelGoesOn;
    room.read = &watched;
    outcome.early_bytes = outcome.hooks.early_size(message.width,
                                                   message.height, message.bpp,
                                                   outcome.hooks.context, room);
  }
  return true;
}

// Reads the child's messages until its answer, into `outcome`.
void ReceiveAnswer(pid_t pid, int channel, Outcome& outcome) {
  Message message;
  bool have_claim = false;
  while (true) {
    if (!ReceiveAll(channel, &message, sizeof message, outcome.deadline)) {
      outcome.cut_short = true;
      return;
    }
    if (message.magic != kMagic) break;
    if (message.kind == kFormat && outcome.format == FIF_UNKNOWN &&
        IsKnownFormat(message.format)) {
      outcome.format = static_cast<FREE_IMAGE_FORMAT>(message.format);
      LowerCpuBound(pid, outcome.format, outcome.file_bytes, outcome);
      continue;
    }
    if (message.kind == kClaim && outcome.format != FIF_UNKNOWN &&
        !have_claim) {
      have_claim = true;
      if (!TakeClaim(pid, channel, message, outcome)) return;
      continue;
    }
    if (message.kind == kNone) return;
    if (message.kind == kUnconfined && outcome.format == FIF_UNKNOWN) {
      outcome.unconfined_step = DescribeConfinementStep(
          static_cast<ConfinementStep>(message.format));
      outcome.unconfined_error = message.type;
      if (outcome.unconfined_step != nullptr) return;
    }
    if (message.kind == kBitmap && IsKnownType(message.type) &&
        HasPlausibleSize(message) && message.palette_entries <= 256) {
      outcome.bitmap = Rebuild(message, pid, channel, outcome);
      if (outcome.bitmap != nullptr || outcome.refusal.refused) return;
    }
    outcome.malformed = true;
    return;
  }
}

// True when the rest of the channel is empty: the child sent nothing more
// before it closed it.
bool ChannelIsDrained(int channel, Deadline& deadline) {
  char extra;
  ssize_t got;
  do {
    if (!WaitReadable(channel, deadline)) return false;
    got = recv(channel, &extra, 1, 0);
  } while (got < 0 && errno == EINTR);
  // ECONNRESET: the child ended before it read a command byte sent to it
  // (kLimited, when it could not be confined).
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// What went wrong with a read whose child ended with `status`, after using
// `usage`, or empty when nothing did.
std::string DescribeFailure(int status, const struct rusage& usage,
                            uint64_t cpu_seconds, const Outcome& outcome) {
  char text[256];
  if (outcome.relay.over_cap) {
    std::snprintf(text, sizeof text, "The reader printed more than %llu bytes.",
                  static_cast<unsigned long long>(kReaderOutputCap));
  } else if (outcome.refusal.refused) {
    const Refusal& r = outcome.refusal;
    const char* name = FreeImage_GetFormatFromFIF(outcome.format);
    std::snprintf(text, sizeof text,
                  "The image claims %u x %u pixels of %u bits (%llu bytes); "
                  "a %llu-byte %s file can hold at most %llu bytes of pixels.",
                  r.width, r.height, r.bpp,
                  static_cast<unsigned long long>(r.bytes),
                  static_cast<unsigned long long>(outcome.file_bytes),
                  name != nullptr ? name : "(null)",
                  static_cast<unsigned long long>(r.bound));
  } else if (outcome.deadline.passed) {
    std::snprintf(text, sizeof text, "The reader gave no answer in %llu s.",
                  static_cast<unsigned long long>(outcome.deadline.seconds));
  } else if (outcome.no_memory) {
    std::snprintf(text, sizeof text,
                  "The image does not fit in the memory available.");
  } else if (outcome.malformed) {
    std::snprintf(text, sizeof text, "The reader sent a malformed answer.");
  } else if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const double used =
        static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
            1e6;
    // SIGXCPU comes at the limit, SIGKILL a second later if it is caught.
    if (signal == SIGXCPU ||
        (signal == SIGKILL && used >= static_cast<double>(cpu_seconds))) {
      std::snprintf(text, sizeof text,
                    "The reader used up its %llu s of processor time.",
                    static_cast<unsigned long long>(cpu_seconds));
    } else {
      std::snprintf(text, sizeof text, "The reader stopped on signal %d (%s).",
                    signal, strsignal(signal));
    }
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    std::snprintf(text, sizeof text, "The reader exited with status %d.",
                  WEXITSTATUS(status));
  } else if (outcome.cut_short || outcome.unreleased) {
    // Releasing its copy is the end of a bitmap answer.
    std::snprintf(text, sizeof text, "The reader ended without an answer.");
  } else {
    return {};
  }
  return text;
}

// "The reader could not be <done>: <what> (<the system's reason>)."
std::string ReaderSetUpFailure(const char* done, const char* what, int error) {
  return std::string("The reader could not be ") + done + ": " + what + " (" +
         std::strerror(error) + ").";
}

// Moves both ends of `channel` to descriptors above 2, so that a closed
// standard stream cannot turn into the channel (and what is printed to it
// into the answer). False, with both ends closed, when that fails.
bool KeepAboveStandardStreams(int channel[2]) {
  for (int i = 0; i < 2; ++i) {
    if (channel[i] > STDERR_FILENO) continue;
    const int moved = fcntl(channel[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(channel[i]);
    channel[i] = moved;
  }
  if (channel[0] >= 0 && channel[1] >= 0) return true;
  if (channel[0] >= 0) close(channel[0]);
  if (channel[1] >= 0) close(channel[1]);
  return false;
}

// Opens the input at `path` for the child to read, as reading only, never
// as a controlling terminal, and without waiting for a FIFO's writer (the
// child waits, within its time); then the descriptor blocks again, so that
// the child reads as from any open. -1 when it cannot be opened.
int OpenInput(const char* path, struct stat& status) {
  const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      fstat(fd, &status) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A channel, or a relayed stream, of `type` between this side (`ends[0]`)
// and the child (`ends[1]`), both above the standard streams. False, with
// errno set and nothing open, when it cannot be made.
bool MakeSocketPair(int type, int ends[2]) {
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) == 0 &&
      KeepAboveStandardStreams(ends)) {
    return true;
  }
  ends[0] = -1;
  ends[1] = -1;
  return false;
}

}  // namespace

uint64_t ReaderWallSeconds(uint64_t cpu_seconds) {
  // A reader on a machine whose every core is busy gets about half of one;
  // the 10 s are for a slow disk or network file system, whose waits
  // processor time does not count.
  return std::min<uint64_t>(cpu_seconds, UINT64_MAX / 4) * 2 + 10;
}

namespace {

// Children that answered and released their copy, still to be reaped: at
// most kUnreaped, the oldest waited for when there is no room.
constexpr size_t kUnreaped = 8;
pid_t unreaped[kUnreaped];
size_t unreaped_count = 0;

void Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reaps every child of an earlier read that has ended, and `keep` beside
// them, waiting for the oldest when there is no room.
void ReapLater(pid_t keep) {
  size_t kept = 0;
  for (size_t i = 0; i < unreaped_count; ++i) {
    int status = 0;
    pid_t got;
    do {
      got = waitpid(unreaped[i], &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) unreaped[kept++] = unreaped[i];
  }
  unreaped_count = kept;
  if (unreaped_count == kUnreaped) {
    Reap(unreaped[0]);
    std::memmove(unreaped, unreaped + 1, (kUnreaped - 1) * sizeof(pid_t));
    --unreaped_count;
  }
  unreaped[unreaped_count++] = keep;
}

// After a kBitmap answer: true once kReleased has come and nothing after it
// is waiting. False when the channel ends first (the child died releasing
// its copy; its exit says how), or when something else comes, which makes
// the answer malformed.
bool ReceiveRelease(int channel, Outcome& outcome) {
  char command = 0;
  if (!ReceiveAll(channel, &command, 1, outcome.deadline)) return false;
  char extra;
  ssize_t got;
  do {
    got = recv(channel, &extra, 1, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (command == kReleased && got <= 0) return true;
  outcome.malformed = true;
  return false;
}

// Reads the read's one memory budget, while the child confines itself, and
// gives the child its share: half, since both hold the source for a moment.
// Limits the child's address space to that share beyond its own at the fork
// and then lets it go on (kLimited). False, with `outcome` saying why, when
// the limit could not be set on a child that is still there.
bool LimitChild(pid_t pid, int channel, Outcome& outcome) {
  outcome.budget = AvailableMemoryBytes();
  outcome.child_share = outcome.budget / 2;
  if (outcome.child_limited) {
    const uint64_t bytes = outcome.child_base + outcome.child_share;
    const auto most = static_cast<uint64_t>(std::numeric_limits<rlim_t>::max());
    auto limit = static_cast<rlim_t>(std::min(bytes, most - 1));
    // A lower hard limit that this process (and so the child) has stays.
    struct rlimit own;
    if (getrlimit(RLIMIT_AS, &own) == 0 && own.rlim_max != RLIM_INFINITY) {
      limit = std::min(limit, own.rlim_max);
    }
    const struct rlimit limited = {limit, limit};
    // A child that is gone already shows on the channel.
    if (prlimit(pid, RLIMIT_AS, &limited, nullptr) != 0 && errno != ESRCH) {
      outcome.unconfined_step = DescribeConfinementStep(
          ConfinementStep::kLimits);
      outcome.unconfined_error = errno;
      outcome.not_limited = true;
      return false;
    }
  }
  // A child that is gone shows at its first message.
  SendAll(channel, &kLimited, 1);
  return true;
}

}  // namespace

FIBITMAP* ReadInConfinedChild(const char* path, int flags, ImageReader reader,
                              uint64_t wall_seconds, const ReadHooks& hooks) {
  Outcome outcome;
  struct stat status;
  std::memset(&status, 0, sizeof status);
  const int input = OpenInput(path, status);
  outcome.regular_file = input >= 0 && S_ISREG(status.st_mode);
  outcome.file_bytes = outcome.regular_file
                           ? static_cast<uint64_t>(status.st_size)
                           : 0;
  // Until the child names the format, the bound of the slowest format.
  const uint64_t cpu_seconds = LargestReadCpuSeconds(outcome.file_bytes);
  // The child's address space starts as this one's. It is not limited
  // under AddressSanitizer, whose shadow memory counts as address space.
#if !defined(__SANITIZE_ADDRESS__)
  outcome.child_base = CurrentAddressSpaceBytes();
  outcome.child_limited = true;
#endif
  // Nothing buffered may be written twice, by the child as well.
  std::fflush(stdout);
  std::fflush(stderr);
  int channel[2] = {-1, -1};
  int records[2] = {-1, -1};
  int errors[2] = {-1, -1};
  if (!MakeSocketPair(SOCK_STREAM, channel) ||
      !MakeSocketPair(SOCK_SEQPACKET, records) ||
      !MakeSocketPair(SOCK_SEQPACKET, errors)) {
    const std::string what = ReaderSetUpFailure(
        "started", "no channel could be made", errno);
    for (const int fd : {channel[0], channel[1], records[0], records[1],
                         errors[0], errors[1], input}) {
      if (fd >= 0) close(fd);
    }
    ReportLibraryMessage(FIF_UNKNOWN, what.c_str());
    PrintFileNotFound(path);
    return nullptr;
  }
  outcome.cpu_seconds = cpu_seconds;
  outcome.wall_follows_cpu = wall_seconds == 0;
  outcome.deadline.seconds = wall_seconds != 0 ? wall_seconds
                                               : ReaderWallSeconds(cpu_seconds);
  outcome.deadline.start_ms = MonotonicMilliseconds();
  outcome.deadline.relay = &outcome.relay;
  outcome.hooks = hooks;
  const pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    close(records[0]);
    close(errors[0]);
    ReaderDescriptors descriptors;
    descriptors.channel = channel[1];
    descriptors.output = records[1];
    descriptors.error = errors[1];
    descriptors.input = input;
    RunChild(path, flags, reader, descriptors, status, cpu_seconds);
  }
  close(channel[1]);
  close(records[1]);
  close(errors[1]);
  if (input >= 0) close(input);
  outcome.relay.typed = path;
  outcome.relay.records = records[0];
  outcome.relay.errors = errors[0];
  if (pid < 0) {
    const std::string what = ReaderSetUpFailure(
        "started", "no process could be made", errno);
    close(channel[0]);
    CloseRelay(outcome.relay);
    ReportLibraryMessage(FIF_UNKNOWN, what.c_str());
    PrintFileNotFound(path);
    return nullptr;
  }

  if (LimitChild(pid, channel[0], outcome)) {
    ReceiveAnswer(pid, channel[0], outcome);
  } else {
    kill(pid, SIGKILL);
  }
  ReleaseBitmap(outcome.early);
  // The child now releases its copy and exits, which takes a while for a
  // large image; the caller's next step runs meanwhile.
  if (outcome.bitmap != nullptr && outcome.hooks.pixels_here != nullptr &&
      FreeImage_HasPixels(outcome.bitmap)) {
    outcome.hooks.pixels_here(outcome.bitmap, outcome.hooks.context);
  }
  const bool refused = outcome.refusal.refused;
  const bool answered = !outcome.malformed && !outcome.cut_short && !refused;
  if (answered && outcome.bitmap != nullptr) {
    if (ReceiveRelease(channel[0], outcome) && !outcome.relay.over_cap &&
        !outcome.deadline.passed) {
      close(channel[0]);
      RelayWaiting(outcome.relay);
      CloseRelay(outcome.relay);
      ReapLater(pid);
      return outcome.bitmap;
    }
    // An answer the child did not follow with its release counts for
    // nothing, whatever its exit.
    if (!outcome.deadline.passed && !outcome.relay.over_cap) {
      outcome.unreleased = true;
    }
  } else if (answered && !ChannelIsDrained(channel[0], outcome.deadline) &&
             !outcome.relay.over_cap) {
    outcome.malformed = true;
  }
  // A child whose answer was wrong, or whose claim was refused, may still be
  // waiting for a command; one that prints without end is stopped.
  if (outcome.malformed || outcome.deadline.passed || refused ||
      outcome.relay.over_cap) {
    kill(pid, SIGKILL);
  }
  close(channel[0]);

  int wait_status = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  if (!WaitForExit(pid, wait_status, usage, outcome.deadline)) {
    if (!outcome.deadline.passed && !outcome.relay.over_cap) {
      outcome.malformed = true;
    }
    kill(pid, SIGKILL);
    while (wait4(pid, &wait_status, 0, &usage) < 0 && errno == EINTR) {
    }
  }
  // Everything the child printed, before this side's own next line.
  RelayWaiting(outcome.relay);
  CloseRelay(outcome.relay);
  const bool exited_normally = WIFEXITED(wait_status) &&
                               WEXITSTATUS(wait_status) == 0;
  if (exited_normally && !outcome.malformed && !outcome.cut_short &&
      !outcome.deadline.passed && !refused && !outcome.relay.over_cap &&
      !outcome.not_limited && !outcome.unreleased) {
    return outcome.bitmap;
  }
  ReleaseBitmap(outcome.bitmap);
  std::string what;
  if (outcome.not_limited ||
      (!outcome.malformed && !refused && !outcome.relay.over_cap &&
       WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == kNotConfined)) {
    // Not confined, so not read: said so, then the file counts as one that
    // did not open.
    what = outcome.unconfined_step == nullptr
               ? "The reader could not be confined."
               : ReaderSetUpFailure("confined", outcome.unconfined_step,
                                    outcome.unconfined_error);
  } else {
    what = DescribeFailure(wait_status, usage, outcome.cpu_seconds, outcome);
  }
  ReportLibraryMessage(outcome.format, what.c_str());
  PrintFileNotFound(path);
  return nullptr;
}

void ReapReaders() {
  while (unreaped_count > 0) Reap(unreaped[--unreaped_count]);
}

FIBITMAP* LoadImageFile(const char* path, int flags, const ReadHooks& hooks) {
  return ReadInConfinedChild(path, flags, ReadImageInput, 0, hooks);
}
