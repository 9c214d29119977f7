// SPDX-License-Identifier: MIT
#include "confinement.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "reader_filter.h"
#include "stat_trap.h"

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

// A copy of `fd` numbered above the layout, so that moving the copies into
// place cannot overwrite one not yet moved.
int CopyAboveLayout(int fd) {
  return fcntl(fd, F_DUPFD_CLOEXEC, kReaderInputFd + 1);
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

// Lays the descriptors out as reader_filter.h describes, from
// `descriptors`, and closes every other one (those the tool inherited from
// its own caller included).
bool ArrangeDescriptors(const ReaderDescriptors& descriptors) {
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return false;
  const bool with_input = descriptors.input >= 0;
  const int moved[] = {CopyAboveLayout(null_fd),
                       CopyAboveLayout(descriptors.output),
                       CopyAboveLayout(descriptors.error),
                       CopyAboveLayout(descriptors.channel),
                       CopyAboveLayout(descriptors.output),
                       CopyAboveLayout(descriptors.error),
                       CopyAboveLayout(null_fd),
                       with_input ? CopyAboveLayout(descriptors.input) : -1};
  const int places[] = {STDIN_FILENO,         STDOUT_FILENO,
                        STDERR_FILENO,        kReaderChannelFd,
                        kReaderSavedOutputFd, kReaderSavedErrorFd,
                        kReaderNullFd,        kReaderInputFd};
  bool ok = true;
  for (size_t i = 0; i < 8; ++i) {
    if (i == 7 && !with_input) break;
    ok = ok && moved[i] >= 0 && dup2(moved[i], places[i]) == places[i];
  }
  CloseFrom(with_input ? kReaderInputFd + 1 : kReaderInputFd);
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
  if (selves == 0) {
    errno = EINVAL;
    return false;
  }
  const struct sock_fprog compiled = {
      static_cast<unsigned short>(kReaderFilterLength), program};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &compiled) == 0;
}

}  // namespace

bool RestrictWithLandlock() {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0,
                           LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return errno == ENOSYS || errno == EOPNOTSUPP;
  RulesetAttributes attributes = {HandledFileAccess(abi), 0, 0};
  size_t attributes_size = sizeof attributes.handled_access_fs;
  if (abi >= 6) {
    attributes.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    attributes_size = sizeof attributes;
  }
  // No rule: every access it handles is refused everywhere. The input was
  // opened before, by the tool.
  const int ruleset = static_cast<int>(
      syscall(SYS_landlock_create_ruleset, &attributes, attributes_size, 0));
  if (ruleset < 0) return false;
  const bool ok = syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  close(ruleset);
  return ok;
}

bool DropCapabilities() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const bool may_set_bits = (data[CAP_SETPCAP / 32].effective &
                             (1u << (CAP_SETPCAP % 32))) != 0;
  if (may_set_bits) {
    // Root gets no capability back from its uid, by exec or by a change of
    // uid, and none of this can be undone.
    if (prctl(PR_SET_SECUREBITS,
              SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                  SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                  SECBIT_NO_CAP_AMBIENT_RAISE |
                  SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED,
              0, 0, 0) != 0) {
      return false;
    }
    // Up to the last capability this kernel knows of (EINVAL beyond it).
    for (unsigned long capability = 0; capability < 64; ++capability) {
      if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
        if (errno == EINVAL) break;
        return false;
      }
    }
  }
  // Kernels before 4.3 have no ambient set.
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 &&
      errno != EINVAL) {
    return false;
  }
  std::memset(data, 0, sizeof data);
  return syscall(SYS_capset, &header, data) == 0;
}

const char* DescribeConfinementStep(ConfinementStep step) {
  switch (step) {
    case ConfinementStep::kDescriptors:
      return "its descriptors could not be laid out";
    case ConfinementStep::kParentDeathSignal:
      return "its parent-death signal could not be set";
    case ConfinementStep::kNoNewPrivileges:
      return "no-new-privileges could not be set";
    case ConfinementStep::kLimits:
      return "its resource limits could not be set";
    case ConfinementStep::kLandlock: return "Landlock could not be set up";
    case ConfinementStep::kSeccomp: return "seccomp is unavailable";
    case ConfinementStep::kCapabilities:
      return "its capabilities could not be dropped";
  }
  return nullptr;
}

bool ConfineReader(const ReaderDescriptors& descriptors, uint64_t cpu_seconds,
                   uint64_t address_space_bytes, ConfinementFailure& failure) {
  const auto fail = [&failure](ConfinementStep step) {
    failure = {step, errno};
    return false;
  };
  if (!ArrangeDescriptors(descriptors)) {
    return fail(ConfinementStep::kDescriptors);
  }
  const pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    return fail(ConfinementStep::kParentDeathSignal);
  }
  if (getppid() != parent) {
    errno = ESRCH;
    return fail(ConfinementStep::kParentDeathSignal);
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return fail(ConfinementStep::kNoNewPrivileges);
  }
  // Valgrind keeps descriptors of its own above the hard limit, and
  // refuses to have it changed, and it writes its log from this process:
  // under it only the soft descriptor limit is lowered, and files may grow.
  const bool valgrind = RUNNING_ON_VALGRIND;
  const rlim_t descriptors_hard = valgrind ? RLIM_INFINITY
                                           : kReaderDescriptorLimit;
  if (!SetLimit(RLIMIT_CORE, 0, 0) ||
      !SetLimit(RLIMIT_CPU, cpu_seconds, cpu_seconds + 1) ||
      (!valgrind && !SetLimit(RLIMIT_FSIZE, 0, 0)) ||
      !SetLimit(RLIMIT_NOFILE, kReaderDescriptorLimit, descriptors_hard) ||
      (address_space_bytes != 0 &&
       !SetLimit(RLIMIT_AS, address_space_bytes, address_space_bytes))) {
    return fail(ConfinementStep::kLimits);
  }
  if (!DropCapabilities()) return fail(ConfinementStep::kCapabilities);
  if (!RestrictWithLandlock()) return fail(ConfinementStep::kLandlock);
  // Valgrind's core runs inside the process and makes system calls of its
  // own (executable code buffers, its own pipes) that the filter forbids:
  // under Valgrind the reader runs with the other limits only.
  if (RUNNING_ON_VALGRIND) return true;
  if (!InstallStatTrap() || !InstallFilter()) {
    return fail(ConfinementStep::kSeccomp);
  }
  return true;
}
