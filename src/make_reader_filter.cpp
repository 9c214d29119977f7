// SPDX-License-Identifier: MIT
// Build tool: compiles the reader's seccomp filter with libseccomp and
// writes it to standard output as the initialiser of a `sock_filter` array,
// which src/confinement.cpp includes. Compiled at build time, the filter
// costs the reader nothing to make; two values it cannot know until then,
// the reader's process id and its channel's descriptor, stand in the
// program as placeholders (reader_filter.h) that the reader puts in.

#include <fcntl.h>
#include <linux/filter.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include "reader_filter.h"

namespace {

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

// The system calls a reader makes: reading and seeking, memory, time,
// signals to itself (abort), and the queries the C library makes of its
// streams. Everything else kills the process.
bool AddReaderRules(scmp_filter_ctx filter) {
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
  for (const uint32_t fd : {uint32_t{STDOUT_FILENO}, uint32_t{STDERR_FILENO},
                            kChannelPlaceholder}) {
    for (const int call : {SCMP_SYS(write), SCMP_SYS(writev)}) {
      ok = ok && AllowIfEqual(filter, call, 0, fd);
    }
  }
  return ok;
}

}  // namespace

int main() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (filter == nullptr || !AddReaderRules(filter)) return 1;
  std::FILE* program = std::tmpfile();
  if (program == nullptr || seccomp_export_bpf(filter, fileno(program)) != 0) {
    return 1;
  }
  seccomp_release(filter);
  std::rewind(program);
  std::vector<struct sock_filter> instructions;
  struct sock_filter instruction;
  while (std::fread(&instruction, sizeof instruction, 1, program) == 1) {
    instructions.push_back(instruction);
  }
  if (instructions.empty()) return 1;
  std::printf("// Generated by make_reader_filter; do not edit.\n");
  for (const struct sock_filter& i : instructions) {
    std::printf("{0x%04x, %u, %u, 0x%08x},\n", i.code, i.jt, i.jf, i.k);
  }
  return std::fclose(program) == 0 ? 0 : 1;
}
