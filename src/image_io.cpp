// SPDX-License-Identifier: MIT
#include "image_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "png_gamma.h"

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
// a message that says nothing about the file: the error "Internal error,
// unknown tag 0x..." up to libtiff 4.5, the warning "Warning, unknown tag
// 0x..." from 4.7 on (which its warning handler then prefixes once more).
bool IsUnknownTagProbe(const char* module, const char* format) {
  if (module == nullptr || format == nullptr ||
      std::strcmp(module, "TIFFFieldWithTag") != 0) {
    return false;
  }
  for (const char* wording :
       {"Internal error, unknown tag", "Warning, unknown tag"}) {
    if (std::strncmp(format, wording, std::strlen(wording)) == 0) return true;
  }
  return false;
}

}  // namespace

FreeImageIO FileStreamIO() {
  return FreeImageIO{ReadFromFile, WriteToFile, SeekInFile, TellInFile};
}

void PrintFileNotFound(const char* path) {
  std::printf("%s%s%s\n", "File \"", path, "\" not found.");
}

FIBITMAP* ReadImageInput(const char* path, const InputSource& input, int flags,
                         FormatHook hook, void* context) {
  FreeImageIO io = FileStreamIO();
  // A long path is opened once, so that the library never formats a
  // message quoting it (its buffer is too short).
  const bool long_path = std::strlen(path) > kLongestLibraryPath;
  std::FILE* file = input.open(input.context);
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
  PngGammaChunks gamma = {0, -1, 0};
  if (file != nullptr) {
    format = FreeImage_GetFileTypeFromHandle(&io, file, 0);
    // The tool, not libpng, corrects a PNG's gamma (png_gamma.h).
    if (format == FIF_PNG) gamma = ReadPngGammaChunks(file);
    if (!long_path) {
      std::fclose(file);
      file = nullptr;
    }
  } else if (long_path) {
    PrintFileNotFound(path);
    return nullptr;
  }
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path);
  FIBITMAP* bitmap = nullptr;
  if (IsReadableFormat(format)) {
    if (hook != nullptr) hook(format, context);
    if (long_path) {
      std::rewind(file);
    } else {
      file = input.open(input.context);
    }
    if (file != nullptr) {
      const int reader_flags = format == FIF_PNG ? flags | PNG_IGNOREGAMMA
                                                 : flags;
      bitmap = FreeImage_LoadFromHandle(format, &io, file, reader_flags);
      if (format == FIF_PNG && (flags & PNG_IGNOREGAMMA) == 0) {
        ApplyPngGamma(bitmap, gamma);
      }
    } else {
      // What the library's FreeImage_Load says of a file it cannot open.
      FreeImage_OutputMessageProc(
          format, "FreeImage_Load: failed to open file %s", path);
    }
    if (bitmap == nullptr) PrintFileNotFound(path);
  }
  if (file != nullptr) std::fclose(file);
  return bitmap;
}

FIBITMAP* ReadImageFile(const char* path, int flags, FormatHook hook,
                        void* context) {
  const InputSource input = {[](void* name) {
                               return std::fopen(static_cast<const char*>(name),
                                                 "rb");
                             },
                             const_cast<char*>(path)};
  return ReadImageInput(path, input, flags, hook, context);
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
    // The TIFF reader's own signature check, and not the library's format
    // detection, which tries every reader before TIFF in turn and then the
    // camera-raw reader (nearly a millisecond for a small picture).
    if (FreeImage_ValidateFromHandle(FIF_TIFF, &io, file)) {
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
