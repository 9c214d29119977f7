// SPDX-License-Identifier: MIT
// Build tool: compiles the reader's seccomp filter with libseccomp and
// writes it to standard output as the initialiser of a `sock_filter` array,
// which src/confinement.cpp includes. Compiled at build time, the filter
// costs the reader nothing to make; the one value it cannot know until
// then, the reader's process id, stands in the program as a placeholder
// (reader_filter.h) that the reader puts in.

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
// TCGETS: on powerpc it is _IOR('t', 19, struct termios), and so needs the
// C library's struct termios, the one its own tcgetattr sizes the call by.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include "reader_filter.h"
#include "terminal_query.h"

// Every comparison below gives both of scmp_arg_cmp's data, the second 0:
// only SCMP_CMP_MASKED_EQ reads it.
namespace {

bool Act(scmp_filter_ctx filter, uint32_t action, int call,
         std::initializer_list<scmp_arg_cmp> conditions = {}) {
  return seccomp_rule_add_array(filter, action, call,
                                static_cast<unsigned>(conditions.size()),
                                conditions.begin()) == 0;
}

bool Allow(scmp_filter_ctx filter, int call,
           std::initializer_list<scmp_arg_cmp> conditions = {}) {
  return Act(filter, SCMP_ACT_ALLOW, call, conditions);
}

// Allows `call` when one of `alternatives` holds and every comparison in
// `conditions` does as well: one rule for each alternative.
bool AllowWhenEither(scmp_filter_ctx filter, int call,
                     std::initializer_list<scmp_arg_cmp> alternatives,
                     std::initializer_list<scmp_arg_cmp> conditions) {
  bool ok = true;
  for (const scmp_arg_cmp alternative : alternatives) {
    scmp_arg_cmp all[6] = {alternative};
    unsigned count = 1;
    for (const scmp_arg_cmp& condition : conditions) all[count++] = condition;
    ok = ok &&
         seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call, count, all) == 0;
  }
  return ok;
}

// Allows `call` when its process-id argument `index` is 0 or the reader's
// own, and every comparison in `conditions` holds as well.
bool AllowOnSelf(scmp_filter_ctx filter, int call, unsigned index,
                 std::initializer_list<scmp_arg_cmp> conditions = {}) {
  return AllowWhenEither(filter, call,
                         {SCMP_CMP32(index, SCMP_CMP_EQ, 0, 0),
                          SCMP_CMP32(index, SCMP_CMP_EQ, kSelfPlaceholder, 0)},
                         conditions);
}

// Descriptor arguments are compared whole, as 64-bit values, with numbers
// below 2^32: the kernel takes only their low 32 bits, and a comparison of
// the whole value requires the upper half to be 0, so that upper bits set by
// the caller cannot carry an outward descriptor past a rule.
scmp_arg_cmp DescriptorIs(unsigned index, int fd) {
  return SCMP_CMP64(index, SCMP_CMP_EQ, static_cast<uint32_t>(fd), 0);
}

// Allows `call` when its descriptor argument `index` is 0 (which reads
// /dev/null) or one the reader opened itself (kReaderFirstOwnFd up to its
// descriptor limit), each compared whole, and every comparison in
// `conditions` holds as well.
bool AllowOnOwnDescriptors(
    scmp_filter_ctx filter, int call, unsigned index,
    std::initializer_list<scmp_arg_cmp> conditions = {}) {
  bool ok = AllowWhenEither(filter, call, {DescriptorIs(index, 0)}, conditions);
  for (int fd = kReaderFirstOwnFd; fd < kReaderDescriptorLimit; ++fd) {
    ok = ok &&
         AllowWhenEither(filter, call, {DescriptorIs(index, fd)}, conditions);
  }
  return ok;
}

// The descriptor -1 of an anonymous mapping: as the C library passes an
// int (its 32 bits, the upper half 0), and as a long (sign-extended where
// longs have 64 bits). Without MAP_ANONYMOUS either is no descriptor.
constexpr scmp_datum_t kNoDescriptor = UINT32_MAX;
constexpr scmp_datum_t kNoDescriptorAsLong = static_cast<scmp_datum_t>(
    static_cast<unsigned long>(-1L));

