// The built tool run end to end in a temporary working directory, on images
// made here through the library: exact standard output and error, exit
// status, and the written "filtered.tif" read back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "image_io.h"
#include "rotation.h"
#include "test_support.h"

#ifndef SPINPIX_EXE
#error "SPINPIX_EXE must name the built tool"
#endif

namespace {

namespace fs = std::filesystem;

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
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs the tool with `args` in `dir`, standard input closed.
RunResult RunTool(const fs::path& dir, const std::vector<std::string>& args) {
  const fs::path out_path = dir.parent_path() /
                            (dir.filename().string() + ".out");
  const fs::path err_path = dir.parent_path() /
                            (dir.filename().string() + ".err");
  std::vector<char*> argv;
  std::string program = SPINPIX_EXE;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    close(0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  RunResult result;
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status)
                                    : 128 + WTERMSIG(status);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return result;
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

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keep libtiff's probing noise out of the test log when reading back.
    TIFFSetErrorHandler(ReportTiffError);
    TIFFSetWarningHandler(ReportTiffWarning);
    char pattern[] = "/tmp/spinpix-cli-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  RunResult Run(const std::vector<std::string>& args) const {
    return RunTool(dir_, args);
  }

  fs::path Output() const { return dir_ / "filtered.tif"; }

  // The written output, provided its content is TIFF.
  BitmapPtr LoadOutput() const {
    const std::string path = Output().string();
    if (FreeImage_GetFileType(path.c_str(), 0) != FIF_TIFF) return nullptr;
    return BitmapPtr(FreeImage_Load(FIF_TIFF, path.c_str(), 0));
  }

  // Checks that the run wrote exactly what RotateNearest gives for the
  // image at `input` (relative to the working directory) and `degrees`:
  // size, depth, pixels and, for 8 bits, the palette.
  void ExpectOutputIsRotationOf(const std::string& input,
                                double degrees) const {
    BitmapPtr source;
    {
      ScopedWorkingDirectory in_dir(dir_);
      source.reset(LoadImageFile(input.c_str(), 0));
    }
    ASSERT_TRUE(source) << input;
    BitmapPtr expected(RotateNearest(source.get(), degrees));
    ASSERT_TRUE(expected);
    BitmapPtr written = LoadOutput();
    ASSERT_TRUE(written) << "no TIFF written";
    EXPECT_EQ(ComparePixels(expected.get(), written.get()), "");
    if (FreeImage_GetBPP(expected.get()) == 8) {
      EXPECT_EQ(ComparePaletteColours(expected.get(), written.get()), "");
    }
  }

  fs::path dir_;
};

// ---------------------------------------------------------------------------
// Runs that write nothing

using Setup = std::function<void(const fs::path& dir)>;

struct MessageCase {
  const char* name;
  Setup setup;
  std::vector<std::string> args;
  std::string expected_out;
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
  EXPECT_EQ(result.err, "");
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

// The first `length` bytes of a noisy 24-bit PNG, under `name`.
Setup MakeTruncatedPng(size_t length, const std::string& name) {
  return [=](const fs::path& dir) {
    BitmapPtr image = MakeRandomBitmap(64, 64, 24, 9);
    ASSERT_TRUE(SaveImage(image.get(), FIF_PNG, dir / "whole.png"));
    const std::string bytes = ReadFile(dir / "whole.png");
    ASSERT_GT(bytes.size(), length);
    WriteFile(dir / name, bytes.substr(0, length));
    fs::remove(dir / "whole.png");
  };
}

const std::string kOddName = "we%s\"ird%n 'q'.png";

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
        MessageCase{
            "empty_file_named_png",
            [](const fs::path& dir) { WriteFile(dir / "empty.png", ""); },
            {"empty.png", "30"},
            NotFound("empty.png")},
        MessageCase{"truncated_png",
                    MakeTruncatedPng(100, "cut.png"),
                    {"cut.png", "30"},
                    Framed("PNG", "Read error: invalid or corrupted PNG file") +
                        NotFound("cut.png")},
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
  double degrees;  // what the angle text means
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class CliWriteTest : public CliTest,
                     public ::testing::WithParamInterface<WriteCase> {};

TEST_P(CliWriteTest, WritesRotationSilently) {
  const WriteCase& c = GetParam();
  c.setup(dir_);
  const RunResult result = Run({c.input, c.angle});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  ExpectOutputIsRotationOf(c.input, c.degrees);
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
                  MakeImage(9, 9, 24, FIF_PNG, kOddName), kOddName, "45", 45}),
    [](const ::testing::TestParamInfo<WriteCase>& info) {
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

struct LongPathCase {
  size_t length;
  bool present;
};

void PrintTo(const LongPathCase& c, std::ostream* out) {
  *out << c.length << (c.present ? " bytes, present" : " bytes, missing");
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
    path = MakePathOfLength("sub", c.length, ".png");
    ASSERT_EQ(path.size(), c.length);
    if (c.present) {
      BitmapPtr image = MakeRandomBitmap(13, 8, 24, 4);
      ASSERT_TRUE(SaveImage(image.get(), FIF_PNG, path));
    }
  }
  const RunResult result = Run({path, "30"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  if (c.present) {
    EXPECT_EQ(result.out, "");
    ExpectOutputIsRotationOf(path, 30);
  } else if (c.length <= kLongestLibraryPath) {
    EXPECT_EQ(result.out,
              Framed("PNG", "FreeImage_Load: failed to open file " + path) +
                  NotFound(path));
  } else {
    EXPECT_EQ(result.out, NotFound(path));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, CliLongPathTest,
    ::testing::Values(LongPathCase{kLongestLibraryPath, false},
                      LongPathCase{kLongestLibraryPath + 1, false},
                      LongPathCase{kLongestLibraryPath, true},
                      LongPathCase{kLongestLibraryPath + 1, true},
                      LongPathCase{4095, false},  // PATH_MAX less the NUL
                      LongPathCase{4095, true}),
    [](const ::testing::TestParamInfo<LongPathCase>& info) {
      return std::to_string(info.param.length) +
             (info.param.present ? "_present" : "_missing");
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
  EXPECT_NE(result.err, "");
  EXPECT_EQ(result.err.find("unknown tag"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.back(), '\n');
}

}  // namespace
