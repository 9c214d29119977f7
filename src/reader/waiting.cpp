// SPDX-License-Identifier: MIT
#include "reader/waiting.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>

// Bounds every wait for the reader by one deadline, measured on a clock that changes of the system
// time do not move. WaitReadable is the core: it polls the caller's descriptor together with the
// reader's two output streams, and the receiving functions call it before each recv. WaitForExit
// first waits for the child to end, then reaps it. The Deadline is shared by successive waits, so
// time spent in one is gone for the next, and `passed` stays set.
int64_t MonotonicMilliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

int MillisecondsLeft(const Deadline& deadline) {
  // Capping the seconds keeps the product below about half of INT64_MAX, which leaves room to add
  // start_ms.
  const uint64_t limit = std::min<uint64_t>(deadline.seconds, INT64_MAX / 2000);
  const int64_t left = deadline.start_ms + static_cast<int64_t>(limit) * 1000 -
                       MonotonicMilliseconds();
  // A negative timeout would make poll wait without end, so a past deadline gives 0.
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

bool WaitReadable(int fd, Deadline& deadline) {
  OutputRelay none;
  OutputRelay& relay = deadline.relay != nullptr ? *deadline.relay : none;
  while (!relay.over_cap) {
    // Built anew each round from the relay's current descriptors; poll skips negative ones.
    struct pollfd wanted[3] = {
        {fd, POLLIN, 0}, {relay.records, POLLIN, 0}, {relay.errors, POLLIN, 0}};
    const int left = MillisecondsLeft(deadline);
    const int ready = poll(wanted, 3, left);
    if (ready < 0 && errno == EINTR) continue;
    // The caller's next call on `fd` meets the error.
    if (ready < 0) return true;
    if (ready == 0) {
      // Only a poll with a timeout of 0 that finds nothing counts as the deadline, so data already
      // there at the last moment is still taken. If 40 ms run out, the next round measures again
      // and polls with 0.
      if (left != 0) continue;
      deadline.passed = true;
      return false;
    }
    // Output is relayed before `fd` is reported, so passing the cap overrules a readable `fd`.
    for (int i = 1; i < 3; ++i) {
      if (wanted[i].fd >= 0 && wanted[i].revents != 0) {
        RelayRecords(relay, wanted[i].fd, wanted[i].revents);
      }
    }
    if (wanted[0].revents != 0) return !relay.over_cap;
  }
  return false;
}

bool ReceiveAll(int fd, void* data, size_t size, Deadline& deadline) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    if (!WaitReadable(fd, deadline)) return false;
    const ssize_t got = recv(fd, bytes, size, 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the stream. On failure the buffer may hold the first part of the data.
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

ChannelEnd AwaitChannelEnd(int channel, Deadline& deadline) {
  char extra;
  ssize_t got;
  do {
    if (!WaitReadable(channel, deadline)) return ChannelEnd::kNotEnded;
    // One byte is enough to tell an end from more data.
    got = recv(channel, &extra, 1, 0);
  } while (got < 0 && errno == EINTR);
  if (got > 0) return ChannelEnd::kMore;
  // ECONNRESET: the reader ended before it read a command byte sent to it.
  if (got < 0 && errno == ECONNRESET) return ChannelEnd::kReset;
  return got == 0 ? ChannelEnd::kClosed : ChannelEnd::kMore;
}

namespace {

// Waits, within `deadline`, until the child `pid` has ended, leaving it to
// be reaped: with a pidfd, or where there is none (an old kernel) by
// looking every few milliseconds.
bool AwaitEnd(pid_t pid, Deadline& deadline) {
  const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (exited >= 0) {
    // WaitReadable is also true when poll fails, so a true result here is no proof; the wait4 in
    // WaitForExit settles it.
    const bool ended = WaitReadable(exited, deadline) && !deadline.passed;
    close(exited);
    return ended;
  }
  while (true) {
    siginfo_t info;
    // With WNOHANG, waitid also returns 0 when no child has ended; the zeroed si_pid tells that
    // case apart. WNOWAIT leaves the status for wait4.
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info,
               WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return true;
    }
    if (MillisecondsLeft(deadline) == 0) {
      deadline.passed = true;
      return false;
    }
    // This loop polls no descriptors, so the reader's output has to be taken here, between pauses
    // of 5 ms.
    if (deadline.relay != nullptr) RelayWaiting(*deadline.relay);
    const struct timespec pause = {0, 5000000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

bool WaitForExit(pid_t pid, int& status, struct rusage& usage,
                 Deadline& deadline) {
  if (!AwaitEnd(pid, deadline)) return false;
  // wait4 has no timeout of its own, hence AwaitEnd first; it also fills in the child's resource
  // usage.
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}
