#include "confinement.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <seccomp.h>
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

// Limits what this process can open to `path`, for reading. Returns true
// when that holds, and also when the kernel has no Landlock (seccomp alone
// then stands); false when Landlock is there but could not be set up.
bool RestrictFilesToPath(const char* path) {
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0,
                           LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return errno == ENOSYS || errno == EOPNOTSUPP;
  const struct landlock_ruleset_attr attributes = {HandledFileAccess(abi)};
  const int ruleset = static_cast<int>(
      syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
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

// Allows `call` when its argument `index`, masked with `mask`, equals
// `value`.
bool AllowMasked(scmp_filter_ctx filter, int call, unsigned index,
                 uint64_t mask, uint64_t value) {
  return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                          SCMP_CMP(index, SCMP_CMP_MASKED_EQ, mask, value)) ==
         0;
}

bool AllowIfEqual(scmp_filter_ctx filter, int call, unsigned index,
                  uint64_t value) {
  return seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
                          SCMP_CMP(index, SCMP_CMP_EQ, value)) == 0;
}

// Stands for the reader's process id in the compiled filter until the
// reader, which learns its id only after the fork, puts the id in.
constexpr uint32_t kSelfPlaceholder = 0x5EC0'0D1D;

// The system calls a reader makes: reading and seeking, memory, time,
// signals to itself (abort), and the queries the C library makes of its
// streams. Everything else kills the process.
bool AddReaderRules(scmp_filter_ctx filter, int channel_fd) {
  bool ok = true;
  for (const int call : {SCMP_SYS(read),
                         SCMP_SYS(readv),
                         SCMP_SYS(pread64),
                         SCMP_SYS(preadv),
                         SCMP_SYS(lseek),
                         SCMP_SYS(close),
                         SCMP_SYS(fstat),
                         SCMP_SYS(newfstatat),
                         SCMP_SYS(statx),
                         SCMP_SYS(stat),
                         SCMP_SYS(lstat),
                         SCMP_SYS(access),
                         SCMP_SYS(faccessat),
                         SCMP_SYS(faccessat2),
                         SCMP_SYS(readlink),
                         SCMP_SYS(readlinkat),
                         SCMP_SYS(getcwd),
                         SCMP_SYS(fcntl),
                         SCMP_SYS(dup),
                         SCMP_SYS(dup2),
                         SCMP_SYS(dup3),
                         SCMP_SYS(munmap),
                         SCMP_SYS(mremap),
                         SCMP_SYS(brk),
                         SCMP_SYS(madvise),
                         SCMP_SYS(futex),
                         SCMP_SYS(exit),
                         SCMP_SYS(exit_group),
                         SCMP_SYS(rt_sigreturn),
                         SCMP_SYS(rt_sigprocmask),
                         SCMP_SYS(rt_sigaction),
                         SCMP_SYS(sigaltstack),
                         SCMP_SYS(restart_syscall),
                         SCMP_SYS(getpid),
                         SCMP_SYS(gettid),
                         SCMP_SYS(clock_gettime),
                         SCMP_SYS(clock_getres),
                         SCMP_SYS(gettimeofday),
                         SCMP_SYS(sched_yield),
                         SCMP_SYS(sched_getaffinity),
                         SCMP_SYS(getrandom),
                         SCMP_SYS(uname),
                         SCMP_SYS(sysinfo),
                         SCMP_SYS(getrlimit),
                         SCMP_SYS(getrusage)}) {
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
  }
  // Files only for reading: no write access, no creating, truncating or
  // temporary files.
  constexpr uint64_t kOpenMask = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND |
                                 (__O_TMPFILE & ~O_DIRECTORY);
  ok = ok && AllowMasked(filter, SCMP_SYS(open), 1, kOpenMask, O_RDONLY) &&
       AllowMasked(filter, SCMP_SYS(openat), 2, kOpenMask, O_RDONLY);
  // Memory, never executable.
  ok = ok && AllowMasked(filter, SCMP_SYS(mmap), 2, PROT_EXEC, 0) &&
       AllowMasked(filter, SCMP_SYS(mprotect), 2, PROT_EXEC, 0);
  // Resource limits may be read, not changed.
  ok = ok && AllowIfEqual(filter, SCMP_SYS(prlimit64), 2, 0);
  // Whether a stream is a terminal.
  ok = ok && AllowIfEqual(filter, SCMP_SYS(ioctl), 1, TCGETS);
  // abort() and raise(): signals to the reader itself only.
  ok = ok && AllowIfEqual(filter, SCMP_SYS(tgkill), 0, kSelfPlaceholder);
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO, channel_fd}) {
    for (const int call : {SCMP_SYS(write), SCMP_SYS(writev)}) {
      ok = ok && AllowIfEqual(filter, call, 0, static_cast<uint64_t>(fd));
    }
  }
  return ok;
}

// Installs `filter` with the placeholder replaced by this process's id.
bool InstallFilter(const SystemCallFilter& filter) {
  SystemCallFilter program = filter;
  const auto self = static_cast<uint32_t>(getpid());
  int placed = 0;
  for (struct sock_filter& instruction : program) {
    if (BPF_CLASS(instruction.code) == BPF_JMP &&
        BPF_OP(instruction.code) == BPF_JEQ &&
        BPF_SRC(instruction.code) == BPF_K &&
        instruction.k == kSelfPlaceholder) {
      instruction.k = self;
      ++placed;
    }
  }
  if (placed == 0 || program.size() > USHRT_MAX) return false;
  const struct sock_fprog compiled = {
      static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &compiled) == 0;
}

}  // namespace

SystemCallFilter CompileReaderFilter(int channel_fd) {
  SystemCallFilter program;
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (filter == nullptr) return program;
  const int fd = memfd_create("spinpix-filter", MFD_CLOEXEC);
  if (fd >= 0 && AddReaderRules(filter, channel_fd) &&
      seccomp_export_bpf(filter, fd) == 0) {
    const off_t size = lseek(fd, 0, SEEK_END);
    if (size > 0 && size % sizeof(struct sock_filter) == 0) {
      program.resize(static_cast<size_t>(size) / sizeof(struct sock_filter));
      const size_t bytes = static_cast<size_t>(size);
      if (pread(fd, program.data(), bytes, 0) != static_cast<ssize_t>(bytes)) {
        program.clear();
      }
    }
  }
  if (fd >= 0) close(fd);
  seccomp_release(filter);
  return program;
}

bool ConfineReader(const char* path, const SystemCallFilter& filter,
                   uint64_t cpu_seconds, uint64_t address_space_bytes) {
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
  if (!RestrictFilesToPath(path)) return false;
  // Valgrind's core runs inside the process and makes system calls of its
  // own (executable code buffers, its own pipes) that the filter forbids:
  // under Valgrind the reader runs with the other limits only.
  if (RUNNING_ON_VALGRIND) return true;
  return InstallFilter(filter);
}