// The clocks a reader may read: the standard ones, up to CLOCK_BOOTTIME,
// its own processor time among them, and no other process's or thread's
// (whose ids are negative).
constexpr scmp_datum_t kLastStandardClock = 7;  // CLOCK_BOOTTIME

// The calls that name nothing outside the reader: its memory, signals,
// identity and limits, private futexes and the standard clocks; and
// sysinfo, trapped.
bool AllowPlainCalls(scmp_filter_ctx filter) {
  bool ok = true;
  for (const int call : {SCMP_SYS(close),          SCMP_SYS(fstat),
                         SCMP_SYS(fstat64),        SCMP_SYS(munmap),
                         SCMP_SYS(mremap),         SCMP_SYS(brk),
                         SCMP_SYS(exit),           SCMP_SYS(exit_group),
                         SCMP_SYS(rt_sigreturn),   SCMP_SYS(sigreturn),
                         SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigaction),
                         SCMP_SYS(sigaltstack),    SCMP_SYS(restart_syscall),
                         SCMP_SYS(getpid),         SCMP_SYS(gettid),
                         SCMP_SYS(gettimeofday),   SCMP_SYS(sched_yield),
                         SCMP_SYS(getrandom),      SCMP_SYS(getrlimit),
                         SCMP_SYS(ugetrlimit),     SCMP_SYS(getrusage)}) {
    ok = ok && Allow(filter, call);
  }
  // Futexes only private to the reader: a shared one, which could be on a
  // shared mapping of the input, would reach a waiter in another process.
  for (const int call : {SCMP_SYS(futex), SCMP_SYS(futex_time64)}) {
    ok = ok && Allow(filter, call,
                     {SCMP_CMP(1, SCMP_CMP_MASKED_EQ, FUTEX_PRIVATE_FLAG,
                               FUTEX_PRIVATE_FLAG)});
  }
  for (const int call :
       {SCMP_SYS(clock_gettime), SCMP_SYS(clock_gettime64),
        SCMP_SYS(clock_getres), SCMP_SYS(clock_getres_time64)}) {
    ok = ok && Allow(filter, call,
                     {SCMP_CMP64(0, SCMP_CMP_LE, kLastStandardClock, 0)});
  }
  // The host's name, kernel, load, memory and processes are not the
  // reader's to know: uname, which nothing it runs calls, is left out, and
  // sysinfo, which the C library's qsort asks for the memory size, is
  // trapped and answered with the reader's own (stat_trap.h).
  ok = ok && Act(filter, SCMP_ACT_TRAP, SCMP_SYS(sysinfo));
  return ok;
}

// Reading, seeking, copying and fcntl, by descriptor.
bool AllowDescriptorCalls(scmp_filter_ctx filter) {
  bool ok = true;
  // Reading, seeking and copying: the reader's own descriptors, and the
  // channel for reading. Copies of an outward descriptor cannot be made,
  // so that no other number reaches what the rules here refuse.
  for (const int call : {SCMP_SYS(read), SCMP_SYS(readv)}) {
    ok = ok && AllowOnOwnDescriptors(filter, call, 0) &&
         Allow(filter, call, {DescriptorIs(0, kReaderChannelFd)});
  }
  for (const int call :
       {SCMP_SYS(pread64), SCMP_SYS(preadv), SCMP_SYS(lseek), SCMP_SYS(_llseek),
        SCMP_SYS(dup), SCMP_SYS(dup2), SCMP_SYS(dup3)}) {
    ok = ok && AllowOnOwnDescriptors(filter, call, 0);
  }
  // Standard output and error put back from their saved copies.
  for (const int call : {SCMP_SYS(dup2), SCMP_SYS(dup3)}) {
    ok = ok &&
         Allow(filter, call,
               {DescriptorIs(0, kReaderSavedOutputFd),
                DescriptorIs(1, STDOUT_FILENO)}) &&
         Allow(filter, call,
               {DescriptorIs(0, kReaderSavedErrorFd),
                DescriptorIs(1, STDERR_FILENO)});
  }
  // fcntl: only the queries and the close-on-exec flag on any descriptor,
  // and copies of the reader's own. No owner, signal, flags (O_APPEND,
  // O_ASYNC), lease, notification, lock, pipe size or seal.
  for (const int fcntl_call : {SCMP_SYS(fcntl), SCMP_SYS(fcntl64)}) {
    for (const int command : {F_GETFD, F_SETFD, F_GETFL}) {
      ok = ok && Allow(filter, fcntl_call,
                       {SCMP_CMP32(1, SCMP_CMP_EQ,
                                   static_cast<uint32_t>(command), 0)});
    }
    for (const int command : {F_DUPFD, F_DUPFD_CLOEXEC}) {
      ok = ok &&
           AllowOnOwnDescriptors(
               filter, fcntl_call, 0,
               {SCMP_CMP32(1, SCMP_CMP_EQ, static_cast<uint32_t>(command), 0)});
    }
  }
  return ok;
}

