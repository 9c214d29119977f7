// SPDX-License-Identifier: MIT
#ifndef SPINPIX_IMAGE_IO_H_
#define SPINPIX_IMAGE_IO_H_

#include <FreeImage.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// The image library's reads and writes in the calling process, and the
// framing of its messages. Nothing here starts or knows of another process:
// the confined read (confined_read.h) runs ReadImageFile in a child.

// Longest path handed to the image library to open. The library formats its
// open-failure message, which quotes the path, into a fixed 512-byte buffer;
// longer paths are opened by the tool and read through a file handle.
constexpr std::size_t kLongestLibraryPath = 475;

// Called by an image reader once it has identified a readable format for
// the file, before it loads it.
using FormatHook = void (*)(FREE_IMAGE_FORMAT format, void* context);

// Where a reader takes its input from: each `open(context)` gives a new
// stream at the start of the input, as opening its path again would (on a
// FIFO, where the last one left off), or null when the input could not be
// opened. Each stream is closed with std::fclose.
struct InputSource {
  std::FILE* (*open)(void* context);
  void* context;
};

// Reads the image that `input` opens in the calling process, as the path
// `path` names it: the format from the content and, failing that, from the
// extension of `path`; `flags` go to the library's reader unchanged. Calls
// `hook(format, context)` once a readable format is identified (`hook` may
// be null). Returns a bitmap the caller releases with FreeImage_Unload, or
// null. Prints `File "<path>" not found.` when an identified, readable
// format fails to load, after the library's open-failure message when the
// input could not be opened; prints nothing when no readable format is
// identified. Opens the input as the library's own path functions would:
// once to identify the format, and once to load it (one stream for both
// for a path longer than kLongestLibraryPath). Reads untrusted files
// without any confinement: the tool reads through LoadImageFile, which has
// a confined child run this.
FIBITMAP* ReadImageInput(const char* path, const InputSource& input, int flags,
                         FormatHook hook, void* context);

// ReadImageInput of the file at `path`, opened by path each time.
FIBITMAP* ReadImageFile(const char* path, int flags, FormatHook hook,
                        void* context);

// Prints `File "<path>" not found.`, the line of a failed load.
void PrintFileNotFound(const char* path);

// Library I/O callbacks over a stdio stream (the fi_handle is a FILE*).
FreeImageIO FileStreamIO();

// Checks the file at `path` that the library reported as written from
// `saved` as TIFF: its content must identify as TIFF, and its header, read
// alone (FIF_LOAD_NOPIXELS; no pixel data is read), must give the width,
// height and bits per pixel of `saved`. Returns true when it does, and for a
// FIFO or socket, which cannot be read back without blocking or taking the
// data from its reader. Otherwise prints `File "<path>" could not be
// written.` after whatever the library reports while reading the header,
// removes `path` when it is a regular file (never what a symbolic link
// points to, nor a device) and returns false. Errors that only the kernel's
// later write-back would meet are beyond this check.
bool CheckWrittenImage(const char* path, FIBITMAP* saved);

// The image library's message callback: writes `message` to standard output
// framed as "\n*** <format name> Format\n<message> ***\n", with "(null)" for
// a format the library has no name for. The message is written as it stands,
// never used as a format string.
void ReportLibraryMessage(FREE_IMAGE_FORMAT format, const char* message);

// libtiff's error and warning callbacks. Each drops the "unknown tag" noise
// that the image library's metadata probing provokes on every TIFF read
// (module "TIFFFieldWithTag", worded "Internal error, unknown tag ..." by
// libtiff 4.5 and "Warning, unknown tag ..." by 4.7) and writes every other
// message to standard error exactly as libtiff's default handlers do
// ("<module>: [Warning, ]<message>.\n").
void ReportTiffError(const char* module, const char* format, va_list args);
void ReportTiffWarning(const char* module, const char* format, va_list args);

// Installs ReportLibraryMessage in the image library and the two libtiff
// handlers. Called once, before any other library call.
void InstallLibraryMessageHandlers();

#endif  // SPINPIX_IMAGE_IO_H_
