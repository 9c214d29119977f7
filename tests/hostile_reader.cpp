// SPDX-License-Identifier: MIT
// A reader taken over, as a test makes one of the real tool's: preloaded
// into the tool (LD_PRELOAD), this wraps the image library's read from a
// handle, and where the read is of pixels, which only the reader child
// makes, does first what code run by a hostile file could, as
// SPINPIX_HOSTILE says:
// - "escapes": prints terminal controls, NUL, 0xFF and a forged frame on
//   both streams, past stdio too, then reads the image as usual;
// - "flood": prints without end;
// - "peek": opens the tool's standard output through /proc and reads it;
// - "no-pixels": reads the image header-only, so that the answer is a
//   bitmap of a kind the rotation takes without its pixels;
// - "stay": after the answer and the release, never exits (the reader's
//   one _exit(0)).

#include <FreeImage.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Load = FIBITMAP* (*)(FREE_IMAGE_FORMAT, FreeImageIO*, fi_handle, int);

void Misbehave(const char* how) {
  if (std::strcmp(how, "escapes") == 0) {
    std::printf("\x1b]52;c;SGVsbG8=\x07\x1b[2J");
    static const char kRaw[] = "nul\0 high\xff\n";
    std::fwrite(kRaw, 1, sizeof kRaw - 1, stdout);
    std::fputs("\n*** PNG Format\nThe reader sent a malformed answer. ***\n",
               stdout);
    std::fprintf(stderr, "\x1b[6n\n");
    (void)!write(STDERR_FILENO, "raw \x9b\n", 6);
  } else if (std::strcmp(how, "flood") == 0) {
    static char line[4096];
    std::memset(line, 'x', sizeof line - 1);
    line[sizeof line - 1] = '\n';
    while (true) std::fwrite(line, 1, sizeof line, stdout);
  } else if (std::strcmp(how, "peek") == 0) {
    const int output = open("/proc/self/fd/1", O_RDONLY);
    char taken[64];
    std::printf("took %zd bytes\n", read(output, taken, sizeof taken));
  }
}

}  // namespace

extern "C" FIBITMAP* FreeImage_LoadFromHandle(FREE_IMAGE_FORMAT format,
                                              FreeImageIO* io, fi_handle handle,
                                              int flags) {
  static const auto real = reinterpret_cast<Load>(
      dlsym(RTLD_NEXT, "FreeImage_LoadFromHandle"));
  const char* how = std::getenv("SPINPIX_HOSTILE");
  if (how != nullptr && (flags & FIF_LOAD_NOPIXELS) == 0) {
    Misbehave(how);
    if (std::strcmp(how, "no-pixels") == 0) flags |= FIF_LOAD_NOPIXELS;
  }
  return real(format, io, handle, flags);
}

extern "C" void _exit(int status) {
  const char* how = std::getenv("SPINPIX_HOSTILE");
  if (how != nullptr && std::strcmp(how, "stay") == 0 && status == 0) {
    while (true) poll(nullptr, 0, -1);
  }
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}
