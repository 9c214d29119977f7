// SPDX-License-Identifier: MIT
#include "reader/reaping.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <ctime>

#include "reader/waiting.h"

namespace {

// Readers that answered and released their copy, still to be reaped, with
// when each must have ended: at most kKept.
struct KeptReader {
  pid_t pid;
  int64_t deadline_ms;
};
constexpr size_t kKept = 8;
KeptReader g_kept[kKept];
size_t g_kept_count = 0;

// True once `pid` has ended (it is then still to be reaped).
bool HasEnded(pid_t pid) {
  siginfo_t info;
  info.si_pid = 0;
  while (waitid(P_PID, static_cast<id_t>(pid), &info,
                WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // nothing left to wait for
  }
  return info.si_pid == pid;
}

// Waits until `pid` has ended or the clock reaches `deadline_ms`.
void AwaitEndUntil(pid_t pid, int64_t deadline_ms) {
  const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  while (!HasEnded(pid)) {
    const int64_t left = deadline_ms - MonotonicMilliseconds();
    if (left <= 0) break;
    if (exited >= 0) {
      struct pollfd wanted = {exited, POLLIN, 0};
      poll(&wanted, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    } else {
      const struct timespec pause = {0, 5000000};
      nanosleep(&pause, nullptr);
    }
  }
  if (exited >= 0) close(exited);
}

}  // namespace

void ReapReaderNow(pid_t pid, int64_t deadline_ms) {
  AwaitEndUntil(pid, deadline_ms);
  // A reader still there is killed; the kernel then ends it at once.
  if (!HasEnded(pid)) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void ReapLater(pid_t pid) {
  size_t kept = 0;
  for (size_t i = 0; i < g_kept_count; ++i) {
    int status = 0;
    pid_t got;
    do {
      got = waitpid(g_kept[i].pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) g_kept[kept++] = g_kept[i];
  }
  g_kept_count = kept;
  if (g_kept_count == kKept) {
    ReapReaderNow(g_kept[0].pid, g_kept[0].deadline_ms);
    std::copy(g_kept + 1, g_kept + kKept, g_kept);
    --g_kept_count;
  }
  g_kept[g_kept_count++] = {
      pid, MonotonicMilliseconds() + kReleasedReaderMilliseconds};
}

void ReapKeptReaders() {
  while (g_kept_count > 0) {
    const KeptReader& reader = g_kept[--g_kept_count];
    ReapReaderNow(reader.pid, reader.deadline_ms);
  }
}
