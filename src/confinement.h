// SPDX-License-Identifier: MIT
#ifndef SPINPIX_CONFINEMENT_H_
#define SPINPIX_CONFINEMENT_H_

#include <cstdint>

// The steps of ConfineReader that can fail.
enum class ConfinementStep : int32_t {
  kDescriptors = 1,
  kParentDeathSignal,
  kNoNewPrivileges,
  kLimits,
  kLandlock,
  kSeccomp,
  kCapabilities,
};

// A step of ConfineReader that failed, and the errno it failed with.
struct ConfinementFailure {
  ConfinementStep step;
  int error;
};

// What could not be set up in `step`, as a phrase for a message ("seccomp
// is unavailable"); null for a value that names no step.
const char* DescribeConfinementStep(ConfinementStep step);

// The descriptors of the tool that the reader keeps (reader_filter.h):
// the channel, its standard output and error (the relay's packet sockets),
// and the input, which the tool opened (-1 when it could not be).
struct ReaderDescriptors {
  int channel = -1;
  int output = -1;
  int error = -1;
  int input = -1;
};

// Confines the calling process, which must have a single thread, for the
// rest of its life, before it reads its input:
// - its descriptors are laid out as reader_filter.h describes, from
//   `descriptors`; every descriptor it inherited beyond those is closed;
// - it dies with SIGKILL when its parent dies;
// - core dumps are off; it gets SIGXCPU after `cpu_seconds` of processor
//   time and SIGKILL a second later; its address space is limited to
//   `address_space_bytes` (0: not limited); it can write no byte to a file
//   (RLIMIT_FSIZE 0) and hold no descriptor numbered kReaderDescriptorLimit
//   or above; a lower limit the process already has stays (under
//   Valgrind, which writes its log from the process and keeps descriptors
//   of its own, the file size is not limited and the descriptor limit is a
//   soft one);
// - it keeps no capability, even run as root: the bounding, ambient,
//   effective, permitted and inheritable sets are emptied, and securebits
//   keep them from coming back;
// - where the kernel has Landlock, it can open no file, and from Landlock
//   ABI 6 on it can signal no process and reach no abstract Unix socket
//   outside its own domain;
// - a seccomp filter (not under Valgrind, whose own core makes calls that
//   it forbids), compiled when the tool is built, kills it on any
//   system call outside a short list: it cannot open a file, look up a
//   path (fstat of a descriptor is answered by a trap, stat_trap.h), exec,
//   fork or clone, create sockets, ptrace, signal another process, ask
//   about or limit another process, map memory executable, or advise the
//   kernel on memory beyond what the C library asks; it can write only to
//   standard output, standard error and the channel; on those and on the
//   saved copies of standard output and error it can neither seek, nor
//   read (the channel aside), map, copy or change flags, owner or signal,
//   and fcntl takes only F_GETFD, F_SETFD, F_GETFL and, on its own files,
//   F_DUPFD and F_DUPFD_CLOEXEC.
// Returns false, with the process possibly half confined, when a step that
// is not optional fails, and says in `failure` which one and why; the
// caller must then end the process without reading the input.
bool ConfineReader(const ReaderDescriptors& descriptors, uint64_t cpu_seconds,
                   uint64_t address_space_bytes, ConfinementFailure& failure);

// The Landlock part of ConfineReader alone: the calling process can open no
// file, and from Landlock ABI 6 on it can signal no process (by kill or as
// the owner of a descriptor's signals) and connect to no abstract Unix
// socket outside its own domain. True when that holds, and also when the
// kernel has no Landlock; false when Landlock is there but could not be set
// up.
bool RestrictWithLandlock();

// The capability part of ConfineReader alone. True when the calling
// process holds no capability afterwards and, where it could set them
// (when it held CAP_SETPCAP), the securebits are locked.
bool DropCapabilities();

#endif  // SPINPIX_CONFINEMENT_H_
