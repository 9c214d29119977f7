// SPDX-License-Identifier: MIT
#ifndef SPINPIX_STAT_TRAP_H_
#define SPINPIX_STAT_TRAP_H_

// The C library's fstat is the path call fstatat(fd, "", buf,
// AT_EMPTY_PATH), which a seccomp filter cannot tell from a lookup of any
// path by its arguments. The reader's filter traps newfstatat and
// fstatat64 (SIGSYS) instead of letting them through, and the handler
// installed here answers a trapped call that has an empty path and
// AT_EMPTY_PATH with the kernel's descriptor-only fstat (fstat64 on 32-bit
// machines). Every other trapped call, one that would look up a path, fails
// with EACCES. Where the system headers name no descriptor-only call (a
// kernel with neither fstat nor fstat64), the empty-path calls fail with
// ENOSYS. The filter traps sysinfo too, which the handler answers with
// nothing of the host: the reader's own address-space limit as its memory,
// all of it free, no load, no swap and one process. True once the handler
// is in place.
bool InstallStatTrap();

#endif  // SPINPIX_STAT_TRAP_H_
