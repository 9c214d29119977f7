// SPDX-License-Identifier: MIT
#include "result_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "output_guard.h"
#include "result_naming.h"
#include "turn_image.h"

namespace {

constexpr int kCaughtSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t kSignalCount = sizeof kCaughtSignals /
                                     sizeof kCaughtSignals[0];

// The temporary file's name, read by the handler only while `temporary_set`
// is 1; both change only with the three signals blocked.
char temporary_path[4096];
volatile sig_atomic_t temporary_set = 0;

// Removes the temporary file, then ends the process by `signal_number` with
// its default action. Never returns.
extern "C" void RemoveTemporaryAndDie(int signal_number) {
  if (temporary_set != 0) unlink(temporary_path);
  DieBySignal(signal_number);
}

sigset_t CaughtSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kCaughtSignals) sigaddset(&set, signal_number);
  return set;
}

// The handlers in place from the temporary file's creation to its rename.
struct TemporaryWatch {
  struct sigaction previous[kSignalCount] = {};
  bool installed[kSignalCount] = {};
};

// With the three signals blocked: installs the handler for each signal that
// is not ignored.
void StartWatch(TemporaryWatch& watch) {
  struct sigaction action = {};
  action.sa_handler = RemoveTemporaryAndDie;
  action.sa_mask = CaughtSet();
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    watch.installed[i] = sigaction(kCaughtSignals[i], nullptr,
                                   &watch.previous[i]) == 0 &&
                         !((watch.previous[i].sa_flags & SA_SIGINFO) == 0 &&
                           watch.previous[i].sa_handler == SIG_IGN) &&
                         sigaction(kCaughtSignals[i], &action, nullptr) == 0;
  }
}

// With the three signals blocked: puts the previous handlers back.
void StopWatch(TemporaryWatch& watch) {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (watch.installed[i]) {
      sigaction(kCaughtSignals[i], &watch.previous[i], nullptr);
    }
  }
}

mode_t CreationMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// Moves `from` to `to`; without `replace`, never over an existing `to`.
// Returns 0 or the errno of the failure.
int MoveIntoPlace(const char* from, const char* to, bool replace) {
  if (replace) return rename(from, to) == 0 ? 0 : errno;
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // A file system without RENAME_NOREPLACE: link fails on an existing name.
  if (link(from, to) != 0) return errno;
  unlink(from);
  return 0;
}

void PrintExists(const char* result) {
  std::printf("%s exists; -f replaces it\n", result);
}

}  // namespace

bool TurnIntoResult(const char* input, const char* angle_text,
                    const char* result, bool replace) {
  struct stat existing;
  if (!replace && lstat(result, &existing) == 0) {
    PrintExists(result);
    return false;
  }
  const std::string directory = DirectoryPrefix(result);
  const std::string name = directory + ".spinpix-XXXXXX.tif";
  if (name.size() >= sizeof temporary_path) {
    std::printf("%s: the name is too long\n", result);
    return false;
  }

  const sigset_t caught = CaughtSet();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &caught, &before);
  std::memcpy(temporary_path, name.c_str(), name.size() + 1);
  const int fd = mkstemps(temporary_path, 4);
  if (fd < 0) {
    const int error = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    std::printf("no temporary file could be made in %s (%s)\n",
                directory.empty() ? "." : directory.c_str(),
                std::strerror(error));
    return false;
  }
  temporary_set = 1;
  TemporaryWatch watch;
  StartWatch(watch);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  fchmod(fd, CreationMode());
  close(fd);

  bool turned = TurnImageFile(input, angle_text, temporary_path);
  sigprocmask(SIG_BLOCK, &caught, &before);
  if (turned) {
    const int error = MoveIntoPlace(temporary_path, result, replace);
    if (error == EEXIST) {
      PrintExists(result);
      turned = false;
    } else if (error != 0) {
      std::printf("%s could not be renamed to %s (%s)\n", temporary_path,
                  result, std::strerror(error));
      turned = false;
    }
  }
  if (!turned) unlink(temporary_path);
  temporary_set = 0;
  StopWatch(watch);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return turned;
}
