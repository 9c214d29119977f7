// SPDX-License-Identifier: MIT
#ifndef SPINPIX_INPUT_STREAM_H_
#define SPINPIX_INPUT_STREAM_H_

#include <sys/stat.h>

#include <cstdio>

// A stdio stream that reads descriptor `fd` from where the descriptor
// stands, with a buffer of `status.st_blksize` bytes as fopen would give
// it; fclose leaves `fd` open. It makes only read and lseek calls on `fd`:
// none that looks at the file's status. Null when no stream can be made.
std::FILE* OpenDescriptorStream(int fd, const struct stat& status);

// The input at `fd`, with `status` its fstat, opened again as by its path:
// a new stream from its start (OpenDescriptorStream), and on a FIFO from
// where the last stream left off, once a writer has written to it or gone.
// Null when no stream can be made.
std::FILE* ReopenInput(int fd, const struct stat& status);

#endif  // SPINPIX_INPUT_STREAM_H_
