// SPDX-License-Identifier: MIT
// The built tool run end to end in a temporary working directory, on images
// made here through the library: exact standard output and error, exit
// status, and the written "filtered.tif" read back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "image_io.h"
#include "read_bounds.h"
#include "reference_rotation.h"
#include "rotation.h"
#include "test_support.h"

#ifndef SPINPIX_EXE
#error "SPINPIX_EXE must name the built tool"
#endif
#ifndef SPINPIX_SAMPLES
#error "SPINPIX_SAMPLES must name the bundled samples' folder"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const char kUsage[] = "Usage : spinpix <input_file> <angle (double degrees)>\n";
const char kUnsupported[] = "Unsupported color mode.\n";

std::string Framed(const std::string& format, const std::string& message) {
  return "\n*** " + format + " Format\n" + message + " ***\n";
}

std::string NotFound(const std::string& path) {
  return "File \"" + path + "\" not found.\n";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct RunResult {
  int status = -1;      // exit status, or 128 + signal
  int wait_status = 0;  // as waitpid reports it
  std::string out;
  std::string err;
  long max_rss_kib = 0;  // the largest of the tool and its reader
  // Processor time of the tool and the readers it reaped, user and system.
  double cpu_seconds = 0.0;
};

// A run of the tool that has been started and not yet waited for.
struct ToolRun {
  pid_t pid = -1;
  fs::path out_path;
  fs::path err_path;
};

// Starts the tool with `args` in `dir`, standard input closed. A finite
// `file_size_limit` (bytes) caps every file the tool writes, its captured
// output included, with SIGXFSZ ignored so that a write beyond it fails with
// EFBIG instead of killing the process. SIGINT, SIGTERM and SIGHUP start
// unblocked at their default action, whatever the test runner's, except
// `ignored_signal` (when not 0), which starts ignored.
ToolRun StartTool(const fs::path& dir, const std::vector<std::string>& args,
                  rlim_t file_size_limit = RLIM_INFINITY,
                  int ignored_signal = 0,
                  const std::function<void()>& prepare = nullptr) {
  ToolRun run;
  run.out_path = dir.parent_path() / (dir.filename().string() + ".out");
  run.err_path = dir.parent_path() / (dir.filename().string() + ".err");
  std::vector<char*> argv;
  std::string program = SPINPIX_EXE;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  run.pid = fork();
  if (run.pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int out = open(run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                         0644);
    const int err = open(run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                         0644);
    if (out < 0 || err < 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    close(0);
    if (file_size_limit != RLIM_INFINITY) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{file_size_limit, file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    sigset_t stopping;
    sigemptyset(&stopping);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      std::signal(signal_number,
                  signal_number == ignored_signal ? SIG_IGN : SIG_DFL);
      sigaddset(&stopping, signal_number);
    }
    sigprocmask(SIG_UNBLOCK, &stopping, nullptr);
    if (prepare) prepare();
    execv(argv[0], argv.data());
    _exit(127);
  }
  return run;
}

// Waits for `run` to end and collects its status and output.
RunResult WaitForTool(const ToolRun& run) {
  RunResult result;
  int status = 0;
  struct rusage usage {};
  wait4(run.pid, &status, 0, &usage);
  result.max_rss_kib = usage.ru_maxrss;
  result.cpu_seconds =
      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) /
          1e6;
  result.wait_status = status;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status)
                                    : 128 + WTERMSIG(status);
  result.out = ReadFile(run.out_path);
  result.err = ReadFile(run.err_path);
  fs::remove(run.out_path);
  fs::remove(run.err_path);
  return result;
}

RunResult RunTool(const fs::path& dir, const std::vector<std::string>& args,
                  rlim_t file_size_limit = RLIM_INFINITY) {
  return WaitForTool(StartTool(dir, args, file_size_limit));
}

// Makes `dir` the working directory for its lifetime, for paths relative to
// it that may be too long to make absolute.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const fs::path& dir)
      : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedWorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Saves `bitmap` as `path`; false when the library refuses.
bool SaveImage(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, const fs::path& path,
               int flags = 0) {
  return FreeImage_Save(format, bitmap, path.string().c_str(), flags) != 0;
}

class CliTest : public TempDirectoryTest {
 protected:
  void SetUp() override {
    // Keep libtiff's probing noise out of the test log when reading back.
    TIFFSetErrorHandler(ReportTiffError);
    TIFFSetWarningHandler(ReportTiffWarning);
    TempDirectoryTest::SetUp();
  }

  RunResult Run(const std::vector<std::string>& args,
                rlim_t file_size_limit = RLIM_INFINITY) const {
    return RunTool(dir_, args, file_size_limit);
  }

  fs::path Output() const { return dir_ / "filtered.tif"; }

  // The written output, provided its content is TIFF.
  BitmapPtr LoadOutput() const {
    const std::string path = Output().string();
    if (FreeImage_GetFileType(path.c_str(), 0) != FIF_TIFF) return nullptr;
    return BitmapPtr(FreeImage_Load(FIF_TIFF, path.c_str(), 0));
  }

  // Checks that the run wrote the image at `input` (relative to the working
  // directory) turned by `degrees` as the tests' reference turns it: size,
  // depth, pixels and, for 8 bits, the palette. The source is read through
  // the library directly, not through the tool's loader.
  void ExpectOutputIsRotationOf(const std::string& input,
                                double degrees) const {
    BitmapPtr source;
    {
      ScopedWorkingDirectory in_dir(dir_);
      FREE_IMAGE_FORMAT format = FreeImage_GetFileType(input.c_str(), 0);
      if (format == FIF_UNKNOWN) {
        format = FreeImage_GetFIFFromFilename(input.c_str());
      }
      source.reset(FreeImage_Load(format, input.c_str(), 0));
    }
    ASSERT_TRUE(source) << input;
    BitmapPtr expected(ReferenceRotate(source.get(), degrees));
    ASSERT_TRUE(expected) << "no picture at " << degrees << " degrees";
    BitmapPtr written = LoadOutput();
    ASSERT_TRUE(written) << "no TIFF written";
    EXPECT_EQ(ComparePixels(expected.get(), written.get()), "");
    if (FreeImage_GetBPP(expected.get()) == 8) {
      EXPECT_EQ(ComparePaletteColours(expected.get(), written.get()), "");
    }
  }
};

// ---------------------------------------------------------------------------
// Runs that write nothing

using Setup = std::function<void(const fs::path& dir)>;

struct MessageCase {
  const char* name;
  Setup setup;
  std::vector<std::string> args;
  std::string expected_out;
  std::string expected_err = "";  // libtiff writes its own messages here
};

void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

class CliMessageTest : public CliTest,
                       public ::testing::WithParamInterface<MessageCase> {};

TEST_P(CliMessageTest, PrintsExactlyAndWritesNothing) {
  const MessageCase& c = GetParam();
  c.setup(dir_);
  const RunResult result = Run(c.args);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, c.expected_out);
  EXPECT_EQ(result.err, c.expected_err);
  EXPECT_FALSE(fs::is_regular_file(Output()));
}

void NoSetup(const fs::path&) {}

void MakePng24(const fs::path& dir) {
  BitmapPtr image = MakeRandomBitmap(20, 10, 24, 1);
  ASSERT_TRUE(SaveImage(image.get(), FIF_PNG, dir / "image.png"));
}

// A blank image of `bpp` bits and `type` in `format`, saved under `name`.
Setup MakeBlank(FREE_IMAGE_TYPE type, unsigned bpp, FREE_IMAGE_FORMAT format,
                const std::string& name) {
  return [=](const fs::path& dir) {
    BitmapPtr image(FreeImage_AllocateT(type, 8, 6, static_cast<int>(bpp)));
    ASSERT_TRUE(SaveImage(image.get(), format, dir / name));
    BitmapPtr check(FreeImage_Load(format, (dir / name).string().c_str()));
    ASSERT_TRUE(check);
    ASSERT_EQ(FreeImage_GetImageType(check.get()), type) << name;
    ASSERT_EQ(FreeImage_GetBPP(check.get()), bpp) << name;
  };
}

// How many bytes of a file of the given size to keep.
using Cut = std::function<size_t(size_t size)>;

Cut First(size_t length) {
  return [length](size_t) { return length; };
}
size_t Half(size_t size) { return size / 2; }
size_t AllButLast(size_t size) { return size - 1; }

// A noisy 64 x 48 image of `bpp` bits (8 with a colour palette) saved in
// `format` with `flags`, then cut by `cut` and saved as `name`.
Setup MakeCutImage(FREE_IMAGE_FORMAT format, unsigned bpp, const Cut& cut,
                   const std::string& name, int flags = 0, unsigned width = 64,
                   unsigned height = 48) {
  return [=](const fs::path& dir) {
    BitmapPtr image = MakeRandomBitmap(width, height, bpp, 9);
    if (bpp == 8) SetColourPalette(image.get());
    ASSERT_TRUE(SaveImage(image.get(), format, dir / "whole", flags));
    const std::string bytes = ReadFile(dir / "whole");
    const size_t length = cut(bytes.size());
    ASSERT_LT(length, bytes.size());
    WriteFile(dir / name, bytes.substr(0, length));
    fs::remove(dir / "whole");
  };
}

Setup MakeEmpty(const std::string& name) {
  return [=](const fs::path& dir) { WriteFile(dir / name, ""); };
}

// A file of nothing but a BMP header declaring width x height x bpp, coded
// as `compression` says.
Setup MakeBmpHeader(int width, int height, int bpp, const std::string& name,
                    uint32_t compression = 0) {
  return [=](const fs::path& dir) {
    WriteFile(dir / name, BmpHeader(width, height, bpp, compression));
  };
}

// Uncompressed, the 64 x 48 x 24 TIFF above has its first directory right
// after the 8-byte header and the pixels: 8 + 64 * 48 * 3.
const std::string kCutTiffDirectory = "9224";

const std::string kOddName = "we%s\"ird%n 'q'.png";
// Not UTF-8: a lone continuation byte and bytes that never occur in it.
const std::string kNonUtf8Name = "\x80\xff\xfe-\xc3(.png";