// The path calls answered rather than fatal, and the waits.
bool TrapPathCalls(scmp_filter_ctx filter) {
  bool ok = true;
  // No file is opened (the input comes open) and no path is looked up:
  // open, openat, openat2, creat, stat, lstat, access, faccessat(2),
  // readlink(at) and getcwd are left out, and kill. fstat is the C
  // library's newfstatat or fstatat64 with an empty path, which is trapped
  // and answered by fstat (stat_trap.h); statx, which the 32-bit C
  // libraries try first, fails as a kernel without it would, so that they
  // fall back on fstatat64.
  for (const int call : {SCMP_SYS(newfstatat), SCMP_SYS(fstatat64)}) {
    ok = ok && Act(filter, SCMP_ACT_TRAP, call);
  }
  ok = ok && Act(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(statx));
  // Waiting for a FIFO's writer.
  for (const int call :
       {SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(ppoll_time64)}) {
    ok = ok && Allow(filter, call);
  }
  return ok;
}

// Mappings, protections and advice on memory.
bool AllowMemoryCalls(scmp_filter_ctx filter) {
  bool ok = true;
  // Memory, never executable, and no mapping of an outward descriptor.
  // Where there is mmap2 (i386 and other 32-bit architectures), the C
  // library maps with it; i386's mmap is the old call that takes its
  // arguments in memory, out of the filter's sight, and is not allowed.
  constexpr int kMmap = SCMP_SYS(mmap2) >= 0 ? SCMP_SYS(mmap2) : SCMP_SYS(mmap);
  ok = ok &&
       AllowOnOwnDescriptors(filter, kMmap, 4,
                             {SCMP_CMP(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)}) &&
       Allow(filter, kMmap,
             {SCMP_CMP64(4, SCMP_CMP_EQ, kNoDescriptor, 0),
              SCMP_CMP(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)}) &&
       (kNoDescriptorAsLong == kNoDescriptor ||
        Allow(filter, kMmap,
              {SCMP_CMP64(4, SCMP_CMP_EQ, kNoDescriptorAsLong, 0),
               SCMP_CMP(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)})) &&
       Allow(filter, SCMP_SYS(mprotect),
             {SCMP_CMP(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
  return ok;
}

// Questions about itself and its streams, signals to itself, and writes
// to the outward streams.
bool AllowSelfAndStreams(scmp_filter_ctx filter) {
  bool ok = true;
  // Its own resource limits and processor affinity may be read, not
  // changed, and no other process's.
  ok = ok &&
       AllowOnSelf(filter, SCMP_SYS(prlimit64), 0,
                   {SCMP_CMP(2, SCMP_CMP_EQ, 0, 0)}) &&
       AllowOnSelf(filter, SCMP_SYS(sched_getaffinity), 0);
  // Advice on memory: the reader gives none, and the C library's
  // allocator only MADV_DONTNEED (shrinking a heap other than the main
  // one) and MADV_HUGEPAGE (with its glibc.malloc.hugetlb tunable). In a
  // build with AddressSanitizer, whose allocator advises its own mappings
  // in many ways, any.
#if defined(__SANITIZE_ADDRESS__)
  ok = ok && Allow(filter, SCMP_SYS(madvise));
#else
  for (const int advice : {MADV_DONTNEED, MADV_HUGEPAGE}) {
    ok = ok &&
         Allow(filter, SCMP_SYS(madvise),
               {SCMP_CMP32(2, SCMP_CMP_EQ, static_cast<uint32_t>(advice), 0)});
  }
#endif
  // Whether a stream is a terminal: TCGETS, and TCGETS2 where the C library
  // asks with it.
  for (const uint32_t request :
       {static_cast<uint32_t>(TCGETS), TerminalQuery2Request()}) {
    if (request == 0) continue;
    ok = ok && Allow(filter, SCMP_SYS(ioctl),
                     {SCMP_CMP32(1, SCMP_CMP_EQ, request, 0)});
  }
  // abort() and raise(): signals to the reader itself only.
  ok = ok && Allow(filter, SCMP_SYS(tgkill),
                   {SCMP_CMP(0, SCMP_CMP_EQ, kSelfPlaceholder, 0)});
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO, kReaderChannelFd}) {
    for (const int call : {SCMP_SYS(write), SCMP_SYS(writev)}) {
      ok = ok && Allow(filter, call, {DescriptorIs(0, fd)});
    }
  }
  return ok;
}

// Each call is added under every name it has on one architecture or another
// (SCMP_SYS gives a name the target lacks a number that libseccomp leaves
// out of the program): the 32-bit ones call fstat64, _llseek, fcntl64,
// mmap2, ugetrlimit and the like, and those with 64-bit time on 32 bits
// clock_gettime64, futex_time64 and the like.
//
// The system calls a reader makes: reading and seeking its own files (the
// input the tool opened, /dev/null and their copies), memory, time, signals
// to itself (abort), and the queries the C library makes of its streams;
// never one that opens a file or looks up a path, nor one that names
// another process. On the descriptors that reach outside (reader_filter.h)
// it may only write (standard output and error, the channel), read the
// channel, close them, ask about them, and put the saved copies of standard
// output and error back in place. Everything else kills the process, but
// for the fstat family, which is trapped, and statx, which fails.
bool AddReaderRules(scmp_filter_ctx filter) {
  return AllowPlainCalls(filter) && AllowDescriptorCalls(filter) &&
         TrapPathCalls(filter) && AllowMemoryCalls(filter) &&
         AllowSelfAndStreams(filter);
}

}  // namespace

