// SPDX-License-Identifier: MIT
#include "input_stream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

std::FILE* ReopenInput(int fd, const struct stat& status) {
  if (S_ISFIFO(status.st_mode)) {
    // An open by path waits for a writer; a read of a FIFO that no writer
    // has opened yet would see its end at once.
    struct pollfd wanted = {fd, POLLIN, 0};
    while (poll(&wanted, 1, -1) < 0 && errno == EINTR) {
    }
  } else {
    lseek(fd, 0, SEEK_SET);
  }
  const int copy = dup(fd);
  if (copy < 0) return nullptr;
  std::FILE* file = fdopen(copy, "rb");
  if (file == nullptr) close(copy);
  return file;
}
