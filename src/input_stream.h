// SPDX-License-Identifier: MIT
#ifndef SPINPIX_INPUT_STREAM_H_
#define SPINPIX_INPUT_STREAM_H_

#include <sys/stat.h>

#include <cstdio>

// The input at `fd`, with `status` its fstat, opened again as by its path,
// without a path: a stdio stream on a copy of `fd` (std::fclose closes the
// copy), from the input's start, and on a FIFO from where the last stream
// left off, once a writer has written to it or gone. The stream is the C
// library's own, as fopen makes it, so that a reader's reads, buffering and
// memory go as they would after an open. Null when no stream can be made.
std::FILE* ReopenInput(int fd, const struct stat& status);

#endif  // SPINPIX_INPUT_STREAM_H_