int main() {
  // The filter is only exported, never loaded here, so the kernel's seccomp
  // API level does not matter; under an emulator without seccomp(2)
  // libseccomp would guess level 1 and refuse SCMP_ACT_KILL_PROCESS.
  if (seccomp_api_set(3) != 0) return 1;
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
  // A binary tree of the call numbers, not a list: the kernel emulates the
  // program for every call number as the filter goes in (below), and each
  // of the reader's calls then passes a few comparisons, not up to a
  // hundred.
  if (filter == nullptr ||
      seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2) != 0 ||
      !AddReaderRules(filter)) {
    return 1;
  }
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
  // First, a load of the first argument, which the next instruction
  // overwrites. Where the kernel keeps a cache of the calls that a filter
  // allows whatever their arguments, it fills it as the filter goes in by
  // emulating the program for every call number, and stops at the first
  // load of an argument: with this one, at once for every number. The
  // calls it would have cached then run the filter, a few comparisons,
  // like every other.
  std::printf("{0x%04x, 0, 0, 0x%08x},\n", BPF_LD | BPF_W | BPF_ABS,
              static_cast<unsigned>(offsetof(struct seccomp_data, args[0])));
  for (const struct sock_filter& i : instructions) {
    std::printf("{0x%04x, %u, %u, 0x%08x},\n", i.code, i.jt, i.jf, i.k);
  }
  return std::fclose(program) == 0 ? 0 : 1;
}
