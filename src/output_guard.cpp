// SPDX-License-Identifier: MIT
#include "output_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>

// The signals are caught rather than blocked and polled for: the write is a
// single call into the image library, which opens, fills and closes the file
// itself and never hands control back to the tool on the way, so there is no
// point at which to poll; and a signal held back until that call returns
// would leave the partial file in place for as long as the write goes on
// (a stalled disk, a slow network file system). The handler makes only
// async-signal-safe calls: lstat, unlink, sigemptyset, sigaddset, sigaction,
// sigprocmask, raise and _exit.

namespace {

constexpr int kGuardedSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kSignalCount = sizeof kGuardedSignals /
                                     sizeof kGuardedSignals[0];

// What the output path named before the write.
enum class Before {
  kNothing,      // no such file: a regular file there later is the write's
  kRegularFile,  // truncated in place by the write: same device and inode
  kOther,        // a link, device, FIFO, directory, or not known: kept
};

struct Guard {
  const char* path = nullptr;
  Before before = Before::kOther;
  dev_t device = 0;
  ino_t inode = 0;
  struct sigaction previous[kSignalCount] = {};
  bool installed[kSignalCount] = {};
};

// Filled in before any handler is installed and only read by the handler.
Guard guard;

bool IsGuardedWrite(const struct stat& now) {
  if (!S_ISREG(now.st_mode)) return false;
  switch (guard.before) {
    case Before::kNothing: return true;
    case Before::kRegularFile:
      return now.st_dev == guard.device && now.st_ino == guard.inode;
    case Before::kOther: return false;
  }
  return false;
}

// Removes the partial output, then ends the process by `signal_number` with
// its default action. Never returns.
extern "C" void RemoveOutputAndDie(int signal_number) {
  struct stat now;
  if (lstat(guard.path, &now) == 0 && IsGuardedWrite(now)) unlink(guard.path);

  DieBySignal(signal_number);
}

bool IsIgnored(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

void StartOutputGuard(const char* path) {
  guard.path = path;
  struct stat before;
  if (lstat(path, &before) != 0) {
    guard.before = errno == ENOENT ? Before::kNothing : Before::kOther;
  } else if (S_ISREG(before.st_mode)) {
    guard.before = Before::kRegularFile;
    guard.device = before.st_dev;
    guard.inode = before.st_ino;
  } else {
    guard.before = Before::kOther;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);

  struct sigaction action = {};
  action.sa_handler = RemoveOutputAndDie;
  sigemptyset(&action.sa_mask);
  // One handler at a time: a second signal waits, and dies with the first.
  for (const int signal_number : kGuardedSignals) {
    sigaddset(&action.sa_mask, signal_number);
  }
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    guard.installed[i] = sigaction(kGuardedSignals[i], nullptr,
                                   &guard.previous[i]) == 0 &&
                         !IsIgnored(guard.previous[i]) &&
                         sigaction(kGuardedSignals[i], &action, nullptr) == 0;
  }
}

void StopOutputGuard() {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (guard.installed[i]) {
      sigaction(kGuardedSignals[i], &guard.previous[i], nullptr);
      guard.installed[i] = false;
    }
  }
}

void DieBySignal(int signal_number) {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  // Inside its handler the signal is blocked: raised, it stays pending
  // until the unblock delivers it.
  sigset_t this_signal;
  sigemptyset(&this_signal);
  sigaddset(&this_signal, signal_number);
  raise(signal_number);
  sigprocmask(SIG_UNBLOCK, &this_signal, nullptr);
  _exit(128 + signal_number);
}
