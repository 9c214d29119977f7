// SPDX-License-Identifier: MIT
#ifndef SPINPIX_CONFINEMENT_H_
#define SPINPIX_CONFINEMENT_H_

#include <cstdint>

// Confines the calling process, which must have a single thread, for the
// rest of its life, before it reads the file at `path`:
// - its descriptors are laid out as reader_filter.h describes: standard
//   input reads /dev/null, the channel `channel_fd` moves to
//   kReaderChannelFd, and every descriptor it inherited beyond those is
//   closed;
// - it dies with SIGKILL when its parent dies;
// - core dumps are off; it gets SIGXCPU after `cpu_seconds` of processor
//   time and SIGKILL a second later; its address space is limited to
//   `address_space_bytes` (0: not limited); a lower limit the process
//   already has stays;
// - where the kernel has Landlock, the only file it can open is `path`
//   (a directory named by `path` can be opened but nothing below it), and
//   only for reading; from Landlock ABI 6 on, it can signal no process and
//   reach no abstract Unix socket outside its own domain;
// - a seccomp filter, compiled when the tool is built, kills it on any
//   system call outside a short list: it cannot exec, fork or clone,
//   create sockets, ptrace, signal another process, map memory executable,
//   or open a file other than read-only; it can write only to standard
//   output, standard error and the channel; on those and on the saved
//   copies of standard output and error it can neither seek, nor read
//   (the channel aside), map, copy or change flags, owner or signal, and
//   fcntl takes only F_GETFD, F_SETFD, F_GETFL and, on its own files,
//   F_DUPFD and F_DUPFD_CLOEXEC.
// `path` is only looked up, never read. Returns false, with the process
// possibly half confined, when a step that is not optional fails; the
// caller must then end the process without reading the file.
bool ConfineReader(const char* path, int channel_fd, uint64_t cpu_seconds,
                   uint64_t address_space_bytes);

// The Landlock part of ConfineReader alone: the calling process can open
// only `path`, for reading, and from Landlock ABI 6 on it can signal no
// process (by kill or as the owner of a descriptor's signals) and connect
// to no abstract Unix socket outside its own domain. True when that holds,
// and also when the kernel has no Landlock; false when Landlock is there but
// could not be set up.
bool RestrictWithLandlock(const char* path);

#endif  // SPINPIX_CONFINEMENT_H_
