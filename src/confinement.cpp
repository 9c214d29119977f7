// SPDX-License-Identifier: MIT
#include "confinement.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <initializer_list>

#include "reader_filter.h"

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif
#ifndef RUNNING_ON_VALGRIND
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

// Lowers `resource` to `soft` and `hard`, never raising it above a limit
// the process already has (the user's ulimit stays in force).
bool SetLimit(int resource, rlim_t soft, rlim_t hard) {
  struct rlimit limit;
  if (getrlimit(resource, &limit) != 0) return false;
  if (limit.rlim_max != RLIM_INFINITY) {
    hard = std::min(hard, limit.rlim_max);
    soft = std::min(soft, hard);
  }
  limit = {soft, hard};
  return setrlimit(resource, &limit) == 0;
}

// The file access rights that Landlock ABI `abi` knows of.
uint64_t HandledFileAccess(long abi) {
  uint64_t rights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                    LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR |
                    LANDLOCK_ACCESS_FS_REMOVE_DIR |
                    LANDLOCK_ACCESS_FS_REMOVE_FILE |
                    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
                    LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                    LANDLOCK_ACCESS_FS_MAKE_FIFO |
                    LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rights |= uint64_t{1} << 13;  // REFER
  if (abi >= 3) rights |= uint64_t{1} << 14;  // TRUNCATE
  if (abi >= 5) rights |= uint64_t{1} << 15;  // IOCTL_DEV
  return rights;
}

// Landlock's ruleset attributes as ABI 6 has them; earlier ABIs take the
// first field alone.
struct RulesetAttributes {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
constexpr uint64_t kScopeAbstractUnixSocket = uint64_t{1} << 0;
constexpr uint64_t kScopeSignal = uint64_t{1} << 1;

// Makes `fd`, one of the standard three, open: on /dev/null where it was
// closed.
bool KeepStandardOpen(int fd) {
  if (fcntl(fd, F_GETFD) >= 0) return true;
  // The lowest free number is `fd` itself, as the ones below are open.
  const int opened = open("/dev/null", O_RDWR);
  if (opened == fd) return true;
  if (opened >= 0) close(opened);
  return false;
}

// A copy of `fd` numbered kReaderFirstOwnFd + 1 or above, so that moving
// the copies into place cannot overwrite one not yet moved.
int CopyAboveLayout(int fd) {
  return fcntl(fd, F_DUPFD_CLOEXEC, kReaderFirstOwnFd + 1);
}

// Closes every descriptor from `first` on.
void CloseFrom(int first) {
  if (syscall(SYS_close_range, first, ~0u, 0) == 0) return;
  struct rlimit limit;
  const rlim_t end = getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
                             limit.rlim_cur != RLIM_INFINITY
                         ? std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 20)
                         : rlim_t{1} << 20;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < end; ++fd) {
    close(static_cast<int>(fd));
  }
}

// Lays the descriptors out as reader_filter.h describes, the channel taken
// from `channel_fd`, and closes every other one (those the tool inherited
// from its own caller included).
bool ArrangeDescriptors(int channel_fd) {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (!KeepStandardOpen(fd)) return false;
  }
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return false;
  const int moved[] = {
      CopyAboveLayout(channel_fd), CopyAboveLayout(STDOUT_FILENO),
      CopyAboveLayout(STDERR_FILENO), CopyAboveLayout(null_fd)};
  const int places[] = {kReaderChannelFd, kReaderSavedOutputFd,
                        kReaderSavedErrorFd, kReaderNullFd};
  bool ok = dup2(null_fd, STDIN_FILENO) == STDIN_FILENO;
  for (size_t i = 0; i < 4; ++i) {
    ok = ok && moved[i] >= 0 && dup2(moved[i], places[i]) == places[i];
  }
  CloseFrom(kReaderFirstOwnFd + 1);
  return ok;
}

// The reader's filter as the build compiled it (make_reader_filter).
constexpr struct sock_filter kReaderFilter[] = {
#include "reader_filter.inc"
};
constexpr size_t kReaderFilterLength = sizeof kReaderFilter /
                                       sizeof kReaderFilter[0];

// Installs the reader's filter with this process's id put in for its
// placeholder; false unless it was there to be put in.
bool InstallFilter() {
  struct sock_filter program[kReaderFilterLength];
  const auto self = static_cast<uint32_t>(getpid());
  int selves = 0;
  for (size_t i = 0; i < kReaderFilterLength; ++i) {
    program[i] = kReaderFilter[i];
    struct sock_filter& instruction = program[i];
    if (BPF_CLASS(instruction.code) != BPF_JMP ||
        BPF_OP(instruction.code) != BPF_JEQ ||
        BPF_SRC(instruction.code) != BPF_K) {
      continue;
    }
    if (instruction.k == kSelfPlaceholder) {
      instruction.k = self;
      ++selves;
    }
  }
  if (selves == 0) return false;
  const struct sock_fprog compiled = {
      static_cast<unsigned short>(kReaderFilterLength), program};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &compiled) == 0;
}

}  // namespace

bool RestrictWithLandlock(const char* path) {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0,
                           LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return errno == ENOSYS || errno == EOPNOTSUPP;
  RulesetAttributes attributes = {HandledFileAccess(abi), 0, 0};
  size_t attributes_size = sizeof attributes.handled_access_fs;
  if (abi >= 6) {
    attributes.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    attributes_size = sizeof attributes;
  }
  const int ruleset = static_cast<int>(
      syscall(SYS_landlock_create_ruleset, &attributes, attributes_size, 0));
  if (ruleset < 0) return false;
  // A path that cannot be looked up gets no rule: then nothing can be
  // opened, as nothing could be opened under that name anyway.
  const int target = open(path, O_PATH | O_CLOEXEC);
  bool ok = true;
  if (target >= 0) {
    struct stat status;
    if (fstat(target, &status) == 0) {
      struct landlock_path_beneath_attr rule = {};
      rule.parent_fd = target;
      rule.allowed_access = S_ISDIR(status.st_mode)
                                ? LANDLOCK_ACCESS_FS_READ_DIR
                                : LANDLOCK_ACCESS_FS_READ_FILE;
      // Files on internal file systems (a pipe named through /proc) take
      // no rule; Landlock does not restrict opening those.
      if (syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH,
                  &rule, 0) != 0 &&
          errno != EBADFD && errno != EINVAL) {
        ok = false;
      }
    }
    close(target);
  }
  ok = ok && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  close(ruleset);
  return ok;
}

bool ConfineReader(const char* path, int channel_fd, uint64_t cpu_seconds,
                   uint64_t address_space_bytes) {
  if (!ArrangeDescriptors(channel_fd)) return false;
  const pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
    return false;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (!SetLimit(RLIMIT_CORE, 0, 0)) return false;
  if (!SetLimit(RLIMIT_CPU, cpu_seconds, cpu_seconds + 1)) return false;
  if (address_space_bytes != 0 &&
      !SetLimit(RLIMIT_AS, address_space_bytes, address_space_bytes)) {
    return false;
  }
  if (!RestrictWithLandlock(path)) return false;
  // Valgrind's core runs inside the process and makes system calls of its
  // own (executable code buffers, its own pipes) that the filter forbids:
  // under Valgrind the reader runs with the other limits only.
  if (RUNNING_ON_VALGRIND) return true;
  return InstallFilter();
}
