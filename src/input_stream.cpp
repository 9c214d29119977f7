// SPDX-License-Identifier: MIT
#include "input_stream.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace {

struct DescriptorCookie {
  int fd;
  char* buffer;
};

ssize_t ReadDescriptor(void* cookie, char* bytes, size_t size) {
  const int fd = static_cast<DescriptorCookie*>(cookie)->fd;
  ssize_t got;
  do {
    got = read(fd, bytes, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

int SeekDescriptor(void* cookie, off64_t* offset, int whence) {
  const off64_t at = lseek64(static_cast<DescriptorCookie*>(cookie)->fd,
                             *offset, whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

int CloseCookie(void* cookie) {
  auto* descriptor = static_cast<DescriptorCookie*>(cookie);
  std::free(descriptor->buffer);
  delete descriptor;
  return 0;
}

}  // namespace

std::FILE* OpenDescriptorStream(int fd, const struct stat& status) {
  // As the C library sizes a file's buffer; BUFSIZ where the size is odd.
  const size_t size = status.st_blksize > 0 && status.st_blksize <= (1 << 20)
                          ? static_cast<size_t>(status.st_blksize)
                          : BUFSIZ;
  auto* cookie = new (std::nothrow) DescriptorCookie{fd, nullptr};
  if (cookie == nullptr) return nullptr;
  cookie->buffer = static_cast<char*>(std::malloc(size));
  const cookie_io_functions_t functions = {ReadDescriptor, nullptr,
                                           SeekDescriptor, CloseCookie};
  std::FILE* file = cookie->buffer != nullptr
                        ? fopencookie(cookie, "rb", functions)
                        : nullptr;
  if (file == nullptr) {
    CloseCookie(cookie);
    return nullptr;
  }
  std::setvbuf(file, cookie->buffer, _IOFBF, size);
  return file;
}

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
  return OpenDescriptorStream(fd, status);
}
