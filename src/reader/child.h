// SPDX-License-Identifier: MIT
#ifndef SPINPIX_READER_CHILD_H_
#define SPINPIX_READER_CHILD_H_

#include <sys/stat.h>

#include <cstdint>

#include "confinement.h"
#include "read_hooks.h"

// The reader's whole life after the fork, in the child: confines itself
// (ConfineReader, with `descriptors` and a processor-time bound of
// `cpu_seconds`; the address-space limit is the tool's to set), waits for
// kLimited, runs `reader` on the input (`input_status` is its status as
// the tool opened it), speaks the protocol of reader/protocol.h, releases
// its bitmap and exits. Knows nothing of the tool's side.
[[noreturn]] void RunReaderChild(const char* path, int flags,
                                 ImageReader reader,
                                 const ReaderDescriptors& descriptors,
                                 const struct stat& input_status,
                                 uint64_t cpu_seconds);

#endif  // SPINPIX_READER_CHILD_H_