INSTANTIATE_TEST_SUITE_P(
    Messages, CliMessageTest,
    ::testing::Values(
        MessageCase{"no_arguments", NoSetup, {}, kUsage},
        MessageCase{"one_argument", MakePng24, {"image.png"}, kUsage},
        // The missing file is never opened: no library message.
        MessageCase{
            "three_arguments", NoSetup, {"missing.png", "30", "x"}, kUsage},
        MessageCase{"missing_png",
                    NoSetup,
                    {"missing.png", "30"},
                    Framed("PNG",
                           "FreeImage_Load: failed to open file "
                           "missing.png") +
                        NotFound("missing.png")},
        MessageCase{
            "missing_without_extension", NoSetup, {"missing", "30"}, ""},
        MessageCase{"missing_with_unknown_extension",
                    NoSetup,
                    {"missing.xyz", "30"},
                    ""},
        MessageCase{
            "odd_characters_in_missing_path",
            NoSetup,
            {kOddName, "30"},
            Framed("PNG", "FreeImage_Load: failed to open file " + kOddName) +
                NotFound(kOddName)},
        MessageCase{"rejected_by_reader",
                    [](const fs::path& dir) {
                      WriteFile(dir / "bad.png", "this is not an image\n");
                    },
                    {"bad.png", "30"},
                    NotFound("bad.png")},
        MessageCase{"empty_file_named_png",
                    [](const fs::path& dir) { WriteFile(dir / "empty.png", ""); },
                    {"empty.png", "30"},
                    NotFound("empty.png")},
        MessageCase{"non_utf8_missing_path",
                    NoSetup,
                    {kNonUtf8Name, "30"},
                    Framed("PNG", "FreeImage_Load: failed to open file " +
                                      kNonUtf8Name) +
                        NotFound(kNonUtf8Name)},
        // Empty files: the name alone decides, and each reader refuses.
        // (No empty .tga: the library's TGA reader then goes by header bytes
        // it never read, so what it says varies from run to run.)
        MessageCase{"empty_bmp", MakeEmpty("empty.bmp"), {"empty.bmp", "30"},
                    NotFound("empty.bmp")},
        MessageCase{"empty_tiff",
                    MakeEmpty("empty.tif"),
                    {"empty.tif", "30"},
                    Framed("TIFF", "Error while opening TIFF: data is invalid") +
                        NotFound("empty.tif"),
                    ": Cannot read TIFF header.\n"},
        MessageCase{"empty_gif", MakeEmpty("empty.gif"), {"empty.gif", "30"},
                    Framed("GIF", "Invalid magic number") +
                        NotFound("empty.gif")},
        MessageCase{"empty_jpeg", MakeEmpty("empty.jpg"), {"empty.jpg", "30"},
                    Framed("JPEG", "Empty input file") + NotFound("empty.jpg")},
        MessageCase{"empty_webp", MakeEmpty("empty.webp"), {"empty.webp", "30"},
                    Framed("WebP", "Failed to create mux object from file") +
                        NotFound("empty.webp")},
        // OpenEXR 3.1 (Debian 12, Debian 13 as released) and 3.2 (Debian
        // 13's security updates) find no magic number; 3.4 (unstable) fails
        // to open the stream. 3.3 is untried, and counted with 3.4.
        MessageCase{"empty_exr", MakeEmpty("empty.exr"), {"empty.exr", "30"},
                    Framed("EXR", OpenExrVersion() >= 30300
                                      ? "Unable to open '' for read"
                                      : "Cannot read image file \"\". File "
                                        "is not an image file.") +
                        NotFound("empty.exr")},
        MessageCase{"empty_without_extension", MakeEmpty("empty"),
                    {"empty", "30"}, ""},
        // Cut files, from the first byte to all but the last.
        MessageCase{"png_cut_to_1_byte",
                    MakeCutImage(FIF_PNG, 24, First(1), "cut.png"),
                    {"cut.png", "30"}, NotFound("cut.png")},
        MessageCase{"png_cut_to_signature",
                    MakeCutImage(FIF_PNG, 24, First(8), "cut.png"),
                    {"cut.png", "30"},
                    Framed("PNG", "Read error: invalid or corrupted PNG file") +
                        NotFound("cut.png")},
        MessageCase{"png_cut_to_100_bytes",
                    MakeCutImage(FIF_PNG, 24, First(100), "cut.png"),
                    {"cut.png", "30"},
                    Framed("PNG", "Read error: invalid or corrupted PNG file") +
                        NotFound("cut.png")},
        MessageCase{"png_cut_in_half", MakeCutImage(FIF_PNG, 24, Half, "cut.png"),
                    {"cut.png", "30"},
                    Framed("PNG", "Read error: invalid or corrupted PNG file") +
                        NotFound("cut.png")},
        MessageCase{"png_without_last_byte",
                    MakeCutImage(FIF_PNG, 24, AllButLast, "cut.png"),
                    {"cut.png", "30"},
                    Framed("PNG", "Read error: invalid or corrupted PNG file") +
                        NotFound("cut.png")},
        // Files of over 64 KiB, whose size the reader sends ahead of the
        // pixels: the destination is made before the read fails.
        MessageCase{"png_sized_early_cut_in_half",
                    MakeCutImage(FIF_PNG, 24, Half, "cut.png", 0, 300, 200),
                    {"cut.png", "30"},
                    Framed("PNG", "Read error: invalid or corrupted PNG file") +
                        NotFound("cut.png")},
        MessageCase{"bmp_8_sized_early_cut_in_half",
                    MakeCutImage(FIF_BMP, 8, Half, "cut.bmp", 0, 500, 400),
                    {"cut.bmp", "-30"},
                    Framed("BMP", "Error encountered while decoding BMP data") +
                        NotFound("cut.bmp")},
        MessageCase{"bmp_cut_to_1_byte",
                    MakeCutImage(FIF_BMP, 24, First(1), "cut.bmp"),
                    {"cut.bmp", "30"}, NotFound("cut.bmp")},
        MessageCase{"bmp_cut_in_file_header",
                    MakeCutImage(FIF_BMP, 24, First(8), "cut.bmp"),
                    {"cut.bmp", "30"}, NotFound("cut.bmp")},
        MessageCase{"bmp_cut_in_info_header",
                    MakeCutImage(FIF_BMP, 24, First(30), "cut.bmp"),
                    {"cut.bmp", "30"},
                    Framed("BMP", "Invalid file format") + NotFound("cut.bmp")},
        // An 8-bit reader checks that every row arrived.
        MessageCase{"bmp_8_cut_in_pixels",
                    MakeCutImage(FIF_BMP, 8, Half, "cut.bmp"),
                    {"cut.bmp", "30"},
                    Framed("BMP", "Error encountered while decoding BMP data") +
                        NotFound("cut.bmp")},
        MessageCase{"tiff_cut_to_1_byte",
                    MakeCutImage(FIF_TIFF, 24, First(1), "cut.tif", TIFF_NONE),
                    {"cut.tif", "30"},
                    Framed("TIFF", "Error while opening TIFF: data is invalid") +
                        NotFound("cut.tif"),
                    ": Cannot read TIFF header.\n"},
        MessageCase{"tiff_cut_to_header",
                    MakeCutImage(FIF_TIFF, 24, First(8), "cut.tif", TIFF_NONE),
                    {"cut.tif", "30"},
                    Framed("TIFF", "Error while opening TIFF: data is invalid") +
                        NotFound("cut.tif"),
                    "TIFFFetchDirectory: : Can not read TIFF directory count.\n"
                    "TIFFReadDirectory: Failed to read directory at offset " +
                        kCutTiffDirectory + ".\n"},
        MessageCase{"tiff_cut_in_half",
                    MakeCutImage(FIF_TIFF, 24, Half, "cut.tif", TIFF_NONE),
                    {"cut.tif", "30"},
                    Framed("TIFF", "Error while opening TIFF: data is invalid") +
                        NotFound("cut.tif"),
                    "TIFFFetchDirectory: : Can not read TIFF directory count.\n"
                    "TIFFReadDirectory: Failed to read directory at offset " +
                        kCutTiffDirectory + ".\n"},
        MessageCase{"tiff_without_last_byte",
                    MakeCutImage(FIF_TIFF, 24, AllButLast, "cut.tif", TIFF_NONE),
                    {"cut.tif", "30"},
                    Framed("TIFF", "Error while opening TIFF: data is invalid") +
                        NotFound("cut.tif"),
                    "TIFFReadDirectory: IO error during reading of "
                    "\"SampleFormat\".\n"},
        MessageCase{"gif_cut_to_1_byte",
                    MakeCutImage(FIF_GIF, 8, First(1), "cut.gif"),
                    {"cut.gif", "30"},
                    Framed("GIF", "Invalid magic number") + NotFound("cut.gif")},
        MessageCase{"gif_cut_in_screen_descriptor",
                    MakeCutImage(FIF_GIF, 8, First(8), "cut.gif"),
                    {"cut.gif", "30"},
                    Framed("GIF", "EOF reading Logical Screen Descriptor") +
                        NotFound("cut.gif")},
        MessageCase{"gif_cut_in_half", MakeCutImage(FIF_GIF, 8, Half, "cut.gif"),
                    {"cut.gif", "30"},
                    Framed("GIF", "EOF reading sub-block") + NotFound("cut.gif")},
        MessageCase{"gif_without_last_byte",
                    MakeCutImage(FIF_GIF, 8, AllButLast, "cut.gif"),
                    {"cut.gif", "30"},
                    Framed("GIF", "EOF reading blocks") + NotFound("cut.gif")},
        // libjpeg pads a cut stream with an end marker and warns.
        MessageCase{"jpeg_cut_to_1_byte",
                    MakeCutImage(FIF_JPEG, 24, First(1), "cut.jpg"),
                    {"cut.jpg", "30"},
                    Framed("JPEG", "Premature end of JPEG file") +
                        Framed("JPEG", "Not a JPEG file: starts with 0xff 0xff") +
                        NotFound("cut.jpg")},
        MessageCase{"jpeg_cut_in_headers",
                    MakeCutImage(FIF_JPEG, 24, First(100), "cut.jpg"),
                    {"cut.jpg", "30"},
                    Framed("JPEG", "Premature end of JPEG file") +
                        Framed("JPEG", "JPEG datastream contains no image") +
                        NotFound("cut.jpg")},
        // Headers declaring more than their 54 bytes (and 1024 of palette)
        // can hold uncompressed: refused before anything is allocated.
        MessageCase{"bmp_header_too_large_to_allocate",
                    MakeBmpHeader(INT_MAX, INT_MAX, 24, "huge.bmp"),
                    {"huge.bmp", "30"},
                    Framed("BMP",
                           "The image claims 2147483647 x 2147483647 pixels "
                           "of 24 bits (13835058048839712768 bytes); a "
                           "54-byte BMP file can hold at most 67108972 bytes "
                           "of pixels.") +
                        NotFound("huge.bmp")},
        // About 200 MB of pixels declared, none present.
        MessageCase{"bmp_8_header_without_pixels",
                    MakeBmpHeader(14000, 14000, 8, "large.bmp"),
                    {"large.bmp", "30"},
                    Framed("BMP",
                           "The image claims 14000 x 14000 pixels of 8 bits "
                           "(196000000 bytes); a 1078-byte BMP file can hold "
                           "at most 67111020 bytes of pixels.") +
                        NotFound("large.bmp")},
        MessageCase{"bmp_24_header_without_pixels",
                    MakeBmpHeader(8192, 8192, 24, "large.bmp"),
                    {"large.bmp", "0"},
                    Framed("BMP",
                           "The image claims 8192 x 8192 pixels of 24 bits "
                           "(201326592 bytes); a 54-byte BMP file can hold "
                           "at most 67108972 bytes of pixels.") +
                        NotFound("large.bmp")},
        // Run-length coding can leave any part of the picture unwritten:
        // the header is believed, and the missing pixels are an error.
        MessageCase{"bmp_rle8_header_without_pixels",
                    MakeBmpHeader(14000, 14000, 8, "large.bmp", 1),
                    {"large.bmp", "30"},
                    Framed("BMP", "Error encountered while decoding RLE8 BMP "
                                  "data") +
                        NotFound("large.bmp")},
        // Identified by its name, but this build cannot read the format.
        MessageCase{"unreadable_format",
                    [](const fs::path& dir) {
                      WriteFile(dir / "fax.g3", std::string(64, '\x5a'));
                    },
                    {"fax.g3", "30"},
                    ""},
        MessageCase{
            "directory_as_input",
            [](const fs::path& dir) { fs::create_directory(dir / "folder"); },
            {"folder", "30"},
            ""},
        MessageCase{"directory_named_png",
                    [](const fs::path& dir) {
                      fs::create_directory(dir / "folder.png");
                    },
                    {"folder.png", "30"},
                    NotFound("folder.png")},
        // Opened by the tool and handed to the reader as they are: a
        // device that reads zeros without end, and the tool's own memory,
        // whose first page cannot be read.
        MessageCase{"zero_device", NoSetup, {"/dev/zero", "30"}, ""},
        MessageCase{"own_memory", NoSetup, {"/proc/self/mem", "30"}, ""},
        MessageCase{"one_bit",
                    MakeBlank(FIT_BITMAP, 1, FIF_BMP, "one.bmp"),
                    {"one.bmp", "30"},
                    kUnsupported},
        MessageCase{"four_bits",
                    MakeBlank(FIT_BITMAP, 4, FIF_BMP, "four.bmp"),
                    {"four.bmp", "30"},
                    kUnsupported},
        MessageCase{"sixteen_bits",
                    MakeBlank(FIT_BITMAP, 16, FIF_BMP, "sixteen.bmp"),
                    {"sixteen.bmp", "30"},
                    kUnsupported},
        MessageCase{"thirty_two_bits",
                    MakeBlank(FIT_BITMAP, 32, FIF_PNG, "rgba.png"),
                    {"rgba.png", "30"},
                    kUnsupported},
        MessageCase{"sixteen_bit_grey",
                    MakeBlank(FIT_UINT16, 16, FIF_PNG, "grey16.png"),
                    {"grey16.png", "30"},
                    kUnsupported},
        MessageCase{"float_image",
                    MakeBlank(FIT_FLOAT, 32, FIF_TIFF, "float.tif"),
                    {"float.tif", "30"},
                    kUnsupported},
        MessageCase{"overflowing_angle", MakePng24, {"image.png", "1e999"}, ""},
        MessageCase{"angle_beyond_range", MakePng24, {"image.png", "1e21"}, ""},
        // The directory stays; the library reports that it cannot open it.
        MessageCase{
            "output_is_a_directory",
            [](const fs::path& dir) {
              MakePng24(dir);
              fs::create_directory(dir / "filtered.tif");
            },
            {"image.png", "30"},
            Framed("TIFF",
                   "FreeImage_Save: failed to open file filtered.tif")}),
    [](const ::testing::TestParamInfo<MessageCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Runs that write "filtered.tif"

struct WriteCase {
  const char* name;
  Setup setup;
  std::string input;
  std::string angle;
  double degrees;                 // what the angle text means
  std::string expected_out = "";  // library warnings about the input
  // The file whose turned image is expected, when not `input` itself.
  std::string reference = "";
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class CliWriteTest : public CliTest,
                     public ::testing::WithParamInterface<WriteCase> {};

TEST_P(CliWriteTest, WritesRotation) {
  const WriteCase& c = GetParam();
  c.setup(dir_);
  const RunResult result = Run({c.input, c.angle});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, c.expected_out);
  EXPECT_EQ(result.err, "");
  ExpectOutputIsRotationOf(c.reference.empty() ? c.input : c.reference,
                           c.degrees);
}

// A noisy image of `bpp` bits with the given palette kind, saved as `name`.
enum class Palette { kGrey, kDescendingGrey, kColour };

Setup MakeImage(unsigned width, unsigned height, unsigned bpp,
                FREE_IMAGE_FORMAT format, const std::string& name,
                Palette palette = Palette::kGrey, int flags = 0) {
  return [=](const fs::path& dir) {
    BitmapPtr image = MakeRandomBitmap(width, height, bpp, 17);
    if (bpp == 8 && palette == Palette::kColour) SetColourPalette(image.get());
    if (bpp == 8 && palette == Palette::kDescendingGrey) {
      SetGreyPalette(image.get(), true);
    }
    ASSERT_TRUE(SaveImage(image.get(), format, dir / name, flags)) << name;
  };
}

// The bundled sample `name` (samples/) copied into the working directory.
Setup CopySample(const std::string& name) {
  return [=](const fs::path& dir) {
    fs::copy_file(fs::path(SPINPIX_SAMPLES) / name, dir / name);
  };
}

// MakeImage for a file of at least 64 KiB, the smallest whose size the
// reader learns from a header-only read and sends ahead of the pixels.
Setup MakeSizedEarly(unsigned width, unsigned height, unsigned bpp,
                     FREE_IMAGE_FORMAT format, const std::string& name,
                     Palette palette = Palette::kGrey) {
  return [=](const fs::path& dir) {
    MakeImage(width, height, bpp, format, name, palette)(dir);
    EXPECT_GE(fs::file_size(dir / name), 64u << 10) << name;
  };
}

// A noisy TIFF saved as `name` and a byte-for-byte copy saved as `copy`.
Setup MakeImageAndCopy(unsigned width, unsigned height, unsigned bpp,
                       const std::string& name, const std::string& copy) {
  return [=](const fs::path& dir) {
    MakeImage(width, height, bpp, FIF_TIFF, name)(dir);
    fs::copy_file(dir / name, dir / copy);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CliWriteTest,
    ::testing::Values(
        WriteCase{"png_24", MakeImage(31, 17, 24, FIF_PNG, "in.png"), "in.png",
                  "30", 30},
        WriteCase{"png_8_grey", MakeImage(31, 17, 8, FIF_PNG, "in.png"),
                  "in.png", "-45", -45},
        WriteCase{"png_8_colour",
                  MakeImage(31, 17, 8, FIF_PNG, "in.png", Palette::kColour),
                  "in.png", "30", 30},
        WriteCase{"bmp_24", MakeImage(30, 20, 24, FIF_BMP, "in.bmp"), "in.bmp",
                  "90", 90},
        WriteCase{
            "bmp_8_descending_grey",
            MakeImage(30, 20, 8, FIF_BMP, "in.bmp", Palette::kDescendingGrey),
            "in.bmp", "12.5", 12.5},
        WriteCase{"gif_8_colour",
                  MakeImage(25, 25, 8, FIF_GIF, "in.gif", Palette::kColour),
                  "in.gif", "180", 180},
        WriteCase{"tiff_24", MakeImage(33, 21, 24, FIF_TIFF, "in.tif"),
                  "in.tif", "3.7", 3.7},
        WriteCase{"tiff_8_grey", MakeImage(33, 21, 8, FIF_TIFF, "in.tiff"),
                  "in.tiff", "270", 270},
        WriteCase{"jpeg_24", MakeImage(40, 24, 24, FIF_JPEG, "in.jpg"),
                  "in.jpg", "-30", -30},
        WriteCase{"ppm_24", MakeImage(11, 7, 24, FIF_PPM, "in.ppm"), "in.ppm",
                  "60", 60},
        WriteCase{"pgm_8", MakeImage(11, 7, 8, FIF_PGM, "in.pgm"), "in.pgm",
                  "-1d1", -10},
        WriteCase{"tga_24", MakeImage(12, 9, 24, FIF_TARGA, "in.tga"), "in.tga",
                  "360", 360},
        // The bundled samples: a photo-like 24-bit image, a 24-bit chart and
        // a colour-mapped one.
        WriteCase{"sample_photo_30", CopySample("photo.png"), "photo.png", "30",
                  30},
        WriteCase{"sample_photo_minus_100", CopySample("photo.png"),
                  "photo.png", "-100", -100},
        WriteCase{"sample_chart_45", CopySample("chart.png"), "chart.png", "45",
                  45},
        WriteCase{"sample_chart_palette_3_7", CopySample("chart-palette.png"),
                  "chart-palette.png", "3.7", 3.7},
        WriteCase{"sample_chart_palette_270", CopySample("chart-palette.png"),
                  "chart-palette.png", "270", 270},
        // Content decides: a PNG behind a JPEG name.
        WriteCase{"png_named_jpg", MakeImage(16, 16, 24, FIF_PNG, "photo.jpg"),
                  "photo.jpg", "30", 30},
        // Text with no number in front turns by 0: an exact copy.
        WriteCase{"word_angle", MakeImage(19, 13, 8, FIF_PNG, "in.png"),
                  "in.png", "abc", 0},
        WriteCase{"trailing_text_angle",
                  MakeImage(19, 13, 24, FIF_PNG, "in.png"), "in.png", "30.5xyz",
                  30.5},
        WriteCase{"odd_characters_in_path",
                  MakeImage(9, 9, 24, FIF_PNG, kOddName), kOddName, "45", 45},
        WriteCase{"non_utf8_path", MakeImage(9, 7, 24, FIF_PNG, kNonUtf8Name),
                  kNonUtf8Name, "-20", -20},
        // The input is read whole before the output replaces it.
        WriteCase{"input_is_the_output_24",
                  MakeImageAndCopy(37, 23, 24, "filtered.tif", "copy.tif"),
                  "filtered.tif", "30", 30, "", "copy.tif"},
        WriteCase{"input_is_the_output_8",
                  MakeImageAndCopy(37, 23, 8, "filtered.tif", "copy.tif"),
                  "filtered.tif", "-75", -75, "", "copy.tif"},
        // A 24-bit BMP reader keeps what arrived and the rest of the
        // library's zeroed pixels, without a word.
        WriteCase{"bmp_cut_in_pixels",
                  MakeCutImage(FIF_BMP, 24, First(100), "cut.bmp"), "cut.bmp",
                  "30", 30},
        WriteCase{"bmp_cut_in_half", MakeCutImage(FIF_BMP, 24, Half, "cut.bmp"),
                  "cut.bmp", "30", 30},
        WriteCase{"bmp_without_last_byte",
                  MakeCutImage(FIF_BMP, 24, AllButLast, "cut.bmp"), "cut.bmp",
                  "30", 30},
        // So does the JPEG reader, after its warning.
        WriteCase{"jpeg_cut_in_half",
                  MakeCutImage(FIF_JPEG, 24, Half, "cut.jpg"), "cut.jpg", "30",
                  30, Framed("JPEG", "Premature end of JPEG file")},
        WriteCase{"jpeg_without_last_byte",
                  MakeCutImage(FIF_JPEG, 24, AllButLast, "cut.jpg"), "cut.jpg",
                  "30", 30, Framed("JPEG", "Premature end of JPEG file")},
        // Files of over 64 KiB, whose size the reader sends ahead of the
        // pixels, so that the destination is made while it decodes.
        WriteCase{"png_24_sized_early",
                  MakeSizedEarly(200, 150, 24, FIF_PNG, "in.png"), "in.png",
                  "30", 30},
        WriteCase{
            "png_8_colour_sized_early",
            MakeSizedEarly(320, 240, 8, FIF_PNG, "in.png", Palette::kColour),
            "in.png", "-60", -60},
        WriteCase{"bmp_8_descending_grey_sized_early",
                  MakeSizedEarly(300, 250, 8, FIF_BMP, "in.bmp",
                                 Palette::kDescendingGrey),
                  "in.bmp", "90", 90},
        WriteCase{"jpeg_24_sized_early",
                  MakeSizedEarly(400, 300, 24, FIF_JPEG, "in.jpg"), "in.jpg",
                  "17", 17},
        WriteCase{"tiff_8_grey_sized_early",
                  MakeSizedEarly(300, 250, 8, FIF_TIFF, "in.tif"), "in.tif",
                  "180", 180},
        WriteCase{"jpeg_sized_early_cut_in_half",
                  MakeCutImage(FIF_JPEG, 24, Half, "cut.jpg", 0, 600, 400),
                  "cut.jpg", "30", 30,
                  Framed("JPEG", "Premature end of JPEG file")}),
    [](const ::testing::TestParamInfo<WriteCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Writes that fail while the library's save still reports success: the
// header read back tells, the line follows the library's own messages, and
// only a regular file is removed.

const char kNotWritten[] = "File \"filtered.tif\" could not be written.\n";

// The file the tool writes for in.png turned by 30 degrees, as the library
// lays it out when nothing fails.
struct TiffLayout {
  size_t size = 0;
  uint32_t first_directory = 0;  // offset of the first directory
  unsigned rows = 0;
};

struct WriteFailureCase {
  const char* name;
  unsigned width, height;  // of in.png, 24 bits
  // Sets up "filtered.tif" before the run (a link, say); may do nothing.
  Setup setup;
  // The file size limit for the run.
  std::function<rlim_t(const TiffLayout&)> limit;
  std::function<std::string(const TiffLayout&)> expected_err;
  std::string expected_out;
  // Checks what is left at "filtered.tif" after the run.
  std::function<void(const fs::path& output)> check;
};

void PrintTo(const WriteFailureCase& c, std::ostream* out) { *out << c.name; }

class CliWriteFailureTest
    : public CliTest,
      public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(CliWriteFailureTest, ReportsAndRemovesOnlyRegularFile) {
  const WriteFailureCase& c = GetParam();
  BitmapPtr image = MakeRandomBitmap(c.width, c.height, 24, 21);
  ASSERT_TRUE(SaveImage(image.get(), FIF_PNG, dir_ / "in.png"));
  BitmapPtr rotated(ReferenceRotate(image.get(), 30));
  ASSERT_TRUE(rotated);
  const fs::path reference = dir_ / "reference.tif";
  ASSERT_TRUE(SaveImage(rotated.get(), FIF_TIFF, reference));
  const std::string bytes = ReadFile(reference);
  fs::remove(reference);
  ASSERT_EQ(bytes.substr(0, 4), std::string("II*\0", 4));
  TiffLayout layout;
  layout.size = bytes.size();
  std::memcpy(&layout.first_directory, bytes.data() + 4, 4);
  layout.rows = FreeImage_GetHeight(rotated.get());

  c.setup(dir_);
  const rlim_t limit = c.limit(layout);
  ASSERT_TRUE(limit == RLIM_INFINITY || limit < layout.size);
  const RunResult result = Run({"in.png", "30"}, limit);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, c.expected_out);
  EXPECT_EQ(result.err, c.expected_err(layout));
  c.check(Output());
}

rlim_t NoLimit(const TiffLayout&) { return RLIM_INFINITY; }

std::function<rlim_t(const TiffLayout&)> Limit(rlim_t bytes) {
  return [bytes](const TiffLayout&) { return bytes; };
}

// A 40 x 30 source turns into a single strip, written out when the file is
// closed: libtiff reports that strip, at the row count. The directory that
// follows fails in the stream's buffer without a word.
std::string FailedStrip(const TiffLayout& layout) {
  return "TIFFAppendToStrip: Write error at scanline " +
         std::to_string(layout.rows) + ".\n";
}

void LinkToDevFull(const fs::path& dir) {
  fs::create_symlink("/dev/full", dir / "filtered.tif");
}

void ExpectLinkToDevFullKept(const fs::path& output) {
  EXPECT_TRUE(fs::is_symlink(output));
  EXPECT_EQ(fs::read_symlink(output), "/dev/full");
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

void ExpectRemoved(const fs::path& output) {
  EXPECT_FALSE(fs::exists(fs::symlink_status(output)));
}

const std::string kUnreadableTiff =
    Framed("TIFF", "Error while opening TIFF: data is invalid") + kNotWritten;

// The directory offset that libtiff wrote into the header before the
// directory itself failed.
std::string DirectoryUnreadable(const TiffLayout& layout) {
  return "TIFFReadDirectory: Failed to read directory at offset " +
         std::to_string(layout.first_directory) + ".\n";
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, CliWriteFailureTest,
    ::testing::Values(
        // Every write fails with ENOSPC; what reads back is zeros, not TIFF.
        WriteFailureCase{"link_to_dev_full", 40, 30, LinkToDevFull, NoLimit,
                         FailedStrip, kNotWritten, ExpectLinkToDevFullKept},
        WriteFailureCase{"limit_inside_the_pixels", 40, 30, NoSetup,
                         Limit(4096), FailedStrip, kUnreadableTiff,
                         ExpectRemoved},
        // The pixels fit; the directory's data does not.
        WriteFailureCase{
            "limit_at_the_directory", 40, 30, NoSetup,
            [](const TiffLayout& layout) {
              return static_cast<rlim_t>(layout.first_directory);
            },
            [](const TiffLayout& layout) {
              return "TIFFWriteDirectoryTagData: IO error writing tag data.\n"
                     "TIFFFetchDirectory: : Can not read TIFF directory "
                     "count.\n" +
                     DirectoryUnreadable(layout);
            },
            kUnreadableTiff, ExpectRemoved},
        // All but the last byte: the directory itself is cut.
        WriteFailureCase{
            "limit_one_byte_short", 40, 30, NoSetup,
            [](const TiffLayout& layout) {
              return static_cast<rlim_t>(layout.size - 1);
            },
            [](const TiffLayout& layout) {
              // libtiff 4.5 fails the directory's write as it writes it;
              // 4.7 seeks to where it goes first, and that seek fails.
              return std::string(
                         "TIFFWriteDirectorySec: IO error writing "
                         "directory") +
                     (LibtiffVersion() >= 40700 ? " at seek to offset" : "") +
                     ".\n"
                     ": Failed to allocate memory for to read TIFF directory "
                     "(0 elements of 12 bytes each).\n" +
                     DirectoryUnreadable(layout);
            },
            kUnreadableTiff, ExpectRemoved},
        // A link to a regular file: the library writes through it, the
        // tool removes neither the link nor what it points to.
        WriteFailureCase{"limit_through_link_to_file", 40, 30,
                         [](const fs::path& dir) {
                           WriteFile(dir / "elsewhere.tif", "old contents");
                           fs::create_symlink("elsewhere.tif",
                                              dir / "filtered.tif");
                         },
                         Limit(4096), FailedStrip, kUnreadableTiff,
                         [](const fs::path& output) {
                           EXPECT_TRUE(fs::is_symlink(output));
                           EXPECT_TRUE(fs::is_regular_file(output));
                         }}),
    [](const ::testing::TestParamInfo<WriteFailureCase>& info) {
      return std::string(info.param.name);
    });

// An angle that does not parse turns by 0: the source's size and pixels,
// with the grey palette.
TEST_F(CliTest, WordAngleCopiesSourceExactly) {
  BitmapPtr image = MakeRandomBitmap(19, 13, 8, 5);
  ASSERT_TRUE(SaveImage(image.get(), FIF_BMP, dir_ / "in.bmp"));
  const RunResult result = Run({"in.bmp", "nan"});
  EXPECT_EQ(result.out, "");
  BitmapPtr written = LoadOutput();
  ASSERT_TRUE(written);
  EXPECT_EQ(ComparePixels(image.get(), written.get()), "");
  EXPECT_EQ(FreeImage_GetColorType(written.get()), FIC_MINISBLACK);
}

// A colour-mapped source keeps its colours; its background is entry 255.
TEST_F(CliTest, ColourMappedSourceKeepsPalette) {
  BitmapPtr image = MakeRandomBitmap(24, 16, 8, 6);
  SetColourPalette(image.get());
  ASSERT_TRUE(SaveImage(image.get(), FIF_GIF, dir_ / "in.gif"));
  Run({"in.gif", "30"});
  BitmapPtr written = LoadOutput();
  ASSERT_TRUE(written);
  EXPECT_EQ(FreeImage_GetColorType(written.get()), FIC_PALETTE);
  EXPECT_EQ(ComparePaletteColours(image.get(), written.get()), "");
  EXPECT_EQ(FreeImage_GetBits(written.get())[0], 255) << "corner background";
  ExpectOutputIsRotationOf("in.gif", 30);
}

// The TIFF writer keeps resolution in whole dots per inch: approximately.
TEST_F(CliTest, WrittenFileKeepsResolution) {
  BitmapPtr image = MakeRandomBitmap(20, 10, 24, 7);
  FreeImage_SetDotsPerMeterX(image.get(), 11811);  // 300 dpi
  FreeImage_SetDotsPerMeterY(image.get(), 5906);   // 150 dpi
  ASSERT_TRUE(SaveImage(image.get(), FIF_PNG, dir_ / "in.png"));
  Run({"in.png", "20"});
  BitmapPtr written = LoadOutput();
  ASSERT_TRUE(written);
  EXPECT_NEAR(FreeImage_GetDotsPerMeterX(written.get()), 11811, 40);
  EXPECT_NEAR(FreeImage_GetDotsPerMeterY(written.get()), 5906, 40);
}

// ---------------------------------------------------------------------------
// What the input holds beyond its pixels and is not carried over: a colour
// profile, transparency, and an EXIF orientation, which is not applied.

std::string Little(uint64_t value, int bytes);
std::string Big(uint64_t value, int bytes);
std::string Noise(size_t size);

struct ExtrasCase {
  const char* name;
  // Writes "in.*" into the directory and returns its name.
  std::function<std::string(const fs::path& dir)> setup;
  bool has_profile;  // the input, as the library reads it
  bool has_transparency;
  bool has_icc_chunk = false;  // a PNG whose iCCP chunk the library ignores
};

void PrintTo(const ExtrasCase& c, std::ostream* out) { *out << c.name; }

class CliExtrasTest : public CliTest,
                      public ::testing::WithParamInterface<ExtrasCase> {};

TEST_P(CliExtrasTest, OutputHasNoProfileAndNoTransparency) {
  const ExtrasCase& c = GetParam();
  const std::string input = c.setup(dir_);
  ASSERT_FALSE(input.empty());
  {
    // The input holds what the case says, as the library reads it.
    ScopedWorkingDirectory in_dir(dir_);
    BitmapPtr source(FreeImage_Load(FreeImage_GetFileType(input.c_str(), 0),
                                    input.c_str(), 0));
    ASSERT_TRUE(source);
    EXPECT_EQ(FreeImage_GetICCProfile(source.get())->size > 0, c.has_profile);
    EXPECT_EQ(FreeImage_IsTransparent(source.get()) != 0, c.has_transparency);
  }
  EXPECT_EQ(ReadFile(dir_ / input).find("iCCP") != std::string::npos,
            c.has_icc_chunk);
  const RunResult result = Run({input, "30"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  BitmapPtr written = LoadOutput();
  ASSERT_TRUE(written);
  EXPECT_EQ(FreeImage_GetICCProfile(written.get())->size, 0);
  EXPECT_FALSE(FreeImage_IsTransparent(written.get()));
  EXPECT_EQ(FreeImage_GetTransparencyCount(written.get()), 0u);
  // Nor in the TIFF file's own tags: no profile, no extra (alpha) samples.
  TIFF* tiff = TIFFOpen(Output().c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  uint32_t profile_size = 0;
  void* profile = nullptr;
  EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &profile_size, &profile), 0);
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  EXPECT_EQ(extra_count, 0);
  TIFFClose(tiff);
}

// A bitmap with a 600-byte ICC profile (a header without tags, then
// noise), saved as `name`.
std::function<std::string(const fs::path&)> WithProfile(
    unsigned bpp, FREE_IMAGE_FORMAT format, const std::string& name) {
  return [=](const fs::path& dir) -> std::string {
    BitmapPtr image = MakeRandomBitmap(30, 20, bpp, 23);
    std::string profile = Big(600, 4) + Big(0, 4) + Big(0x02100000, 4) +
                          "mntr" + (bpp == 8 ? "GRAY" : "RGB ") + "XYZ " +
                          std::string(12, '\0') + "acsp" +
                          std::string(28, '\0') +  // up to the intent, 0
                          Big(0xF6D6, 4) + Big(0x10000, 4) + Big(0xD32D, 4) +
                          std::string(48, '\0') + Big(0, 4);  // no tags
    profile += Noise(600 - profile.size());
    if (FreeImage_CreateICCProfile(image.get(), profile.data(),
                                   static_cast<long>(profile.size())) ==
            nullptr ||
        !SaveImage(image.get(), format, dir / name)) {
      return "";
    }
    return name;
  };
}

// A colour-mapped PNG of `bpp` bits (4 or 8) whose first `entries` palette
// entries are transparent to some degree (a tRNS chunk).
std::function<std::string(const fs::path&)> WithTransparency(unsigned bpp) {
  return [=](const fs::path& dir) -> std::string {
    BitmapPtr image(FreeImage_Allocate(30, 20, static_cast<int>(bpp)));
    if (!image) return "";
    RGBQUAD* palette = FreeImage_GetPalette(image.get());
    const unsigned colours = bpp == 8 ? 256 : 16;
    for (unsigned i = 0; i < colours; ++i) {
      palette[i] = RGBQUAD{static_cast<BYTE>(i * 13), static_cast<BYTE>(i * 5),
                           static_cast<BYTE>(255 - i), 0};
    }
    for (unsigned y = 0; y < 20; ++y) {
      BYTE* row = FreeImage_GetScanLine(image.get(), static_cast<int>(y));
      for (unsigned x = 0; x < 30; ++x) {
        const unsigned index = (x + 3 * y) % colours;
        if (bpp == 8) {
          row[x] = static_cast<BYTE>(index);
        } else {
          row[x / 2] = static_cast<BYTE>(row[x / 2] | index << (x % 2 ? 0 : 4));
        }
      }
    }
    BYTE alpha[4] = {0, 64, 128, 200};
    FreeImage_SetTransparencyTable(image.get(), alpha, 4);
    if (!SaveImage(image.get(), FIF_PNG, dir / "in.png")) return "";
    return "in.png";
  };
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CliExtrasTest,
    ::testing::Values(
        // The library writes a PNG's profile, and its reader drops it.
        ExtrasCase{"profile_png_24_bits", WithProfile(24, FIF_PNG, "in.png"),
                   false, false, true},
        ExtrasCase{"profile_png_8_bits", WithProfile(8, FIF_PNG, "in.png"),
                   false, false, true},
        ExtrasCase{"profile_tiff_8_bits", WithProfile(8, FIF_TIFF, "in.tif"),
                   true, false},
        ExtrasCase{"profile_jpeg", WithProfile(24, FIF_JPEG, "in.jpg"), true,
                   false},
        ExtrasCase{"transparency_png_8_bits", WithTransparency(8), false, true},
        // Expanded to 8 bits by the library, because of its tRNS chunk.
        ExtrasCase{"transparency_png_4_bits", WithTransparency(4), false,
                   true}),
    [](const ::testing::TestParamInfo<ExtrasCase>& info) {
      return std::string(info.param.name);
    });

// `jpeg` with an APP1 Exif segment right after its start-of-image marker
// whose one IFD entry is Orientation (0x0112) = `orientation`.
std::string WithExifOrientation(const std::string& jpeg, int orientation) {
  std::string tiff = "II*";
  tiff += '\0';
  tiff += Little(8, 4);       // the first IFD
  tiff += Little(1, 2);       // one entry
  tiff += Little(0x0112, 2);  // Orientation
  tiff += Little(3, 2);       // SHORT
  tiff += Little(1, 4);       // one value
  tiff += Little(static_cast<uint64_t>(orientation), 2) + Little(0, 2);
  tiff += Little(0, 4);  // no next IFD
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  return jpeg.substr(0, 2) + "\xFF\xE1" + Big(payload.size() + 2, 2) + payload +
         jpeg.substr(2);
}

struct OrientationCase {
  const char* name;
  double degrees;
};

void PrintTo(const OrientationCase& c, std::ostream* out) { *out << c.name; }

class CliExifOrientationTest
    : public CliTest,
      public ::testing::WithParamInterface<OrientationCase> {};

// A 40 x 20 JPEG whose EXIF orientation 6 says to display it turned a
// quarter clockwise, 20 x 40: the tool turns it from its stored 40 x 20.
TEST_P(CliExifOrientationTest, TurnsFromTheStoredOrientation) {
  const OrientationCase& c = GetParam();
  BitmapPtr image = MakeRandomBitmap(40, 20, 24, 29);
  ASSERT_TRUE(SaveImage(image.get(), FIF_JPEG, dir_ / "plain.jpg"));
  WriteFile(dir_ / "in.jpg",
            WithExifOrientation(ReadFile(dir_ / "plain.jpg"), 6));
  const std::string input = (dir_ / "in.jpg").string();
  // The library sees the orientation, and applies it only when asked to.
  BitmapPtr stored(FreeImage_Load(FIF_JPEG, input.c_str(), 0));
  BitmapPtr displayed(FreeImage_Load(FIF_JPEG, input.c_str(), JPEG_EXIFROTATE));
  ASSERT_TRUE(stored);
  ASSERT_TRUE(displayed);
  FITAG* tag = nullptr;
  ASSERT_TRUE(
      FreeImage_GetMetadata(FIMD_EXIF_MAIN, stored.get(), "Orientation", &tag));
  ASSERT_EQ(*static_cast<const uint16_t*>(FreeImage_GetTagValue(tag)), 6);
  ASSERT_EQ(FreeImage_GetWidth(displayed.get()), 20u);
  ASSERT_EQ(FreeImage_GetHeight(displayed.get()), 40u);

  const RunResult result = Run({"in.jpg", std::to_string(c.degrees)});
  EXPECT_EQ(result.out, "");
  BitmapPtr written = LoadOutput();
  ASSERT_TRUE(written);
  uint32_t width = 0;
  uint32_t height = 0;
  ComputeExtentOfSize(40, 20, c.degrees, width, height);
  EXPECT_EQ(FreeImage_GetWidth(written.get()), width);
  EXPECT_EQ(FreeImage_GetHeight(written.get()), height);
  BitmapPtr expected(ReferenceRotate(stored.get(), c.degrees));
  ASSERT_TRUE(expected);
  EXPECT_EQ(ComparePixels(expected.get(), written.get()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Angles, CliExifOrientationTest,
    ::testing::Values(OrientationCase{"at_0", 0}, OrientationCase{"at_30", 30},
                      OrientationCase{"at_90", 90}),
    [](const ::testing::TestParamInfo<OrientationCase>& info) {
      return std::string(info.param.name);
    });

// An earlier result is replaced.
TEST_F(CliTest, ReplacesExistingOutput) {
  WriteFile(Output(), "old contents");
  BitmapPtr image = MakeRandomBitmap(20, 10, 24, 8);
  ASSERT_TRUE(SaveImage(image.get(), FIF_PNG, dir_ / "in.png"));
  EXPECT_EQ(Run({"in.png", "10"}).out, "");
  ExpectOutputIsRotationOf("in.png", 10);
}

// ---------------------------------------------------------------------------
// Long paths: the library formats its open-failure message, which quotes the
// path, into 512 bytes; from 476 bytes on the tool opens the file itself.

// The longest path whose message fits, its NUL included.
constexpr size_t kLongestQuotedPath =
    512 - sizeof("FreeImage_Load: failed to open file ");
static_assert(kLongestQuotedPath == 475);

struct LongPathCase {
  size_t length;
  // What is at the path: nothing, an image, or a file that nothing
  // identifies by content (empty, or cut to one byte).
  enum Content { kMissing, kImage, kEmpty, kCutToOneByte } content;
  const char* suffix;
};

const char* ContentName(LongPathCase::Content content) {
  const char* const names[] = {"missing", "present", "empty", "cut"};
  return names[content];
}

void PrintTo(const LongPathCase& c, std::ostream* out) {
  *out << c.length << " bytes, " << ContentName(c.content) << ", " << c.suffix;
}

class CliLongPathTest : public CliTest,
                        public ::testing::WithParamInterface<LongPathCase> {};

TEST_P(CliLongPathTest, LoadsOrReportsWithoutCrashing) {
  const LongPathCase& c = GetParam();
  // Relative to the working directory, as typed.
  std::string path;
  {
    ScopedWorkingDirectory in_dir(dir_);
    fs::create_directory("sub");
    path = MakePathOfLength("sub", c.length, c.suffix);
    ASSERT_EQ(path.size(), c.length);
    BitmapPtr image = MakeRandomBitmap(13, 8, 24, 4);
    switch (c.content) {
      case LongPathCase::kMissing: break;
      case LongPathCase::kImage:
        ASSERT_TRUE(SaveImage(image.get(), FIF_PNG, path));
        break;
      case LongPathCase::kEmpty: WriteFile(path, ""); break;
      case LongPathCase::kCutToOneByte:
        ASSERT_TRUE(SaveImage(image.get(), FIF_PNG, path));
        WriteFile(path, ReadFile(path).substr(0, 1));
        break;
    }
  }
  const RunResult result = Run({path, "30"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  if (c.content == LongPathCase::kImage) {
    EXPECT_EQ(result.out, "");
    ExpectOutputIsRotationOf(path, 30);
  } else if (c.content == LongPathCase::kMissing &&
             c.length <= kLongestQuotedPath) {
    EXPECT_EQ(result.out,
              Framed("PNG", "FreeImage_Load: failed to open file " + path) +
                  NotFound(path));
  } else {
    // The extension names the format; the reader refuses without a word.
    EXPECT_EQ(result.out, NotFound(path));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, CliLongPathTest,
    ::testing::Values(LongPathCase{450, LongPathCase::kMissing, ".png"},
                      LongPathCase{475, LongPathCase::kMissing, ".png"},
                      LongPathCase{476, LongPathCase::kMissing, ".png"},
                      LongPathCase{475, LongPathCase::kImage, ".png"},
                      LongPathCase{476, LongPathCase::kImage, ".png"},
                      // PATH_MAX less the NUL
                      LongPathCase{4095, LongPathCase::kMissing, ".png"},
                      LongPathCase{4095, LongPathCase::kImage, ".png"},
                      LongPathCase{475, LongPathCase::kEmpty, ".bmp"},
                      LongPathCase{476, LongPathCase::kEmpty, ".bmp"},
                      LongPathCase{4095, LongPathCase::kEmpty, ".bmp"},
                      LongPathCase{475, LongPathCase::kCutToOneByte, ".png"},
                      LongPathCase{476, LongPathCase::kCutToOneByte, ".png"}),
    [](const ::testing::TestParamInfo<LongPathCase>& info) {
      return std::to_string(info.param.length) + "_" +
             ContentName(info.param.content) + "_" + (info.param.suffix + 1);
    });

// ---------------------------------------------------------------------------
// TIFF input: libtiff's probing noise stays off standard error, its real
// messages do not.

TEST_F(CliTest, TiffInputLeavesStandardErrorEmpty) {
  BitmapPtr image = MakeRandomBitmap(40, 30, 24, 12);
  ASSERT_TRUE(SaveImage(image.get(), FIF_TIFF, dir_ / "in.tif"));
  const RunResult result = Run({"in.tif", "30"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  ExpectOutputIsRotationOf("in.tif", 30);
}

TEST_F(CliTest, BrokenTiffStillReportsLibtiffErrors) {
  BitmapPtr image = MakeRandomBitmap(40, 30, 24, 12);
  ASSERT_TRUE(SaveImage(image.get(), FIF_TIFF, dir_ / "whole.tif", TIFF_NONE));
  const std::string bytes = ReadFile(dir_ / "whole.tif");
  WriteFile(dir_ / "cut.tif", bytes.substr(0, bytes.size() / 2));
  const RunResult result = Run({"cut.tif", "30"});
  EXPECT_EQ(result.status, 0);
  ASSERT_NE(result.err, "");
  EXPECT_EQ(result.err.find("unknown tag"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.back(), '\n');
}

// ---------------------------------------------------------------------------
// Files on which the image library's own readers crash, spin or corrupt
// memory (tests/library-faults/): the read runs in a confined child, so each
// ends as a failed read, the tool exits normally, and nothing is written.

const char kAborted[] = "The reader stopped on signal 6 (Aborted).";
const char kOutOfTime[] = "The reader used up its 3 s of processor time.";
// The wall-clock bound that goes with 3 s of processor time (twice that,
// and 10 s).
const char kOutOfWallTime[] = "The reader gave no answer in 16 s.";
#if defined(__SANITIZE_ADDRESS__)
const char kSanitizerStop[] = "The reader exited with status 1.";
#endif

// Where a corrupted heap ends the reader by one signal or another, as the
// address layout falls.
const char kAnySignal[] = "any signal";
// Where the corruption may also go unnoticed by the C library, so that the
// reader hands back what it decoded (as an unconfined read would too):
// then the run goes on as for any image.
const char kAnySignalOrUnnoticed[] = "any signal, or unnoticed";
// Where the reader first zero-fills a large block, which on a busy machine
// can take up its processor time before the crash comes.
const char kAnySignalOrOutOfTime[] = "any signal, or out of time";
// A signal, or the library's refusal of the format: what a reader that
// decides from bytes it never read (left on its stack by the code before)
// makes of them.
const char kAnySignalOrUnsupported[] = "any signal, or unsupported";
// Where the reader, reading on past the end of the file, takes bytes that
// were never read (left in its buffer) for data: it loops until its time is
// up, or it gives up with a message of the library's, as those bytes fall.
const char kOutOfTimeOrRejected[] = "out of time, or rejected";

// Some faults end otherwise in a 32-bit reader.
constexpr bool k32Bit = sizeof(void*) == 4;

struct LibraryFaultCase {
  const char* name;
  const char* file;    // in tests/library-faults/
  const char* format;  // the library's name for the identified format
  // The reader's end, as reported, or kAnySignal, kAnySignalOrUnnoticed.
  const char* what;
  // The same under AddressSanitizer, which stops a reader that touches
  // memory it should not with exit status 1 before any signal comes, or
  // may let an overflow pass that glibc's heap checks would have caught.
  const char* what_sanitized = nullptr;
  // What the reader prints before it ends, if anything.
  const char* before = "";
};

void PrintTo(const LibraryFaultCase& c, std::ostream* out) { *out << c.name; }

class CliLibraryFaultTest
    : public CliTest,
      public ::testing::WithParamInterface<LibraryFaultCase> {};

// True for "The reader stopped on signal <number> (<name>)." and, in a
// build under AddressSanitizer, its "The reader exited with status 1.".
bool IsReaderStop(const std::string& what) {
  const std::string start = "The reader stopped on signal ";
  if (what.compare(0, start.size(), start) == 0) {
    const size_t digits = what.find_first_not_of("0123456789", start.size());
    return digits > start.size() && digits != std::string::npos &&
           what.compare(digits, 2, " (") == 0 && what.size() > digits + 4 &&
           what.compare(what.size() - 2, 2, ").") == 0 &&
           what.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz /",
               digits + 2) == what.size() - 2;
  }
#if defined(__SANITIZE_ADDRESS__)
  if (what == kSanitizerStop) return true;
#endif
  return false;
}

TEST_P(CliLibraryFaultTest, EndsAsFailedReadAndWritesNothing) {
  const LibraryFaultCase& c = GetParam();
  const fs::path file = fs::path(SPINPIX_LIBRARY_FAULTS) / c.file;
  const std::string input = "input" + file.extension().string();
  fs::copy_file(file, dir_ / input);
  const std::string older = "an older output, kept as it is";
  WriteFile(Output(), older);

  const RunResult result = Run({input, "30"});
  std::string what = c.what;
#if defined(__SANITIZE_ADDRESS__)
  if (c.what_sanitized != nullptr) what = c.what_sanitized;
#endif
  EXPECT_EQ(result.status, 0);
  const std::string& out = result.out;
  if (what == kAnySignalOrUnnoticed && out.substr(0, 1) != "\n") {
    // Read as it came: turned and written, or of a kind not turned.
    if (out.empty()) {
      EXPECT_TRUE(LoadOutput()) << "no TIFF written";
    } else {
      EXPECT_EQ(out, kUnsupported);
      EXPECT_EQ(ReadFile(Output()), older);
    }
    return;
  }
  if (what == kOutOfTimeOrRejected || what == kAnySignal ||
      what == kAnySignalOrUnnoticed || what == kAnySignalOrOutOfTime ||
      what == kAnySignalOrUnsupported) {
    const std::string start = "\n*** " + std::string(c.format) + " Format\n";
    const std::string end = " ***\n" + NotFound(input);
    ASSERT_GE(out.size(), start.size() + end.size()) << out;
    EXPECT_EQ(out.substr(0, start.size()), start) << out;
    EXPECT_EQ(out.substr(out.size() - end.size()), end) << out;
    const std::string message = out.substr(
        start.size(), out.size() - start.size() - end.size());
    if (what == kOutOfTimeOrRejected) {
      // One message: the bound's, or the library's own.
      EXPECT_EQ(message.find("\n*** "), std::string::npos) << out;
      EXPECT_FALSE(IsReaderStop(message)) << out;
    } else {
      EXPECT_TRUE(IsReaderStop(message) ||
                  (what == kAnySignalOrOutOfTime &&
                   (message == kOutOfTime ||
                    (message == kOutOfWallTime && result.cpu_seconds < 3.0))) ||
                  (what == kAnySignalOrUnsupported &&
                   message == "Unsupported image format"))
          << out;
    }
  } else if (what == kOutOfTime &&
             out == Framed(c.format, kOutOfWallTime) + NotFound(input)) {
    // A reader that got less than a fifth of a core (a machine loaded
    // beyond five times its cores) meets the wall-clock bound first, and
    // then has used less than its processor time.
    EXPECT_LT(result.cpu_seconds, 3.0) << out;
  } else {
    EXPECT_EQ(out, std::string(c.before) +
                       (what.empty() ? "" : Framed(c.format, what)) +
                       NotFound(input));
  }
  EXPECT_EQ(ReadFile(Output()), older);
}

INSTANTIATE_TEST_SUITE_P(
    Reproducers, CliLibraryFaultTest,
    ::testing::Values(
        LibraryFaultCase{"psd_resource_overread", "psd-resource-overread.psd",
                         "PSD", kAnySignal, kAnySignal},
        LibraryFaultCase{"psd_negative_memset", "psd-negative-memset.psd",
                         "PSD", kAnySignalOrUnnoticed, kAnySignal},
        LibraryFaultCase{"tga_returns_freed_bitmap",
                         "tga-returns-freed-bitmap.tga", "TARGA", kAnySignal,
                         kAnySignal},
        LibraryFaultCase{"tiff_assignpixel_abort", "tiff-assignpixel-abort.tif",
                         "TIFF", kAborted},
        LibraryFaultCase{"exr_cut_header_hang", "exr-cut-header-hang.exr",
                         "EXR", kOutOfTimeOrRejected},
        // Aborts on std::bad_alloc under a small address-space limit, as in
        // a 32-bit process; the 64-bit reader's limit is larger, and there
        // it loops like the one above.
        LibraryFaultCase{"exr_bad_alloc", "exr-bad-alloc-abort.exr", "EXR",
                         k32Bit ? kAborted : kOutOfTimeOrRejected},
        // A heap overflow: the C library's checks catch it when the reader's
        // bitmap is released (SIGABRT), unless the write meets unmapped
        // memory first (SIGSEGV), as the address layout falls.
        LibraryFaultCase{"ico_heap_overflow", "ico-bitcount-heap-overflow.ico",
                         "ICO", kAnySignal, kAnySignalOrUnnoticed},
        LibraryFaultCase{"iff_cut_form_hang", "iff-cut-form-hang.iff", "IFF",
                         kOutOfTime},
        LibraryFaultCase{"pict_empty_file_hang", "pict-empty-file-hang.pct",
                         "PICT", kOutOfTime},
        LibraryFaultCase{"pict_rows_heap_overflow",
                         "pict-rows-heap-overflow-abort.pct", "PICT",
                         kAnySignal, kAnySignalOrUnnoticed},
        // Zero-fills about a gigabyte first.
        LibraryFaultCase{"pict_segv", "pict-segv.pct", "PICT",
                         kAnySignalOrOutOfTime, kAnySignalOrOutOfTime},
        LibraryFaultCase{"pict_unpacked_overflow",
                         "pict-unpacked-32-bit-overflow.pct", "PICT",
                         kAnySignalOrUnnoticed, kAnySignal},
        // The header fields it never read are what the stack held: they
        // have fallen so that the 32-bit library rejects the file, and so
        // that it overruns as elsewhere.
        LibraryFaultCase{
            "ras_cut_header_overflow", "ras-cut-header-overflow.ras", "RAS",
            k32Bit ? kAnySignalOrUnsupported : kAnySignal, kAnySignal},
        LibraryFaultCase{"wbmp_cut_header_hang", "wbmp-cut-header-hang.wbmp",
                         "WBMP", kOutOfTime},
        LibraryFaultCase{"xbm_cut_hang", "xbm-cut-hang.xbm", "XBM", kOutOfTime},
        // Only a leak: the reader reports and fails as it always did.
        LibraryFaultCase{"xpm_leak", "xpm-leak.xpm", "XPM",
                         "Error reading color strings"}),
    [](const ::testing::TestParamInfo<LibraryFaultCase>& info) {
      return std::string(info.param.name);
    });

// A source larger than the memory the reader may have fails inside the
// reader as the library's own allocation failure, long before the kernel's
// out-of-memory killer would step in.
TEST_F(CliTest, SourceBeyondAvailableMemoryFailsAsAllocation) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under AddressSanitizer";
#endif
  // Three quarters of what is free: more than the reader's half, less than
  // what the kernel would refuse by itself.
  const double bytes = static_cast<double>(AvailableMemoryBytes()) * 0.75;
  const int side = static_cast<int>(std::sqrt(bytes));
  // Run-length coded, whose few bytes may stand for any size of image.
  WriteFile(dir_ / "large.bmp", BmpHeader(side, side, 8, 1));
  const RunResult result = Run({"large.bmp", "30"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Framed("BMP",
                               "DIB allocation failed, maybe caused by an "
                               "invalid image size or by a lack of memory") +
                            NotFound("large.bmp"));
  EXPECT_FALSE(fs::exists(Output()));
}

// ---------------------------------------------------------------------------
// Decompression bombs: small files whose headers claim more pixels than
// their bytes can hold, one for each family of formats that has a bound.
// Each is refused from its header, under an address-space limit far below
// its claim, before anything is allocated for it.

std::string Little(uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
  return out;
}

std::string Big(uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i)
    out += static_cast<char>(value >> (8 * i));
  return out;
}

// `size` bytes of noise, the same in every run.
std::string Noise(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string PngChunk(const std::string& type, const std::string& data) {
  std::string both = type + data;
  const DWORD crc = FreeImage_ZLibCRC32(0, reinterpret_cast<BYTE*>(both.data()),
                                        static_cast<DWORD>(both.size()));
  return Big(data.size(), 4) + both + Big(crc, 4);
}

// 40000 x 100000 grey: a few real rows of zeros, deflated, then noise.
std::string PngBomb() {
  std::string rows(size_t{40000 + 1} * 40, '\0');
  std::string deflated(rows.size() + 1024, '\0');
  const DWORD size = FreeImage_ZLibCompress(
      reinterpret_cast<BYTE*>(deflated.data()),
      static_cast<DWORD>(deflated.size()), reinterpret_cast<BYTE*>(rows.data()),
      static_cast<DWORD>(rows.size()));
  deflated.resize(size);
  return "\x89PNG\r\n\x1a\n" +
         PngChunk("IHDR", Big(40000, 4) + Big(100000, 4) +
                              std::string("\x08\x00\x00\x00\x00", 5)) +
         PngChunk("IDAT", deflated + Noise(70000)) + PngChunk("IEND", "");
}

// A GIF the library wrote, its screen and first frame claiming 65535 x 65535.
std::string GifBomb(const fs::path& dir) {
  BitmapPtr image = MakeRandomBitmap(64, 48, 8, 3);
  EXPECT_TRUE(SaveImage(image.get(), FIF_GIF, dir / "small.gif"));
  std::string bytes = ReadFile(dir / "small.gif");
  fs::remove(dir / "small.gif");
  bytes.replace(6, 4, Little(65535, 2) + Little(65535, 2));
  const size_t descriptor = bytes.find(",\0\0\0\0"s);
  EXPECT_NE(descriptor, std::string::npos);
  if (descriptor != std::string::npos) {
    bytes.replace(descriptor + 5, 4, Little(65535, 2) + Little(65535, 2));
  }
  return bytes;
}

// A 30000 x 30000 8-bit grey TIFF of one strip, coded as `compression`
// says, whose strip is 4 KiB of noise. (Its 900 MB strip is as large as
// libtiff takes in a 32-bit process.)
Setup TiffBomb(uint16_t compression) {
  return [compression](const fs::path& dir) {
    TIFF* tiff = TIFFOpen((dir / "bomb.tif").c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 30000);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 30000);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 30000);
    std::string strip = Noise(4096);
    ASSERT_GT(TIFFWriteRawStrip(tiff, 0, strip.data(),
                                static_cast<tmsize_t>(strip.size())),
              0);
    TIFFClose(tiff);
  };
}

std::string PcxBomb() {
  std::string pcx = "\x0A\x05\x01\x08"s + Little(0, 4) + Little(29999, 2) +
                    Little(29999, 2) + Little(72, 2) + Little(72, 2) +
                    std::string(48, '\0') + '\0' + '\x01' + Little(30000, 2) +
                    Little(1, 2);
  pcx.append(128 - pcx.size(), '\0');
  return pcx + Noise(4096) + '\x0C' + std::string(768, '\x20');
}

std::string PsdBomb() {
  return "8BPS"s + Big(1, 2) + std::string(6, '\0') + Big(3, 2) +
         Big(30000, 4) + Big(30000, 4) + Big(8, 2) + Big(3, 2) + Big(0, 4) +
         Big(0, 4) + Big(0, 4) + Big(1, 2) + Noise(4096);
}

std::string TgaBomb() {
  // Run-length coded true colour, 24 bits, bottom-up.
  return "\x00\x00\x0A"s + std::string(9, '\0') + Little(30000, 2) +
         Little(30000, 2) + "\x18\x00"s + Noise(4096);
}

Setup Writes(const std::string& name, std::string (*bytes)()) {
  return [=](const fs::path& dir) { WriteFile(dir / name, bytes()); };
}

struct BombCase {
  const char* name;
  Setup setup;
  std::string file;
  std::string format;  // the library's name for it
  unsigned width, height, bpp;
};

void PrintTo(const BombCase& c, std::ostream* out) { *out << c.name; }

class CliBombTest : public CliTest,
                    public ::testing::WithParamInterface<BombCase> {};

TEST_P(CliBombTest, IsRefusedFromItsHeaderWithLittleMemory) {
  const BombCase& c = GetParam();
  c.setup(dir_);
  ASSERT_TRUE(fs::exists(dir_ / c.file));
  const uint64_t file_bytes = fs::file_size(dir_ / c.file);
  const uint64_t claim = (uint64_t{c.width} * c.bpp + 31) / 32 * 4 *
                         uint64_t{c.height};
  const RunResult result = WaitForTool(
      StartTool(dir_, {c.file, "30"}, RLIM_INFINITY, 0, [] {
#if !defined(__SANITIZE_ADDRESS__)
        // A tenth of the smallest claim: the library's allocation for the
        // claim itself could not succeed either way.
        const rlimit limit{rlim_t{256} << 20, rlim_t{256} << 20};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
#endif
      }));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(Output()));
  // The frame, the claim and the file's size, then the bound.
  const std::string head = "\n*** " + c.format + " Format\nThe image claims " +
                           std::to_string(c.width) + " x " +
                           std::to_string(c.height) + " pixels of " +
                           std::to_string(c.bpp) + " bits (" +
                           std::to_string(claim) + " bytes); a " +
                           std::to_string(file_bytes) + "-byte " + c.format +
                           " file can hold at most ";
  const std::string tail = " bytes of pixels. ***\n" + NotFound(c.file);
  ASSERT_GT(result.out.size(), head.size() + tail.size()) << result.out;
  ASSERT_EQ(result.out.substr(0, head.size()), head) << result.out;
  ASSERT_EQ(result.out.substr(result.out.size() - tail.size()), tail)
      << result.out;
  const std::string number = result.out.substr(
      head.size(), result.out.size() - head.size() - tail.size());
  ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos)
      << result.out;
  const uint64_t bound = std::stoull(number);
  EXPECT_LT(bound, claim);
  EXPECT_GE(bound, file_bytes);
  // Nothing near the claim was ever held by the tool or its reader.
  EXPECT_LT(result.max_rss_kib, 100 * 1024);
}

INSTANTIATE_TEST_SUITE_P(
    Bombs, CliBombTest,
    ::testing::Values(
        BombCase{"png", Writes("bomb.png", PngBomb), "bomb.png", "PNG", 40000,
                 100000, 8},
        BombCase{"gif",
                 [](const fs::path& dir) {
                   WriteFile(dir / "bomb.gif", GifBomb(dir));
                 },
                 "bomb.gif", "GIF", 65535, 65535, 8},
        BombCase{"tiff_none", TiffBomb(COMPRESSION_NONE), "bomb.tif", "TIFF",
                 30000, 30000, 8},
        BombCase{"tiff_lzw", TiffBomb(COMPRESSION_LZW), "bomb.tif", "TIFF",
                 30000, 30000, 8},
        BombCase{"tiff_deflate", TiffBomb(COMPRESSION_ADOBE_DEFLATE),
                 "bomb.tif", "TIFF", 30000, 30000, 8},
        BombCase{"tiff_packbits", TiffBomb(COMPRESSION_PACKBITS), "bomb.tif",
                 "TIFF", 30000, 30000, 8},
        BombCase{"pgm",
                 [](const fs::path& dir) {
                   WriteFile(dir / "bomb.pgm",
                             "P5\n30000 30000\n255\n" + Noise(70000));
                 },
                 "bomb.pgm", "PBM", 30000, 30000, 8},
        BombCase{"bmp",
                 [](const fs::path& dir) {
                   WriteFile(dir / "bomb.bmp",
                             BmpHeader(30000, 30000, 24) + Noise(70000));
                 },
                 "bomb.bmp", "BMP", 30000, 30000, 24},
        BombCase{"tga", Writes("bomb.tga", TgaBomb), "bomb.tga", "TARGA", 30000,
                 30000, 24},
        BombCase{"pcx", Writes("bomb.pcx", PcxBomb), "bomb.pcx", "PCX", 30000,
                 30000, 8},
        BombCase{"psd", Writes("bomb.psd", PsdBomb), "bomb.psd", "PSD", 30000,
                 30000, 24}),
    [](const ::testing::TestParamInfo<BombCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// A memory cgroup's limit bounds a run as the machine's free memory does.
// The tool runs in a mount namespace of its own in which its
// /proc/self/cgroup and /proc/self/mountinfo are files made here: they put
// it in a cgroup v1 memory hierarchy "mounted" in the test's directory,
// whose limit leaves it 16 MiB. The limit is only read, never enforced.

// In the calling process, which is about to exec: a mount namespace of its
// own, with /proc private in it (so that nothing bound there reaches any
// other namespace, and a chroot whose root is no mount point will do) and
// `cgroup` and `mountinfo` bound over the process's own files. False when
// that is not allowed.
bool BindOverOwnCgroupFiles(const fs::path& cgroup, const fs::path& mountinfo) {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(cgroup.c_str(), "/proc/self/cgroup", nullptr, MS_BIND,
               nullptr) == 0 &&
         mount(mountinfo.c_str(), "/proc/self/mountinfo", nullptr, MS_BIND,
               nullptr) == 0;
}

struct CgroupLimitCase {
  const char* name;
  unsigned width;
  unsigned height;
  const char* degrees;
  // What the run under the limit prints, for an input named "in.png".
  std::string out;
};

void PrintTo(const CgroupLimitCase& c, std::ostream* out) { *out << c.name; }

class CliCgroupLimitTest
    : public CliTest,
      public ::testing::WithParamInterface<CgroupLimitCase> {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (HasFatalFailure()) return;
    const fs::path hierarchy = dir_.parent_path() /
                               (dir_.filename().string() + "-memory");
    hierarchy_ = hierarchy;
    fs::create_directories(hierarchy / "box");
    WriteFile(hierarchy / "box/memory.limit_in_bytes",
              std::to_string(16 << 20) + "\n");
    WriteFile(hierarchy / "box/memory.usage_in_bytes", "0\n");
    cgroup_ = hierarchy / "cgroup";
    mountinfo_ = hierarchy / "mountinfo";
    WriteFile(cgroup_, "4:memory:/box\n0::/\n");
    WriteFile(mountinfo_, "40 36 0:36 / " + hierarchy.string() +
                              " rw,relatime - cgroup cgroup rw,memory\n");
    // Whether this process may make a mount namespace of its own here.
    std::fflush(nullptr);
    const pid_t probe = fork();
    if (probe == 0) {
      _exit(BindOverOwnCgroupFiles(cgroup_, mountinfo_) &&
                    ReadFile("/proc/self/cgroup") == "4:memory:/box\n0::/\n"
                ? 0
                : 1);
    }
    int status = 0;
    waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      GTEST_SKIP() << "no mount namespace of its own for the tool here";
    }
  }

  void TearDown() override {
    if (!hierarchy_.empty()) fs::remove_all(hierarchy_);
    CliTest::TearDown();
  }

  fs::path hierarchy_, cgroup_, mountinfo_;
};

TEST_P(CliCgroupLimitTest, EndsWithoutOutputFile) {
  const CgroupLimitCase& c = GetParam();
  BitmapPtr image = MakeCoordinateBitmap(c.width, c.height);
  ASSERT_TRUE(SaveImage(image.get(), FIF_PNG, dir_ / "in.png"));
  // Without the limit the run writes its file.
  RunResult result = Run({"in.png", c.degrees});
  ASSERT_EQ(result.out, "");
  ASSERT_TRUE(fs::exists(Output()));
  fs::remove(Output());

  const fs::path cgroup = cgroup_;
  const fs::path mountinfo = mountinfo_;
  result = WaitForTool(StartTool(
      dir_, {"in.png", c.degrees}, RLIM_INFINITY, 0, [cgroup, mountinfo] {
        if (!BindOverOwnCgroupFiles(cgroup, mountinfo)) {
          _exit(126);
        }
      }));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(Output()));
}

INSTANTIATE_TEST_SUITE_P(
    Limits, CliCgroupLimitTest,
    ::testing::Values(
        // 1.8 MB read, a 4314 x 4314 canvas of 56 MB refused as the library
        // refuses one it cannot allocate.
        CgroupLimitCase{"canvas_beyond_the_limit", 6000, 100, "45", ""},
        // 18 MB: more than the reader's half of the 16 MiB (it fails as an
        // allocation in the library), and, where the reader's address space
        // is not limited (AddressSanitizer), more than the 16 MiB here.
        CgroupLimitCase {
          "source_beyond_the_limit", 3000, 2000, "30",
#if defined(__SANITIZE_ADDRESS__)
              Framed("PNG", "The image does not fit in the memory available.") +
#else
              Framed("PNG",
                     "DIB allocation failed, maybe caused by an invalid image "
                     "size or by a lack of memory") +
#endif
                  NotFound("in.png")
        }),
    [](const ::testing::TestParamInfo<CgroupLimitCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// The tool and its reader share one budget: run in a real memory cgroup
// (cgroup v1, where this machine lets the test make one) whose limit is the
// budget, they never reach the limit together, whether the image then turns
// or is refused. The cgroup counts both processes' memory at once, and its
// failure count says whether the kernel ever had to refuse or reclaim a page
// at the limit.

// The directory of a new memory cgroup below this process's own, in the v1
// hierarchy at /sys/fs/cgroup/memory; empty when there is none to make.
fs::path MakeMemoryCgroup(const std::string& name) {
  std::ifstream memberships("/proc/self/cgroup");
  std::string line;
  std::string own;
  while (std::getline(memberships, line)) {
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    if (line.substr(first + 1, second - first - 1) == "memory") {
      own = line.substr(second + 1);
    }
  }
  const fs::path root = "/sys/fs/cgroup/memory";
  if (own.empty() || !fs::exists(root / "memory.limit_in_bytes")) return {};
  fs::path dir = root / own.substr(1) / name;
  std::error_code error;
  if (!fs::create_directory(dir, error)) return {};
  return dir;
}

struct SharedBudgetCase {
  const char* name;
  unsigned budget_mib;
  bool turns;  // whether the image fits and is written
  std::string out = "";
};

void PrintTo(const SharedBudgetCase& c, std::ostream* out) { *out << c.name; }

class CliSharedBudgetTest
    : public CliTest,
      public ::testing::WithParamInterface<SharedBudgetCase> {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (HasFatalFailure()) return;
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory counts in the cgroup";
#endif
    cgroup_ = MakeMemoryCgroup(dir_.filename().string());
    if (cgroup_.empty()) GTEST_SKIP() << "no memory cgroup of its own here";
  }

  void TearDown() override {
    if (!cgroup_.empty()) {
      std::error_code error;
      fs::remove(cgroup_, error);
    }
    CliTest::TearDown();
  }

  uint64_t ReadNumber(const char* file) const {
    std::ifstream in(cgroup_ / file);
    uint64_t value = UINT64_MAX;
    in >> value;
    return value;
  }

  fs::path cgroup_;
};

TEST_P(CliSharedBudgetTest, ToolAndReaderStayWithinTheLimitTogether) {
  const SharedBudgetCase& c = GetParam();
  // One flat colour, so that neither the input nor the output takes much
  // page cache: 18 MB of pixels, a 35 MB canvas at 30 degrees.
  BitmapPtr image(FreeImage_Allocate(3000, 2000, 24));
  ASSERT_TRUE(image);
  std::fill_n(FreeImage_GetBits(image.get()),
              size_t{FreeImage_GetPitch(image.get())} * 2000, BYTE{0x40});
  ASSERT_TRUE(SaveImage(image.get(), FIF_PNG, dir_ / "in.png"));
  WriteFile(cgroup_ / "memory.limit_in_bytes",
            std::to_string(uint64_t{c.budget_mib} << 20));
  ASSERT_EQ(ReadNumber("memory.limit_in_bytes"), uint64_t{c.budget_mib} << 20);
  const std::string procs = (cgroup_ / "cgroup.procs").string();
  const RunResult result = WaitForTool(
      StartTool(dir_, {"in.png", "30"}, RLIM_INFINITY, 0, [procs] {
        const int fd = open(procs.c_str(), O_WRONLY);
        if (fd < 0 || write(fd, "0", 1) != 1) _exit(126);
        close(fd);
      }));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(fs::exists(Output()), c.turns);
  if (c.turns) ExpectOutputIsRotationOf("in.png", 30.0);
  EXPECT_EQ(ReadNumber("memory.failcnt"), 0u)
      << "peak " << ReadNumber("memory.max_usage_in_bytes") << " bytes";
  EXPECT_LT(ReadNumber("memory.max_usage_in_bytes"),
            uint64_t{c.budget_mib} << 20);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, CliSharedBudgetTest,
    ::testing::Values(
        // The reader's 18 MB and the tool's copy beside it, then the copy
        // and the canvas.
        SharedBudgetCase{"room_for_the_turn", 128, true},
        // Room for the read (half of it for the reader), not for the canvas
        // beside the copy: no picture, as when the library cannot allocate
        // the canvas.
        SharedBudgetCase{"room_for_the_read_alone", 48, false},
        // The reader's half is less than the source.
        SharedBudgetCase{"no_room_for_the_read", 24, false,
                         Framed("PNG",
                                "DIB allocation failed, maybe caused by "
                                "an invalid image size or by a lack of "
                                "memory") +
                             NotFound("in.png")}),
    [](const ::testing::TestParamInfo<SharedBudgetCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Signals. During the write of "filtered.tif" and its check, SIGINT, SIGTERM
// and SIGHUP remove the partial file (a regular file the write made or
// truncated, never a link or its target) and end the run by that signal;
// elsewhere, and when ignored from the start, they act as they otherwise
// would.

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "other";
  }
}

// True once the process `pid` has ended; it is left for WaitForTool to reap.
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info,
                WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Polls `ready` until it holds (true) or the tool `pid` has ended or a
// minute has passed (false). The poll interval is no synchronisation: only
// `ready` decides.
bool PollUntil(pid_t pid, const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    if (HasEnded(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Polls until the tool `pid` has ended (true) or a minute has passed.
bool PollUntilEnded(pid_t pid) {
  PollUntil(pid, [] { return false; });
  return HasEnded(pid);
}

// Far more than the header of any file there before, far less than the
// output of the slow input.
constexpr std::uintmax_t kWriteUnderWay = 1 << 20;

class CliSignalTest : public CliTest {
 protected:
  // Noise does not compress: turned by 0 degrees, this 36 MB image gives
  // about 49 MB of LZW-coded TIFF, which takes a good part of a second to
  // write, and the tool needs under 100 MB of memory for it.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/spinpix-signal-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    input_dir_ = pattern;
    source_ = MakeRandomBitmap(4000, 3000, 24, 31);
    ASSERT_TRUE(source_);
    ASSERT_TRUE(SaveImage(source_.get(), FIF_PNG, input_dir_ / "slow.png",
                          PNG_Z_NO_COMPRESSION));
  }
  static void TearDownTestSuite() {
    source_.reset();
    fs::remove_all(input_dir_);
  }

  static fs::path SlowInput() { return input_dir_ / "slow.png"; }

  // The slow input's pixels, which turning by 0 degrees copies exactly.
  static FIBITMAP* Source() { return source_.get(); }

  // Runs the tool on the slow input, sends `signal_number` once
  // "filtered.tif" (or what it links to) has grown past kWriteUnderWay
  // bytes, and returns how the run ended. `ignored_signal` goes to
  // StartTool.
  static RunResult InterruptWrite(const fs::path& dir, int signal_number,
                                  int ignored_signal = 0) {
    const ToolRun run = StartTool(dir, {SlowInput().string(), "0"},
                                  RLIM_INFINITY, ignored_signal);
    const fs::path output = dir / "filtered.tif";
    const bool under_way = PollUntil(run.pid, [&output] {
      std::error_code error;
      const std::uintmax_t size = fs::file_size(output, error);
      return !error && size >= kWriteUnderWay;
    });
    EXPECT_TRUE(under_way) << "the write was not seen under way";
    kill(run.pid, under_way ? signal_number : SIGKILL);
    return WaitForTool(run);
  }

 private:
  static fs::path input_dir_;
  static BitmapPtr source_;
};

fs::path CliSignalTest::input_dir_;
BitmapPtr CliSignalTest::source_;

struct InterruptCase {
  const char* name;
  Setup setup;  // what "filtered.tif" is before the run
  // Checks what is left in the working directory after the run.
  std::function<void(const fs::path& dir)> check;
};

void PrintTo(const InterruptCase& c, std::ostream* out) { *out << c.name; }

class CliInterruptTest
    : public CliSignalTest,
      public ::testing::WithParamInterface<std::tuple<InterruptCase, int>> {};

TEST_P(CliInterruptTest, RemovesOnlyThePartialFileAndDiesBySignal) {
  const InterruptCase& c = std::get<0>(GetParam());
  const int signal_number = std::get<1>(GetParam());
  c.setup(dir_);
  const RunResult result = InterruptWrite(dir_, signal_number);
  ASSERT_TRUE(WIFSIGNALED(result.wait_status))
      << "exit status " << result.status;
  EXPECT_EQ(WTERMSIG(result.wait_status), signal_number);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  c.check(dir_);
}

void ExpectNoOutput(const fs::path& dir) {
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "filtered.tif")));
}

INSTANTIATE_TEST_SUITE_P(
    DuringWrite, CliInterruptTest,
    ::testing::Combine(
        ::testing::Values(
            InterruptCase{"new_file", NoSetup, ExpectNoOutput},
            // Truncated by the write, so the old contents are gone anyway.
            InterruptCase{"truncated_file",
                          [](const fs::path& dir) {
                            WriteFile(dir / "filtered.tif", "old contents");
                          },
                          ExpectNoOutput},
            // The write goes through the link; neither is removed.
            InterruptCase{
                "link_to_file",
                [](const fs::path& dir) {
                  WriteFile(dir / "elsewhere.tif", "old contents");
                  fs::create_symlink("elsewhere.tif", dir / "filtered.tif");
                },
                [](const fs::path& dir) {
                  const fs::path link = dir / "filtered.tif";
                  EXPECT_TRUE(fs::is_symlink(link));
                  EXPECT_EQ(fs::read_symlink(link), "elsewhere.tif");
                  EXPECT_TRUE(fs::is_regular_file(dir / "elsewhere.tif"));
                }}),
        ::testing::Values(SIGINT, SIGTERM, SIGHUP)),
    [](const ::testing::TestParamInfo<std::tuple<InterruptCase, int>>& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             SignalName(std::get<1>(info.param));
    });

std::string SignalTestName(const ::testing::TestParamInfo<int>& info) {
  return SignalName(info.param);
}

class CliIgnoredSignalTest : public CliSignalTest,
                             public ::testing::WithParamInterface<int> {};

// Started with the signal ignored (as under nohup), the tool keeps ignoring
// it while it writes: the run ends normally with the whole file.
TEST_P(CliIgnoredSignalTest, StaysIgnoredDuringWrite) {
  const int signal_number = GetParam();
  const RunResult result = InterruptWrite(dir_, signal_number, signal_number);
  ASSERT_TRUE(WIFEXITED(result.wait_status))
      << "ended by signal " << WTERMSIG(result.wait_status);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  BitmapPtr written = LoadOutput();
  ASSERT_TRUE(written) << "no TIFF written";
  EXPECT_EQ(ComparePixels(Source(), written.get()), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, CliIgnoredSignalTest,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         SignalTestName);

class CliSignalBeforeWriteTest : public CliTest,
                                 public ::testing::WithParamInterface<int> {};

// Before the write, the signal ends the run at once by its default action,
// and an existing "filtered.tif" stays as it was. The tool is caught while
// it waits for the first bytes of a FIFO input.
TEST_P(CliSignalBeforeWriteTest, EndsRunAtOnceWhileInputIsRead) {
  const int signal_number = GetParam();
  WriteFile(Output(), "old contents");
  const fs::path fifo = dir_ / "slow.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const ToolRun run = StartTool(dir_, {"slow.png", "30"});
  // Opening the write end succeeds once the tool has opened the read end.
  int writer = -1;
  const bool reading = PollUntil(run.pid, [&fifo, &writer] {
    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  });
  EXPECT_TRUE(reading) << "the tool did not open its input";
  kill(run.pid, signal_number);
  EXPECT_TRUE(PollUntilEnded(run.pid)) << "the tool went on reading";
  if (writer >= 0) close(writer);  // a tool that is still reading sees EOF
  const RunResult result = WaitForTool(run);
  ASSERT_TRUE(WIFSIGNALED(result.wait_status))
      << "exit status " << result.status;
  EXPECT_EQ(WTERMSIG(result.wait_status), signal_number);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(ReadFile(Output()), "old contents");
}

INSTANTIATE_TEST_SUITE_P(Signals, CliSignalBeforeWriteTest,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         SignalTestName);

// ---------------------------------------------------------------------------
// BMP info headers: the library reads the 12-byte (OS/2 1.x) and 40-byte
// (Windows) headers only. The later ones that current programs write, 52
// and 56 bytes, OS/2 2.x's 64, V4's 108 and V5's 124, it refuses as an
// invalid format.

void PutLittleEndian(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

// A noisy uncompressed 24-bit 5 x 3 BMP, saved as `name`, whose info header
// is `info_size` bytes long, with the fields past the first 40 bytes filled
// as a program writing that header fills them: colour masks from 52 bytes
// on, the sRGB colour space from 108, the rendering intent at 124.
Setup MakeBmpWithInfoHeader(uint32_t info_size, const std::string& name) {
  return [=](const fs::path& dir) {
    const uint32_t width = 5;
    const uint32_t height = 3;
    const uint32_t row_bytes = (width * 3 + 3) / 4 * 4;
    const uint32_t data_offset = 14 + info_size;
    std::string info;
    PutLittleEndian(info, info_size, 4);
    if (info_size == 12) {
      PutLittleEndian(info, width, 2);
      PutLittleEndian(info, height, 2);
      PutLittleEndian(info, 1, 2);   // planes
      PutLittleEndian(info, 24, 2);  // bits per pixel
    } else {
      PutLittleEndian(info, width, 4);
      PutLittleEndian(info, height, 4);
      PutLittleEndian(info, 1, 2);
      PutLittleEndian(info, 24, 2);
      PutLittleEndian(info, 0, 4);  // BI_RGB
      PutLittleEndian(info, row_bytes * height, 4);
      PutLittleEndian(info, 2835, 4);  // 72 dpi
      PutLittleEndian(info, 2835, 4);
      PutLittleEndian(info, 0, 4);  // colours used
      PutLittleEndian(info, 0, 4);  // important colours
      if (info_size >= 52 && info_size != 64) {
        PutLittleEndian(info, 0x00FF0000, 4);  // red, green, blue masks
        PutLittleEndian(info, 0x0000FF00, 4);
        PutLittleEndian(info, 0x000000FF, 4);
      }
      if (info_size >= 56 && info_size != 64) {
        PutLittleEndian(info, 0, 4);  // alpha mask
      }
      if (info_size >= 108) PutLittleEndian(info, 0x73524742, 4);  // 'sRGB'
      info.resize(info_size, '\0');
      if (info_size >= 124) info[108] = 4;  // LCS_GM_IMAGES
    }
    std::string bytes = "BM";
    PutLittleEndian(bytes, data_offset + row_bytes * height, 4);
    PutLittleEndian(bytes, 0, 4);  // reserved
    PutLittleEndian(bytes, data_offset, 4);
    bytes += info;
    for (uint32_t i = 0; i < row_bytes * height; ++i) {
      bytes += static_cast<char>((i * 37 + 11) & 0xFF);
    }
    WriteFile(dir / name, bytes);
  };
}

// A BMP file whose info header the library refuses: its framed complaint,
// then the not-found line.
MessageCase RefusedBmp(const char* name, uint32_t info_size, const char* file) {
  return MessageCase{name,
                     MakeBmpWithInfoHeader(info_size, file),
                     {file, "30"},
                     Framed("BMP", "Invalid file format") + NotFound(file)};
}

INSTANTIATE_TEST_SUITE_P(
    BmpInfoHeaders, CliMessageTest,
    ::testing::Values(RefusedBmp("bmp_info_header_52", 52, "v2.bmp"),
                      RefusedBmp("bmp_info_header_56", 56, "v3.bmp"),
                      RefusedBmp("bmp_os2_info_header_64", 64, "os2.bmp"),
                      RefusedBmp("bmp_v4_header", 108, "v4.bmp"),
                      RefusedBmp("bmp_v5_header", 124, "v5.bmp")),
    [](const ::testing::TestParamInfo<MessageCase>& info) {
      return std::string(info.param.name);
    });

// The same files with the two header sizes the library reads.
INSTANTIATE_TEST_SUITE_P(
    BmpInfoHeaders, CliWriteTest,
    ::testing::Values(WriteCase{"bmp_os2_core_header_12",
                                MakeBmpWithInfoHeader(12, "core.bmp"),
                                "core.bmp", "30", 30},
                      WriteCase{"bmp_info_header_40",
                                MakeBmpWithInfoHeader(40, "info.bmp"),
                                "info.bmp", "30", 30}),
    [](const ::testing::TestParamInfo<WriteCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Short palettes: the library gives every 8-bit bitmap 256 entries, a grey
// ramp where the file's palette stops, so the background of a colour-mapped
// image with fewer than 256 colours is white. Only a file's own 256-entry
// palette decides it otherwise.

struct ShortPaletteCase {
  const char* name;
  unsigned entries;  // in the file's palette
  RGBQUAD last;      // the file's last entry
  RGBQUAD background;
};

void PrintTo(const ShortPaletteCase& c, std::ostream* out) { *out << c.name; }

class CliShortPaletteTest
    : public CliTest,
      public ::testing::WithParamInterface<ShortPaletteCase> {};

// The PNG checksum (CRC-32 of ISO 3309) of `bytes`.
uint32_t PngCrc(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char byte : bytes) {
    crc ^= static_cast<unsigned char>(byte);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

// `png` with its 256-entry palette chunk cut to the first `entries` colours.
std::string CutPngPalette(const std::string& png, unsigned entries) {
  const size_t type = png.find("PLTE");
  if (type == std::string::npos || type < 4 ||
      png.compare(type - 4, 4, std::string("\0\0\x03\0", 4)) != 0) {
    return "";
  }
  const std::string kept = png.substr(type, 4 + size_t{3} * entries);
  std::string chunk;
  for (int shift = 24; shift >= 0; shift -= 8) {
    chunk += static_cast<char>(((3 * entries) >> shift) & 0xFF);
  }
  chunk += kept;
  const uint32_t crc = PngCrc(kept);
  for (int shift = 24; shift >= 0; shift -= 8) {
    chunk += static_cast<char>((crc >> shift) & 0xFF);
  }
  return png.substr(0, type - 4) + chunk + png.substr(type + 4 + 768 + 4);
}

TEST_P(CliShortPaletteTest, BackgroundIsEntry255OfThePaddedPalette) {
  const ShortPaletteCase& c = GetParam();
  const unsigned width = 23;
  const unsigned height = 14;
  BitmapPtr image(FreeImage_Allocate(width, height, 8));
  ASSERT_TRUE(image);
  RGBQUAD* palette = FreeImage_GetPalette(image.get());
  for (unsigned i = 0; i < 256; ++i) {
    palette[i] = RGBQUAD{static_cast<BYTE>(i * 7 % 256), 40,
                         static_cast<BYTE>(255 - i), 0};
  }
  palette[c.entries - 1] = c.last;
  for (unsigned y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(image.get(), static_cast<int>(y));
    for (unsigned x = 0; x < width; ++x) {
      row[x] = static_cast<BYTE>((x * 5 + y * 3) % c.entries);
    }
  }
  ASSERT_TRUE(SaveImage(image.get(), FIF_PNG, dir_ / "whole.png"));
  std::string png = ReadFile(dir_ / "whole.png");
  if (c.entries < 256) png = CutPngPalette(png, c.entries);
  ASSERT_FALSE(png.empty()) << "no palette chunk";
  WriteFile(dir_ / "in.png", png);

  const RunResult result = Run({"in.png", "30"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  BitmapPtr written = LoadOutput();
  ASSERT_TRUE(written) << "no TIFF written";
  ASSERT_EQ(FreeImage_GetBPP(written.get()), 8u);
  const unsigned out_width = FreeImage_GetWidth(written.get());
  const unsigned out_height = FreeImage_GetHeight(written.get());
  // At 30 degrees every corner of the canvas lies outside the picture.
  for (const unsigned y : {0u, out_height - 1}) {
    const BYTE* row = FreeImage_GetScanLine(written.get(), static_cast<int>(y));
    EXPECT_EQ(row[0], 255) << "row " << y;
    EXPECT_EQ(row[out_width - 1], 255) << "row " << y;
  }
  const RGBQUAD* out = FreeImage_GetPalette(written.get());
  for (unsigned i = 0; i < 256; ++i) {
    RGBQUAD expected = palette[i];
    if (i >= c.entries) {
      expected = RGBQUAD{static_cast<BYTE>(i), static_cast<BYTE>(i),
                         static_cast<BYTE>(i), 0};
    }
    EXPECT_EQ(out[i].rgbRed, expected.rgbRed) << "entry " << i;
    EXPECT_EQ(out[i].rgbGreen, expected.rgbGreen) << "entry " << i;
    EXPECT_EQ(out[i].rgbBlue, expected.rgbBlue) << "entry " << i;
  }
  EXPECT_EQ(out[255].rgbRed, c.background.rgbRed);
  EXPECT_EQ(out[255].rgbGreen, c.background.rgbGreen);
  EXPECT_EQ(out[255].rgbBlue, c.background.rgbBlue);
}

const RGBQUAD kBlack = {0, 0, 0, 0};
const RGBQUAD kWhite = {255, 255, 255, 0};
const RGBQUAD kBlue = {200, 0, 0, 0};  // blue, green, red

INSTANTIATE_TEST_SUITE_P(
    Palettes, CliShortPaletteTest,
    ::testing::Values(ShortPaletteCase{"png_16_colours", 16, kBlack, kWhite},
                      ShortPaletteCase{"png_200_colours", 200, kBlue, kWhite},
                      ShortPaletteCase{"png_255_colours", 255, kBlack, kWhite},
                      ShortPaletteCase{"png_256_colours_ending_in_black", 256,
                                       kBlack, kBlack},
                      ShortPaletteCase{"png_256_colours_ending_in_blue", 256,
                                       kBlue, kBlue}),
    [](const ::testing::TestParamInfo<ShortPaletteCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// A private tag stored in a TIFF file: libtiff's warning about it reaches
// standard error; only the library's probing for tags is kept quiet.

// An uncompressed 8-bit grey 4 x 3 TIFF whose directory holds the private
// tag 50838 as well.
std::string TiffWithPrivateTag() {
  struct Entry {
    uint16_t tag;
    uint16_t type;  // 3 SHORT, 4 LONG
    uint32_t value;
  };
  const uint32_t width = 4;
  const uint32_t height = 3;
  const Entry entries[] = {
      {256, 3, width}, {257, 3, height}, {258, 3, 8},
      {259, 3, 1},     {262, 3, 1},      {273, 4, 0},
      {277, 3, 1},     {278, 3, height}, {279, 4, width * height},
      {50838, 4, 7}};
  const uint32_t count = sizeof(entries) / sizeof(entries[0]);
  const uint32_t pixels = 8 + 2 + 12 * count + 4;
  std::string bytes = "II";
  PutLittleEndian(bytes, 42, 2);
  PutLittleEndian(bytes, 8, 4);
  PutLittleEndian(bytes, count, 2);
  for (const Entry& entry : entries) {
    PutLittleEndian(bytes, entry.tag, 2);
    PutLittleEndian(bytes, entry.type, 2);
    PutLittleEndian(bytes, 1, 4);
    PutLittleEndian(bytes, entry.tag == 273 ? pixels : entry.value,
                    entry.type == 3 ? 2 : 4);
    if (entry.type == 3) PutLittleEndian(bytes, 0, 2);
  }
  PutLittleEndian(bytes, 0, 4);  // no next directory
  for (uint32_t i = 0; i < width * height; ++i) {
    bytes += static_cast<char>(i * 20);
  }
  return bytes;
}

TEST_F(CliTest, PrivateTiffTagReachesStandardError) {
  WriteFile(dir_ / "private.tif", TiffWithPrivateTag());
  const RunResult result = Run({"private.tif", "30"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  // libtiff 4.7.1 and later report an unknown tag only when asked to
  // (TIFFOpenOptionsSetWarnAboutUnknownTags), which the image library does
  // not; 4.5 and 4.7.0 always warn.
  EXPECT_EQ(result.err, LibtiffVersion() >= 40701
                            ? ""
                            : "TIFFReadDirectory: Warning, Unknown field with "
                              "tag 50838 (0xc696) encountered.\n");
  ExpectOutputIsRotationOf("private.tif", 30);
}

// ---------------------------------------------------------------------------
// A reader taken over: tests/hostile_reader.cpp, preloaded into the tool,
// misbehaves in the reader child before it reads the image.

// Runs the tool on `args` with the hostile reader doing `how`.
RunResult RunTakenOver(const fs::path& dir,
                       const std::vector<std::string>& args, const char* how) {
  return WaitForTool(StartTool(dir, args, RLIM_INFINITY, 0, [how] {
    setenv("LD_PRELOAD", SPINPIX_HOSTILE_READER, 1);
    setenv("SPINPIX_HOSTILE", how, 1);
  }));
}

// AddressSanitizer's runtime must be the first library of the process.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_ASAN() GTEST_SKIP() << "no preloading under AddressSanitizer"
#else
#define SKIP_UNDER_ASAN() static_cast<void>(0)
#endif

TEST_F(CliTest, TakenOverReaderPrintsOnlyEscapedBytesAndTheImageIsTurned) {
  SKIP_UNDER_ASAN();
  MakePng24(dir_);
  const RunResult result = RunTakenOver(dir_, {"image.png", "30"}, "escapes");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "\\x1b]52;c;SGVsbG8=\\x07\\x1b[2Jnul\\x00 high\\xff\n"
            "\n*** PNG Format\nThe reader sent a malformed answer. ***\n");
  EXPECT_EQ(result.err, "\\x1b[6n\nraw \\x9b\n");
  ExpectOutputIsRotationOf("image.png", 30);
}

TEST_F(CliTest, TakenOverReaderThatFloodsIsStoppedAtTheCap) {
  SKIP_UNDER_ASAN();
  MakePng24(dir_);
  const RunResult result = RunTakenOver(dir_, {"image.png", "30"}, "flood");
  EXPECT_EQ(result.status, 0);
  const std::string message =
      Framed("PNG", "The reader printed more than 1048576 bytes.") +
      NotFound("image.png");
  ASSERT_GE(result.out.size(), message.size());
  EXPECT_LE(result.out.size(), 1048576 + message.size());
  EXPECT_EQ(result.out.substr(result.out.size() - message.size()), message);
  EXPECT_FALSE(fs::exists(Output()));
}

// A reader that answers an 8- or 24-bit bitmap without its pixels: the
// rotation would read null pixels.
TEST_F(CliTest, TakenOverReaderWithoutPixelsIsAMalformedAnswer) {
  SKIP_UNDER_ASAN();
  MakePng24(dir_);
  const RunResult result = RunTakenOver(dir_, {"image.png", "30"}, "no-pixels");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Framed("PNG", "The reader sent a malformed answer.") +
                            NotFound("image.png"));
  EXPECT_FALSE(fs::exists(Output()));
}

// A reader that stays after its release is killed, and the tool ends; an
// alarm ends a tool that would wait for ever.
TEST_F(CliTest, TakenOverReaderThatStaysAfterItsReleaseDoesNotHoldTheTool) {
  SKIP_UNDER_ASAN();
  MakePng24(dir_);
  const RunResult result = WaitForTool(
      StartTool(dir_, {"image.png", "30"}, RLIM_INFINITY, 0, [] {
        setenv("LD_PRELOAD", SPINPIX_HOSTILE_READER, 1);
        setenv("SPINPIX_HOSTILE", "stay", 1);
        alarm(30);
      }));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  ExpectOutputIsRotationOf("image.png", 30);
}

TEST_F(CliTest, TakenOverReaderCannotReadTheToolsOutput) {
  SKIP_UNDER_ASAN();
  MakePng24(dir_);
  const RunResult result = RunTakenOver(dir_, {"image.png", "30"}, "peek");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(
      result.out,
      Framed("PNG", "The reader stopped on signal 31 (Bad system call).") +
          NotFound("image.png"));
  EXPECT_FALSE(fs::exists(Output()));
}

// ---------------------------------------------------------------------------
// The user's own limits

// Takes CAP_SYS_RESOURCE from this process and whatever it executes, so that
// even root cannot raise a hard resource limit again.
void DropResourceCapability() {
  prctl(PR_CAPBSET_DROP, CAP_SYS_RESOURCE, 0, 0, 0);
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return;
  const unsigned bit = 1u << (CAP_SYS_RESOURCE % 32);
  data[CAP_SYS_RESOURCE / 32].effective &= ~bit;
  data[CAP_SYS_RESOURCE / 32].permitted &= ~bit;
  data[CAP_SYS_RESOURCE / 32].inheritable &= ~bit;
  syscall(SYS_capset, &header, data);
}

// An address-space limit of the user's below the one the reader would set
// stays in force, and the file is read under it: the reader lowers limits,
// never fails for want of raising one.
TEST_F(CliTest, ReadsUnderTheUsersLowerAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than this";
#endif
  BitmapPtr image = MakeRandomBitmap(40, 30, 24, 3);
  ASSERT_TRUE(SaveImage(image.get(), FIF_PNG, dir_ / "in.png"));
  const rlim_t limit = AvailableMemoryBytes() / 4 + (rlim_t{1} << 30);
  const RunResult result = WaitForTool(
      StartTool(dir_, {"in.png", "30"}, RLIM_INFINITY, 0, [limit] {
        DropResourceCapability();
        const rlimit lower{limit, limit};
        if (setrlimit(RLIMIT_AS, &lower) != 0) _exit(126);
      }));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  ExpectOutputIsRotationOf("in.png", 30);
}

// With standard output closed, what the reader prints goes nowhere, as it
// did before there was a reader process, and never into the reader's answer:
// a JPEG cut short loads with a warning and is turned as ever.
TEST_F(CliTest, ClosedStandardOutputLeavesTheAnswerAlone) {
  BitmapPtr image = MakeRandomBitmap(64, 48, 24, 21);
  ASSERT_TRUE(SaveImage(image.get(), FIF_JPEG, dir_ / "whole.jpg"));
  const std::string bytes = ReadFile(dir_ / "whole.jpg");
  WriteFile(dir_ / "cut.jpg", bytes.substr(0, bytes.size() - 100));
  // The warning the cut provokes, with standard output open.
  ASSERT_EQ(Run({"cut.jpg", "30"}).out,
            Framed("JPEG", "Premature end of JPEG file"));
  fs::remove(Output());

  const RunResult result = WaitForTool(StartTool(
      dir_, {"cut.jpg", "30"}, RLIM_INFINITY, 0, [] { close(STDOUT_FILENO); }));
  EXPECT_EQ(result.status, 0);
  ExpectOutputIsRotationOf("cut.jpg", 30);
}

// Where a step of the confinement cannot be taken, the file is not read,
// and the run says why before the not-found line. The refusal is made here
// by a filter of the test's own, installed before the tool starts and so
// inherited by it (and by its reader).
struct UnconfinableCase {
  const char* name;
  // Installs the test's filter; false when it could not.
  bool (*refuse)();
  const char* message;
  // The case needs the reader's address space to be limited at all.
  bool needs_address_limit;
};

void PrintTo(const UnconfinableCase& c, std::ostream* out) { *out << c.name; }

// Fails both ways of installing a seccomp filter with EINVAL, as a kernel
// built without them, or qemu-user, which has no seccomp(2), would.
bool RefuseSeccomp() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  return filter != nullptr &&
         seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(seccomp),
                          0) == 0 &&
         seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(prctl), 1,
                          SCMP_A0(SCMP_CMP_EQ, PR_SET_SECCOMP, 0)) == 0 &&
         seccomp_load(filter) == 0;
}

// Fails a limit set on another process with EPERM: the tool sets the
// reader's address-space limit itself, while the reader confines itself.
bool RefuseLimitOnAnother() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  return filter != nullptr &&
         seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(prlimit64), 2,
                          SCMP_A0(SCMP_CMP_NE, 0, 0),
                          SCMP_A2(SCMP_CMP_NE, 0, 0)) == 0 &&
         seccomp_load(filter) == 0;
}

class CliUnconfinableTest
    : public CliTest,
      public ::testing::WithParamInterface<UnconfinableCase> {};

TEST_P(CliUnconfinableTest, ReaderThatCannotBeConfinedSaysSo) {
  const UnconfinableCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  if (c.needs_address_limit) {
    GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  }
#endif
  BitmapPtr image = MakeRandomBitmap(40, 30, 24, 5);
  ASSERT_TRUE(SaveImage(image.get(), FIF_PNG, dir_ / "in.png"));
  const auto refuse = c.refuse;
  const RunResult result = WaitForTool(
      StartTool(dir_, {"in.png", "30"}, RLIM_INFINITY, 0, [refuse] {
        if (!refuse()) _exit(126);
      }));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Framed("(null)", c.message) + NotFound("in.png"));
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(fs::exists(Output()));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CliUnconfinableTest,
    ::testing::Values(
        UnconfinableCase{"seccomp", RefuseSeccomp,
                         "The reader could not be confined: seccomp is "
                         "unavailable (Invalid argument).",
                         false},
        UnconfinableCase{"address_space_limit", RefuseLimitOnAnother,
                         "The reader could not be confined: its resource "
                         "limits could not be set (Operation not permitted).",
                         true}),
    [](const auto& info) { return std::string(info.param.name); });

// The tool reaps its reader before it exits: none is left for whoever takes
// the tool's orphans (here a subreaper of the test's own), and the reader's
// processor time and memory count in the tool's (wait4, /usr/bin/time).
TEST_F(CliTest, LeavesNoReaderBehind) {
  BitmapPtr image = MakeRandomBitmap(64, 48, 24, 5);
  ASSERT_TRUE(SaveImage(image.get(), FIF_PNG, dir_ / "in.png"));
  std::fflush(nullptr);
  const pid_t keeper = fork();
  ASSERT_GE(keeper, 0);
  if (keeper == 0) {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(2);
    const RunResult result = WaitForTool(StartTool(dir_, {"in.png", "30"}));
    if (result.status != 0 || !result.out.empty() ||
        !fs::exists(dir_ / "filtered.tif")) {
      _exit(3);
    }
    // An orphaned reader would be this process's child now, and be waited
    // for here until it exits.
    int status = 0;
    const pid_t left = waitpid(-1, &status, 0);
    _exit(left == -1 && errno == ECHILD ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(keeper, &status, 0), keeper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: a reader outlived the tool; 3: the run failed";
}

}  // namespace

// ---------------------------------------------------------------------------
// Bounds from what the tool reads itself of a header: small hand-made files
// whose headers claim more than their coding can give, refused before the
// decode with the bound's message, and nothing written.

namespace {

std::string BigEndian(uint32_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) {
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return out;
}

std::string LittleEndian(uint32_t value, int bytes) {
  std::string out;
  PutLittleEndian(out, value, bytes);
  return out;
}

// A grey PNG of 8 bits that claims 12000 x 12000 (144 MB) in 20 KB.
std::string GreyPngBomb() {
  std::string header = BigEndian(12000, 4) + BigEndian(12000, 4);
  header += std::string("\x08\x00\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", header) +
         PngChunk("IDAT", std::string(20000, '\0')) + PngChunk("IEND", "");
}

// A raw RGB PSD that claims 10000 x 3000 (90 MB) in 20 KB.
std::string RawPsdBomb() {
  return "8BPS" + BigEndian(1, 2) + std::string(6, '\0') + BigEndian(3, 2) +
         BigEndian(3000, 4) + BigEndian(10000, 4) + BigEndian(8, 2) +
         BigEndian(3, 2) + BigEndian(0, 4) + BigEndian(0, 4) + BigEndian(0, 4) +
         BigEndian(0, 2) + std::string(20000, '\0');
}

// A GIF whose first image claims 4000 x 40000 (160 MB) in 20 KB.
std::string WideGifBomb() {
  return "GIF89a" + LittleEndian(4000, 2) + LittleEndian(40000, 2) +
         std::string(3, '\0') + "\x2c" + LittleEndian(0, 4) +
         LittleEndian(4000, 2) + LittleEndian(40000, 2) +
         std::string("\x00\x08", 2) + std::string(20000, '\x01');
}

// A JPEG frame of 60000 x 60000 in about 1 KB, after `before` (bytes that
// libjpeg skips on its way to the frame), and the start of its scan.
std::string JpegFrameBomb(const std::string& before) {
  std::string frame = std::string("\xff\xc0\x00\x11\x08", 5) +
                      BigEndian(60000, 2) + BigEndian(60000, 2) + "\x03";
  for (int i = 1; i <= 3; ++i) {
    frame += static_cast<char>(i);
    frame += std::string("\x11\x00", 2);
  }
  // A scan of the three components, on libjpeg's default Huffman tables.
  const std::string scan(
      "\xff\xda\x00\x0c\x03\x01\x00\x02\x00\x03\x00"
      "\x00\x3f\x00",
      14);
  const std::string quantization = std::string("\xff\xdb\x00\x43\x00", 5) +
                                   std::string(64, '\x01');
  return std::string("\xff\xd8", 2) + quantization + before + frame + scan +
         std::string(1000, '\0');
}

std::string CommentSegments(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string("\xff\xfe\x00\x02", 4);
  return out;
}

// An LZW TIFF of 20000 x 16000 (320 MB) whose 16000 strips all point at
// one blob of 200 bytes.
std::string SharedStripTiffBomb() {
  const uint32_t strips = 16000;
  const uint32_t entries = 9;
  const uint32_t offsets_at = 8 + 2 + 12 * entries + 4;
  const uint32_t counts_at = offsets_at + 4 * strips;
  const uint32_t blob_at = counts_at + 4 * strips;
  auto entry = [](uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
    return LittleEndian(tag, 2) + LittleEndian(type, 2) +
           LittleEndian(count, 4) + LittleEndian(value, 4);
  };
  std::string out = std::string("II*\0", 4) + LittleEndian(8, 4) +
                    LittleEndian(entries, 2) + entry(256, 4, 1, 20000) +
                    entry(257, 4, 1, strips) + entry(258, 3, 1, 8) +
                    entry(259, 3, 1, 5) + entry(262, 3, 1, 1) +
                    entry(273, 4, strips, offsets_at) + entry(277, 3, 1, 1) +
                    entry(278, 4, 1, 1) + entry(279, 4, strips, counts_at) +
                    LittleEndian(0, 4);
  for (uint32_t i = 0; i < strips; ++i) out += LittleEndian(blob_at, 4);
  for (uint32_t i = 0; i < strips; ++i) out += LittleEndian(200, 4);
  // LZW's clear code, then codes of zeros.
  out += std::string("\x80", 1) + std::string(199, '\0');
  return out;
}

struct HeaderBombCase {
  const char* name;
  const char* file;
  std::string bytes;
  const char* format;  // in the message's frame
};

void PrintTo(const HeaderBombCase& c, std::ostream* out) { *out << c.name; }

class CliHeaderBoundTest
    : public CliTest,
      public ::testing::WithParamInterface<HeaderBombCase> {};

TEST_P(CliHeaderBoundTest, RefusesWhatTheCodingCannotHold) {
  const HeaderBombCase& c = GetParam();
  WriteFile(dir_ / c.file, c.bytes);
  const RunResult result = Run({c.file, "30"});
  const std::string frame = std::string("\n*** ") + c.format + " Format\n";
  EXPECT_EQ(result.out.rfind(frame + "The image claims ", 0), 0u) << result.out;
  EXPECT_NE(result.out.find(" file can hold at most "), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find(NotFound(c.file)), std::string::npos);
  EXPECT_FALSE(fs::exists(Output()));
}

INSTANTIATE_TEST_SUITE_P(
    Bombs, CliHeaderBoundTest,
    ::testing::Values(
        HeaderBombCase{"png_grey_of_8_bits", "grey.png", GreyPngBomb(), "PNG"},
        HeaderBombCase{"psd_raw", "raw.psd", RawPsdBomb(), "PSD"},
        HeaderBombCase{"gif_wide", "wide.gif", WideGifBomb(), "GIF"},
        HeaderBombCase{"jpeg_stray_byte_before_frame", "stray.jpg",
                       JpegFrameBomb(std::string(1, '\0')), "JPEG"},
        HeaderBombCase{"jpeg_300_comments", "comments.jpg",
                       JpegFrameBomb(CommentSegments(300)), "JPEG"},
        HeaderBombCase{"tiff_shared_strips", "shared.tif",
                       SharedStripTiffBomb(), "TIFF"}),
    [](const ::testing::TestParamInfo<HeaderBombCase>& info) {
      return std::string(info.param.name);
    });

// An input that cannot seek, a FIFO here (as `cat x.png | spinpix
// /dev/stdin 30` gives a pipe), is read whole and turned as the file is.
TEST_F(CliTest, TurnsAPngReadFromAFifo) {
  BitmapPtr image = MakeRandomBitmap(70, 50, 24, 3);
  ASSERT_TRUE(SaveImage(image.get(), FIF_PNG, dir_ / "image.png"));
  const std::string bytes = ReadFile(dir_ / "image.png");
  const fs::path fifo = dir_ / "pipe.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&fifo, &bytes] {
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!write(fd, bytes.data(), bytes.size());
    close(fd);
  });
  const RunResult result = Run({"pipe.png", "30"});
  writer.join();
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 0);
  ExpectOutputIsRotationOf("image.png", 30);
}

}  // namespace
