// SPDX-License-Identifier: MIT
#include "confined_read.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "bitmap_memory.h"
#include "header_facts.h"
#include "image_io.h"
#include "input_copy.h"
#include "output_relay.h"
#include "reader/child.h"
#include "reader/conversation.h"
#include "reader/reaping.h"
#include "reader/verdict.h"

namespace {

// Moves both ends of `ends` to descriptors above 2, so that a closed
// standard stream cannot turn into the channel (and what is printed to it
// into the answer). False, with both ends closed, when that fails.
bool KeepAboveStandardStreams(int ends[2]) {
  for (int i = 0; i < 2; ++i) {
    if (ends[i] > STDERR_FILENO) continue;
    const int moved = fcntl(ends[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(ends[i]);
    ends[i] = moved;
  }
  if (ends[0] >= 0 && ends[1] >= 0) return true;
  if (ends[0] >= 0) close(ends[0]);
  if (ends[1] >= 0) close(ends[1]);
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

// For an `input` of `status` that cannot seek (a pipe or FIFO, a socket):
// its bytes copied into memory, within half the memory budget and the
// reader's wall-clock bound before its format is known, the copy then
// standing for the input (its status in `status`). Every other input is
// left as it is. False, with the message said and the not-found line
// printed, when the copy failed.
bool CopyUnseekableInput(const char* path, int& input, struct stat& status,
                         uint64_t wall_seconds) {
  if (input < 0 || !(S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) {
    return true;
  }
  const uint64_t seconds = wall_seconds != 0
                               ? wall_seconds
                               : ReaderWallSeconds(LargestReadCpuSeconds(0));
  int copy = -1;
  const CopyResult result = CopyInputToMemory(input, AvailableMemoryBytes() / 2,
                                              seconds, copy, status);
  const int error = errno;
  close(input);
  input = copy;
  if (result == CopyResult::kCopied) return true;
  const char* what = result == CopyResult::kTooLarge
                         ? "an input that cannot seek is larger than half "
                           "the memory budget"
                     : result == CopyResult::kTimedOut
                         ? "an input that cannot seek did not end in time"
                         : "an input that cannot seek could not be copied";
  const int reason = result == CopyResult::kTooLarge   ? EFBIG
                     : result == CopyResult::kTimedOut ? ETIMEDOUT
                                                       : error;
  const std::string text = ReaderSetUpFailure("started", what, reason);
  ReportLibraryMessage(FIF_UNKNOWN, text.c_str());
  PrintFileNotFound(path);
  return false;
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

// A read that did not start: its one message, then the not-found line.
FIBITMAP* FailToStart(const char* path, const char* what, int error) {
  const std::string text = ReaderSetUpFailure("started", what, error);
  ReportLibraryMessage(FIF_UNKNOWN, text.c_str());
  PrintFileNotFound(path);
  return nullptr;
}

// This side's ends of the three sockets to the child (channel, records
// of its standard output, its standard error), and the child's.
struct Sockets {
  int tool[3] = {-1, -1, -1};
  int child[3] = {-1, -1, -1};
};

bool MakeSockets(Sockets& sockets) {
  const int types[3] = {SOCK_STREAM, SOCK_SEQPACKET, SOCK_SEQPACKET};
  for (int i = 0; i < 3; ++i) {
    int ends[2];
    if (!MakeSocketPair(types[i], ends)) {
      const int error = errno;
      for (int j = 0; j < i; ++j) {
        close(sockets.tool[j]);
        close(sockets.child[j]);
      }
      errno = error;
      return false;
    }
    sockets.tool[i] = ends[0];
    sockets.child[i] = ends[1];
  }
  return true;
}

// The conversation's bounds before the child names its format, for an
// input of `status` (`input` < 0: it did not open).
void SetBounds(Conversation& read, int input, const struct stat& status,
               uint64_t wall_seconds) {
  read.regular_file = input >= 0 && S_ISREG(status.st_mode);
  read.faults.file_bytes = read.regular_file
                               ? static_cast<uint64_t>(status.st_size)
                               : 0;
  if (read.regular_file) {
    read.facts = ReadHeaderFactsAt(input, read.faults.file_bytes);
  }
  // Until the child names the format, the bound of the slowest format.
  read.faults.cpu_seconds = LargestReadCpuSeconds(read.faults.file_bytes);
  // The child's address space starts as this one's. It is not limited
  // under AddressSanitizer, whose shadow memory counts as address space.
#if !defined(__SANITIZE_ADDRESS__)
  read.budget.child_base = CurrentAddressSpaceBytes();
  read.budget.child_limited = true;
#endif
  read.wall_follows_cpu = wall_seconds == 0;
  read.deadline.seconds = wall_seconds != 0
                              ? wall_seconds
                              : ReaderWallSeconds(read.faults.cpu_seconds);
  read.deadline.start_ms = MonotonicMilliseconds();
  read.deadline.relay = &read.relay;
}

// Forks the child, which runs `reader` confined, and keeps this side's
// ends in `read`. False, with errno set, when no process could be made.
bool StartChild(const char* path, int flags, ImageReader reader, int input,
                const struct stat& status, Sockets& sockets,
                Conversation& read) {
  // Nothing buffered may be written twice, by the child as well.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    for (const int fd : sockets.tool) close(fd);
    ReaderDescriptors descriptors;
    descriptors.channel = sockets.child[0];
    descriptors.output = sockets.child[1];
    descriptors.error = sockets.child[2];
    descriptors.input = input;
    RunReaderChild(path, flags, reader, descriptors, status,
                   read.faults.cpu_seconds);
  }
  const int error = errno;
  for (const int fd : sockets.child) close(fd);
  if (input >= 0) close(input);
  read.pid = pid;
  read.channel = sockets.tool[0];
  read.relay.typed = path;
  read.relay.records = sockets.tool[1];
  read.relay.errors = sockets.tool[2];
  errno = error;
  return pid > 0;
}

// After the answer: the pixels hook, then the release of a bitmap answer
// (true: the read is done, and the child is reaped later) or the channel's
// end after an answer of nothing.
bool TakeEnd(Conversation& read) {
  ReleaseBitmap(read.early);
  read.early = nullptr;
  // The child now releases its copy and exits, which takes a while for a
  // large image; the caller's next step runs meanwhile.
  if (read.bitmap != nullptr && read.hooks.pixels_here != nullptr &&
      FreeImage_HasPixels(read.bitmap)) {
    read.hooks.pixels_here(read.bitmap, read.hooks.context);
  }
  if (MustBeStopped(read) || read.faults.cut_short) return false;
  if (read.bitmap != nullptr) {
    if (TakeRelease(read) && !read.relay.over_cap && !read.deadline.passed) {
      return true;
    }
    // An answer the child did not follow with its release counts for
    // nothing, whatever its exit.
    if (!read.deadline.passed && !read.relay.over_cap) {
      read.faults.unreleased = true;
    }
  } else {
    TakeChannelEnd(read);
  }
  return false;
}

// Waits for the child's exit within the deadline (killing it first when it
// must be stopped, and when the deadline comes), then relays the rest of
// what it printed.
ReaderExit AwaitExit(Conversation& read) {
  if (MustBeStopped(read)) kill(read.pid, SIGKILL);
  close(read.channel);
  ReaderExit exit;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  if (!WaitForExit(read.pid, exit.status, usage, read.deadline)) {
    if (!read.deadline.passed && !read.relay.over_cap) {
      read.faults.malformed = true;
    }
    kill(read.pid, SIGKILL);
    while (wait4(read.pid, &exit.status, 0, &usage) < 0 && errno == EINTR) {
    }
  }
  exit.cpu_used_seconds =
      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
          1e6;
  // Everything the child printed, before this side's own next line.
  RelayWaiting(read.relay);
  CloseRelay(read.relay);
  return exit;
}

// The verdict on a read whose child ended with `exit`: the bitmap, or null
// after the read's one message and the not-found line.
FIBITMAP* Conclude(const char* path, Conversation& read,
                   const ReaderExit& exit) {
  Faults& faults = read.faults;
  faults.over_cap = read.relay.over_cap;
  faults.deadline_passed = read.deadline.passed;
  faults.deadline_seconds = read.deadline.seconds;
  // Not confined, so not read: only as a reader that could not be
  // confined ends.
  if (read.said_unconfined && !faults.over_cap) {
    if (WIFEXITED(exit.status) &&
        WEXITSTATUS(exit.status) == kNotConfinedStatus) {
      faults.unconfined = true;
    } else {
      faults.malformed = true;
    }
  }
  if (!ReadFailed(faults, exit)) return read.bitmap;
  ReleaseBitmap(read.bitmap);
  const std::string what = DescribeFailure(faults, exit);
  ReportLibraryMessage(faults.format, what.c_str());
  PrintFileNotFound(path);
  return nullptr;
}

}  // namespace

FIBITMAP* ReadInConfinedChild(const char* path, int flags, ImageReader reader,
                              uint64_t wall_seconds, const ReadHooks& hooks) {
  struct stat status;
  std::memset(&status, 0, sizeof status);
  int input = OpenInput(path, status);
  if (!CopyUnseekableInput(path, input, status, wall_seconds)) return nullptr;
  Sockets sockets;
  if (!MakeSockets(sockets)) {
    const int error = errno;
    if (input >= 0) close(input);
    return FailToStart(path, "no channel could be made", error);
  }
  Conversation read;
  read.hooks = hooks;
  read.pixels_asked = (flags & FIF_LOAD_NOPIXELS) == 0;
  SetBounds(read, input, status, wall_seconds);
  if (!StartChild(path, flags, reader, input, status, sockets, read)) {
    const int error = errno;
    close(read.channel);
    CloseRelay(read.relay);
    return FailToStart(path, "no process could be made", error);
  }
  if (LimitReader(read)) Converse(read);
  if (TakeEnd(read)) {
    close(read.channel);
    RelayWaiting(read.relay);
    CloseRelay(read.relay);
    ReapLater(read.pid);
    return read.bitmap;
  }
  return Conclude(path, read, AwaitExit(read));
}

void ReapReaders() { ReapKeptReaders(); }

FIBITMAP* LoadImageFile(const char* path, int flags, const ReadHooks& hooks) {
  return ReadInConfinedChild(path, flags, ReadImageInput, 0, hooks);
}
