// SPDX-License-Identifier: MIT
#ifndef SPINPIX_CONFINEMENT_H_
#define SPINPIX_CONFINEMENT_H_

#include <cstdint>

// Confines the calling process, which must have a single thread, for the
// rest of its life, before it reads the file at `path`:
// - it dies with SIGKILL when its parent dies;
// - core dumps are off; it gets SIGXCPU after `cpu_seconds` of processor
//   time and SIGKILL a second later; its address space is limited to
//   `address_space_bytes` (0: not limited); a lower limit the process
//   already has stays;
// - where the kernel has Landlock, the only file it can open is `path`
//   (a directory named by `path` can be opened but nothing below it), and
//   only for reading;
// - a seccomp filter, compiled when the tool is built, kills it on any
//   system call outside a short list: it cannot exec, fork or clone,
//   create sockets, ptrace, signal another process, map memory executable,
//   or open a file other than read-only; it can write only to standard
//   output, standard error and `channel_fd` (and to whatever descriptor is
//   moved onto those numbers).
// `path` is only looked up, never read. Returns false, with the process
// possibly half confined, when a step that is not optional fails; the
// caller must then end the process without reading the file.
bool ConfineReader(const char* path, int channel_fd, uint64_t cpu_seconds,
                   uint64_t address_space_bytes);

#endif  // SPINPIX_CONFINEMENT_H_
