// SPDX-License-Identifier: MIT
#include "stat_trap.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// si_code of a SIGSYS from a seccomp trap (the kernel's SYS_SECCOMP).
constexpr int kSeccompTrap = 1;

// The trapped call's argument `index` (0 to 3) and its result, where the
// kernel left them in the signal's context: after a trap the registers are
// as they were at the call.
#if defined(__x86_64__)
uintptr_t Argument(const ucontext_t& c, int index) {
  static const int kRegisters[] = {REG_RDI, REG_RSI, REG_RDX, REG_R10};
  return static_cast<uintptr_t>(c.uc_mcontext.gregs[kRegisters[index]]);
}
void SetResult(ucontext_t& c, long result) {
  c.uc_mcontext.gregs[REG_RAX] = result;
}
#elif defined(__i386__)
uintptr_t Argument(const ucontext_t& c, int index) {
  static const int kRegisters[] = {REG_EBX, REG_ECX, REG_EDX, REG_ESI};
  return static_cast<uintptr_t>(c.uc_mcontext.gregs[kRegisters[index]]);
}
void SetResult(ucontext_t& c, long result) {
  c.uc_mcontext.gregs[REG_EAX] = result;
}
#elif defined(__aarch64__)
uintptr_t Argument(const ucontext_t& c, int index) {
  return static_cast<uintptr_t>(c.uc_mcontext.regs[index]);
}
void SetResult(ucontext_t& c, long result) {
  c.uc_mcontext.regs[0] = static_cast<uint64_t>(result);
}
#elif defined(__arm__)
uintptr_t Argument(const ucontext_t& c, int index) {
  const unsigned long registers[] = {c.uc_mcontext.arm_r0, c.uc_mcontext.arm_r1,
                                     c.uc_mcontext.arm_r2,
                                     c.uc_mcontext.arm_r3};
  return registers[index];
}
void SetResult(ucontext_t& c, long result) {
  c.uc_mcontext.arm_r0 = static_cast<unsigned long>(result);
}
#elif defined(__powerpc64__)
// r3 to r6; an error is a positive errno in r3 with the summary-overflow
// bit of condition field 0 set.
constexpr int kConditionRegister = 38;  // PT_CCR
constexpr unsigned long kSummaryOverflow = 0x10000000;
uintptr_t Argument(const ucontext_t& c, int index) {
  return c.uc_mcontext.gp_regs[3 + index];
}
void SetResult(ucontext_t& c, long result) {
  if (result < 0) {
    c.uc_mcontext.gp_regs[3] = static_cast<unsigned long>(-result);
    c.uc_mcontext.gp_regs[kConditionRegister] |= kSummaryOverflow;
  } else {
    c.uc_mcontext.gp_regs[3] = static_cast<unsigned long>(result);
    c.uc_mcontext.gp_regs[kConditionRegister] &= ~kSummaryOverflow;
  }
}
#elif defined(__s390x__)
uintptr_t Argument(const ucontext_t& c, int index) {
  return c.uc_mcontext.gregs[2 + index];
}
void SetResult(ucontext_t& c, long result) {
  c.uc_mcontext.gregs[2] = static_cast<unsigned long>(result);
}
#elif defined(__mips__) && _MIPS_SIM == _ABI64
// a0 to a3; the result in v0, and a3 set to 1 for an error, whose errno
// v0 then holds as a positive number.
uintptr_t Argument(const ucontext_t& c, int index) {
  return static_cast<uintptr_t>(c.uc_mcontext.gregs[4 + index]);
}
void SetResult(ucontext_t& c, long result) {
  c.uc_mcontext.gregs[2] = result < 0 ? -result : result;
  c.uc_mcontext.gregs[7] = result < 0 ? 1 : 0;
}
#elif defined(__riscv) && __riscv_xlen == 64
uintptr_t Argument(const ucontext_t& c, int index) {
  return c.uc_mcontext.__gregs[10 + index];  // a0 to a3
}
void SetResult(ucontext_t& c, long result) {
  c.uc_mcontext.__gregs[10] = static_cast<unsigned long>(result);
}
#else
#error "the stat trap does not know this machine's registers"
#endif

// fstat of `fd` into `buffer` by the descriptor-only call, as the kernel
// returns it: 0 or a negative errno.
long StatDescriptor(int fd, void* buffer) {
#if defined(SYS_fstat64)
  const long result = syscall(SYS_fstat64, fd, buffer);
#elif defined(SYS_fstat)
  const long result = syscall(SYS_fstat, fd, buffer);
#else
  static_cast<void>(fd);
  static_cast<void>(buffer);
  errno = ENOSYS;
  const long result = -1;
#endif
  return result == -1 ? -errno : result;
}

// sysinfo's answer: nothing of the host. The memory is the reader's own
// address-space limit, free in full; no load, no swap, one process.
long AnswerSysinfo(void* buffer) {
  auto* info = static_cast<struct sysinfo*>(buffer);
  std::memset(info, 0, sizeof *info);
  struct rlimit limit;
  const unsigned long most = ULONG_MAX;
  unsigned long bytes = most;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < most) {
    bytes = static_cast<unsigned long>(limit.rlim_cur);
  }
  info->totalram = bytes;
  info->freeram = bytes;
  info->procs = 1;
  info->mem_unit = 1;
  return 0;
}

void AnswerTrappedCall(int, siginfo_t* info, void* context) {
  // Only a trap has a call to answer; a SIGSYS raised otherwise is ignored.
  if (info->si_code != kSeccompTrap) return;
  const int saved_errno = errno;
  auto& call = *static_cast<ucontext_t*>(context);
#if defined(SYS_sysinfo)
  if (info->si_syscall == SYS_sysinfo) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    SetResult(call, AnswerSysinfo(reinterpret_cast<void*>(Argument(call, 0))));
    errno = saved_errno;
    return;
  }
#endif
  // The arguments are the trapped call's pointers, as the reader passed
  // them.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  const auto* path = reinterpret_cast<const char*>(Argument(call, 1));
  const auto flags = static_cast<int>(Argument(call, 3));
  long result = -EACCES;
  if (path != nullptr && path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    void* buffer = reinterpret_cast<void*>(Argument(call, 2));
    result = StatDescriptor(static_cast<int>(Argument(call, 0)), buffer);
  }
  SetResult(call, result);
  errno = saved_errno;
}

}  // namespace

bool InstallStatTrap() {
  struct sigaction action = {};
  action.sa_sigaction = AnswerTrappedCall;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGSYS, &action, nullptr) == 0;
}
