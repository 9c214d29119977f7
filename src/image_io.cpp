// SPDX-License-Identifier: MIT
#include "image_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

unsigned ReadFromFile(void* buffer, unsigned size, unsigned count,
                      fi_handle handle) {
  return static_cast<unsigned>(
      std::fread(buffer, size, count, static_cast<std::FILE*>(handle)));
}

unsigned WriteToFile(void* buffer, unsigned size, unsigned count,
                     fi_handle handle) {
  return static_cast<unsigned>(
      std::fwrite(buffer, size, count, static_cast<std::FILE*>(handle)));
}

int SeekInFile(fi_handle handle, long offset, int origin) {
  return std::fseek(static_cast<std::FILE*>(handle), offset, origin);
}

long TellInFile(fi_handle handle) {
  return std::ftell(static_cast<std::FILE*>(handle));
}

bool IsReadableFormat(FREE_IMAGE_FORMAT format) {
  return format != FIF_UNKNOWN && FreeImage_FIFSupportsReading(format);
}

// The same steps as for a short path, on a file the tool opened itself, so
// that the library never formats a message quoting the path.
FIBITMAP* LoadLongPath(const char* path, int flags, FormatHook hook,
                       void* context) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    PrintFileNotFound(path);
    return nullptr;
  }
  FreeImageIO io = FileStreamIO();
  FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromHandle(&io, file, 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path);
  FIBITMAP* bitmap = nullptr;
  if (IsReadableFormat(format)) {
    if (hook != nullptr) hook(format, context);
    std::rewind(file);
    bitmap = FreeImage_LoadFromHandle(format, &io, file, flags);
    if (bitmap == nullptr) PrintFileNotFound(path);
  }
  std::fclose(file);
  return bitmap;
}

// libtiff's default handlers, as its Unix build writes them.
void WriteTiffMessage(const char* module, const char* prefix,
                      const char* format, va_list args) {
  if (module != nullptr) std::fprintf(stderr, "%s: ", module);
  std::fputs(prefix, stderr);
  std::vfprintf(stderr, format, args);
  std::fputs(".\n", stderr);
}

// The image library asks libtiff for the field description of every tag it
// knows of, known to this file or not; libtiff answers each unknown one with
// this error, which says nothing about the file.
bool IsUnknownTagProbe(const char* module, const char* format) {
  return module != nullptr && format != nullptr &&
         std::strcmp(module, "TIFFFieldWithTag") == 0 &&
         std::strncmp(format, "Internal error, unknown tag",
                      std::strlen("Internal error, unknown tag")) == 0;
}

}  // namespace

FreeImageIO FileStreamIO() {
  return FreeImageIO{ReadFromFile, WriteToFile, SeekInFile, TellInFile};
}

void PrintFileNotFound(const char* path) {
  std::printf("%s%s%s\n", "File \"", path, "\" not found.");
}

FIBITMAP* ReadImageFile(const char* path, int flags, FormatHook hook,
                        void* context) {
  if (std::strlen(path) > kLongestLibraryPath) {
    return LoadLongPath(path, flags, hook, context);
  }

  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path, 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path);
  if (!IsReadableFormat(format)) return nullptr;
  if (hook != nullptr) hook(format, context);
  FIBITMAP* bitmap = FreeImage_Load(format, path, flags);
  if (bitmap == nullptr) PrintFileNotFound(path);
  return bitmap;
}

bool CheckWrittenImage(const char* path, FIBITMAP* saved) {
  // Opened and read without blocking, so that a FIFO is seen for what it is
  // rather than waited on, and a terminal gives what it has at once; the
  // type is that of what was opened.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat opened;
  if (fd >= 0 && fstat(fd, &opened) == 0 &&
      (S_ISFIFO(opened.st_mode) || S_ISSOCK(opened.st_mode))) {
    close(fd);
    return true;
  }
  std::FILE* file = nullptr;
  if (fd >= 0) {
    file = fdopen(fd, "rb");
    if (file == nullptr) close(fd);
  }
  bool whole = false;
  if (file != nullptr) {
    FreeImageIO io = FileStreamIO();
    if (FreeImage_GetFileTypeFromHandle(&io, file, 0) == FIF_TIFF) {
      std::rewind(file);
      FIBITMAP* header = FreeImage_LoadFromHandle(FIF_TIFF, &io, file,
                                                  FIF_LOAD_NOPIXELS);
      whole = header != nullptr &&
              FreeImage_GetWidth(header) == FreeImage_GetWidth(saved) &&
              FreeImage_GetHeight(header) == FreeImage_GetHeight(saved) &&
              FreeImage_GetBPP(header) == FreeImage_GetBPP(saved);
      if (header != nullptr) FreeImage_Unload(header);
    }
    std::fclose(file);
  }
  if (whole) return true;
  std::printf("%s%s%s\n", "File \"", path, "\" could not be written.");
  // lstat: a symbolic link is judged, and removed, never its target.
  struct stat status;
  if (lstat(path, &status) == 0 && S_ISREG(status.st_mode)) unlink(path);
  return false;
}

void ReportLibraryMessage(FREE_IMAGE_FORMAT format, const char* message) {
  const char* name = FreeImage_GetFormatFromFIF(format);
  std::fputs("\n*** ", stdout);
  std::printf("%s Format\n", name != nullptr ? name : "(null)");
  std::fputs(message != nullptr ? message : "(null)", stdout);
  std::fputs(" ***\n", stdout);
}

void ReportTiffError(const char* module, const char* format, va_list args) {
  if (IsUnknownTagProbe(module, format)) return;
  WriteTiffMessage(module, "", format, args);
}

void ReportTiffWarning(const char* module, const char* format, va_list args) {
  if (IsUnknownTagProbe(module, format)) return;
  WriteTiffMessage(module, "Warning, ", format, args);
}

void InstallLibraryMessageHandlers() {
  FreeImage_SetOutputMessage(ReportLibraryMessage);
  TIFFSetErrorHandler(ReportTiffError);
  TIFFSetWarningHandler(ReportTiffWarning);
}
