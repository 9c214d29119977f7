// SPDX-License-Identifier: MIT
#include "image_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "confined_read.h"
#include "test_support.h"

namespace {

// ---------------------------------------------------------------------------
// Library message framing

struct FramingCase {
  const char* name;
  FREE_IMAGE_FORMAT format;
  const char* message;
  const char* expected;
};

void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }

class ReportLibraryMessageTest : public ::testing::TestWithParam<FramingCase> {
};

TEST_P(ReportLibraryMessageTest, FramesMessage) {
  const FramingCase& c = GetParam();
  // The first argument picks the descriptor to capture: 1 here, and 2 for the libtiff handlers
  // below.
  const std::string output = CaptureOutput(
      1, [&] { ReportLibraryMessage(c.format, c.message); });
  EXPECT_EQ(output, c.expected);
}

// The percent case shows that a message must be written as data and never used as a format: %s and
// %n would make printf fetch arguments that nobody passed. An unknown format has no name, and the
// frame then carries the literal text (null). An empty message still gets its own line, which
// leaves " ***" standing alone.
INSTANTIATE_TEST_SUITE_P(
    Messages, ReportLibraryMessageTest,
    ::testing::Values(
        FramingCase{"png", FIF_PNG, "Text", "\n*** PNG Format\nText ***\n"},
        FramingCase{"tiff", FIF_TIFF, "Error while opening TIFF",
                    "\n*** TIFF Format\nError while opening TIFF ***\n"},
        FramingCase{"percent_signs_as_they_stand", FIF_BMP, "100% %s %n %d %%",
                    "\n*** BMP Format\n100% %s %n %d %% ***\n"},
        FramingCase{"unknown_format", FIF_UNKNOWN, "no format",
                    "\n*** (null) Format\nno format ***\n"},
        FramingCase{"empty_message", FIF_JPEG, "", "\n*** JPEG Format\n ***\n"},
        FramingCase{"multi_line_message", FIF_GIF, "one\ntwo",
                    "\n*** GIF Format\none\ntwo ***\n"}),
    [](const ::testing::TestParamInfo<FramingCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// libtiff handlers

void CallTiffError(const char* module, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ReportTiffError(module, format, args);
  va_end(args);
}

void CallTiffWarning(const char* module, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ReportTiffWarning(module, format, args);
  va_end(args);
}

// The probe is recognised by module and wording, whatever the tag number, and is dropped from
// errors and warnings alike. The next test sends the same words from another module and expects
// them printed.
TEST(TiffHandlerTest, DropsUnknownTagProbes) {
  EXPECT_EQ(CaptureOutput(
                2,
                [] {
                  CallTiffError("TIFFFieldWithTag",
                                "Internal error, unknown tag 0x%x", 0x829au);
                  CallTiffWarning("TIFFFieldWithTag",
                                  "Internal error, unknown tag 0x%x", 0xa420u);
                }),
            "");
}

// One message through one handler, as libtiff would call it with one
// unsigned argument, and what must reach standard error.
struct TiffMessageCase {
  const char* name;
  bool warning;  // through ReportTiffWarning, else ReportTiffError
  const char* module;
  const char* format;
  unsigned argument;
  const char* expected;
};

void PrintTo(const TiffMessageCase& c, std::ostream* out) { *out << c.name; }

class TiffProbeWordingTest : public ::testing::TestWithParam<TiffMessageCase> {
};

TEST_P(TiffProbeWordingTest, DropsOnlyTheProbe) {
  const TiffMessageCase& c = GetParam();
  EXPECT_EQ(CaptureOutput(2,
                          [&c] {
                            if (c.warning) {
                              CallTiffWarning(c.module, c.format, c.argument);
                            } else {
                              CallTiffError(c.module, c.format, c.argument);
                            }
                          }),
            c.expected);
}

// libtiff 4.5 reports the probe of an unknown tag as an error, "Internal
// error, unknown tag"; 4.7 as a warning, "Warning, unknown tag", which the
// warning handler prefixes with "Warning, " once more. Either wording is
// dropped in either handler; the same words from another module, and a
// file's own unknown tag, are not the probe.
INSTANTIATE_TEST_SUITE_P(
    Wordings, TiffProbeWordingTest,
    ::testing::Values(
        TiffMessageCase{"libtiff_4_5_error", false, "TIFFFieldWithTag",
                        "Internal error, unknown tag 0x%x", 0x829a, ""},
        TiffMessageCase{"libtiff_4_7_warning", true, "TIFFFieldWithTag",
                        "Warning, unknown tag 0x%x", 0x829a, ""},
        TiffMessageCase{"libtiff_4_7_wording_as_error", false,
                        "TIFFFieldWithTag", "Warning, unknown tag 0x%x", 0xa420,
                        ""},
        TiffMessageCase{"libtiff_4_7_wording_elsewhere", true,
                        "TIFFReadDirectory", "Warning, unknown tag 0x%x", 0x1,
                        "TIFFReadDirectory: Warning, Warning, unknown tag "
                        "0x1.\n"},
        TiffMessageCase{"other_warning_of_the_probing_module", true,
                        "TIFFFieldWithTag", "Unknown field with tag %u", 700,
                        "TIFFFieldWithTag: Warning, Unknown field with tag "
                        "700.\n"},
        TiffMessageCase{"file_private_tag", true, "TIFFReadDirectory",
                        "Unknown field with tag %u encountered", 50838,
                        "TIFFReadDirectory: Warning, Unknown field with tag "
                        "50838 encountered.\n"},
        TiffMessageCase{"no_module", true, nullptr, "Warning, unknown tag 0x%x",
                        0x829a, "Warning, Warning, unknown tag 0x829a.\n"}),
    [](const ::testing::TestParamInfo<TiffMessageCase>& info) {
      return std::string(info.param.name);
    });

TEST(TiffHandlerTest, WritesOtherErrorsAsLibtiffDoes) {
  EXPECT_EQ(CaptureOutput(2,
                          [] {
                            CallTiffError("TIFFAppendToStrip",
                                          "Write error at scanline %lu",
                                          5998ul);
                          }),
            "TIFFAppendToStrip: Write error at scanline 5998.\n");
  // Without a module the prefix goes together with its colon and space, so the line starts at the
  // message itself.
  EXPECT_EQ(
      CaptureOutput(2, [] { CallTiffError(nullptr, "No module %s", "x"); }),
      "No module x.\n");
  // Same words from another module are not the probe.
  EXPECT_EQ(CaptureOutput(2,
                          [] {
                            CallTiffError("TIFFReadDirectory",
                                          "Internal error, unknown tag 0x%x",
                                          0x1u);
                          }),
            "TIFFReadDirectory: Internal error, unknown tag 0x1.\n");
}

// A warning differs from an error by the word "Warning, " between the module prefix and the
// message. With a null module the line starts at that word.
TEST(TiffHandlerTest, WritesOtherWarningsAsLibtiffDoes) {
  EXPECT_EQ(CaptureOutput(2,
                          [] {
                            CallTiffWarning("TIFFReadDirectory",
                                            "Unknown field with tag %d", 700);
                          }),
            "TIFFReadDirectory: Warning, Unknown field with tag 700.\n");
  EXPECT_EQ(CaptureOutput(2, [] { CallTiffWarning(nullptr, "plain"); }),
            "Warning, plain.\n");
}

// ---------------------------------------------------------------------------
// Loading

class LoadImageFileTest : public TempDirectoryTest {
 protected:
  // Names are resolved inside the fixture's directory, so tests may reuse simple names such as
  // image.png.
  std::string Path(const std::string& name) const {
    return (dir_ / name).string();
  }
};

TEST_F(LoadImageFileTest, ContentDecidesBeforeExtension) {
  BitmapPtr image = MakeRandomBitmap(6, 4, 24, 1);
  // The two hints disagree on purpose: going by the extension would hand PNG bytes to the JPEG
  // reader.
  const std::string path = Path("really_a_png.jpg");
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, image.get(), path.c_str(), 0));
  BitmapPtr loaded;
  const std::string output = CaptureOutput(
      1, [&] { loaded.reset(LoadImageFile(path.c_str(), 0)); });
  ASSERT_TRUE(loaded);
  // Silence matters as well as the bitmap: a first try with the wrong reader that left a message
  // would fail here.
  EXPECT_EQ(output, "");
  EXPECT_EQ(ComparePixels(image.get(), loaded.get()), "");
}

TEST_F(LoadImageFileTest, PassesFlagsToReader) {
  BitmapPtr image = MakeRandomBitmap(6, 4, 24, 2);
  const std::string path = Path("image.png");
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, image.get(), path.c_str(), 0));
  BitmapPtr header(LoadImageFile(path.c_str(), FIF_LOAD_NOPIXELS));
  ASSERT_TRUE(header);
  // Missing pixels prove that the flag reached the reader, and the width below proves that the
  // header was still parsed.
  EXPECT_FALSE(FreeImage_HasPixels(header.get()));
  EXPECT_EQ(FreeImage_GetWidth(header.get()), 6u);
}

// The library quotes the path in its open-failure message, formatted into
// 512 bytes with the NUL: paths of 476 bytes and more no longer fit.
constexpr size_t kShortestLongPath =
    512 - sizeof("FreeImage_Load: failed to open file ") + 1;
static_assert(kShortestLongPath == 476);

// Paths beyond the bound are opened by the tool and read through a handle:
// the same bitmap, the same format order.
TEST_F(LoadImageFileTest, LongPathLoadsThroughHandle) {
  BitmapPtr image = MakeRandomBitmap(5, 3, 8, 3);
  // A PNG behind a .bmp name: content still decides first.
  const std::string path = MakePathOfLength(dir_.string(), kShortestLongPath,
                                            ".bmp");
  // One byte less would still fit the library's message and miss the case under test, so the
  // helper's length is checked first.
  ASSERT_EQ(path.size(), kShortestLongPath);
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, image.get(), path.c_str(), 0));
  BitmapPtr loaded;
  const std::string output = CaptureOutput(
      1, [&] { loaded.reset(LoadImageFile(path.c_str(), 0)); });
  ASSERT_TRUE(loaded);
  EXPECT_EQ(output, "");
  EXPECT_EQ(ComparePixels(image.get(), loaded.get()), "");
}

// Long paths to files that nothing identifies by content: the extension
// names the format, the reader refuses, and the not-found line follows; an
// extension the library does not know gives no line at all.
TEST_F(LoadImageFileTest, LongPathFallsBackOnExtension) {
  struct Case {
    size_t length;
    const char* suffix;
    std::string content;
    // Whether the not-found line is expected. The load itself fails in every case.
    bool reported;
  };
  // The contents range from nothing, through the first byte of a PNG signature, to plain text.
  // 4095 is the longest path Linux opens, as its limit of 4096 counts the NUL.
  const Case cases[] = {
      {kShortestLongPath, ".bmp", "", true},
      {kShortestLongPath, ".png", "\x89", true},
      {kShortestLongPath, ".gif", "not an image", true},
      {4095, ".bmp", "", true},
      {kShortestLongPath, ".xyz", "", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a numbered directory of its own, since several share a length and must not
    // meet each other's files.
    const std::filesystem::path base = dir_ / std::to_string(n++);
    std::filesystem::create_directory(base);
    const std::string path = MakePathOfLength(base.string(), c.length,
                                              c.suffix);
    // The base directory's length varies with the case number and the temporary directory, so the
    // helper has to make up the difference exactly.
    ASSERT_EQ(path.size(), c.length);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(c.content.data(), 1, c.content.size(), file);
    // Closing flushes the content, so it must happen before the load looks at the file.
    std::fclose(file);
    BitmapPtr loaded;
    const std::string output = CaptureOutput(
        1, [&] { loaded.reset(LoadImageFile(path.c_str(), 0)); });
    EXPECT_FALSE(loaded) << c.suffix;
    // The line must quote the path in full, even at 4095 bytes, so a shortened message fails too.
    EXPECT_EQ(output, c.reported ? "File \"" + path + "\" not found.\n" : "")
        << c.length << " bytes, " << c.suffix;
  }
}

// ---------------------------------------------------------------------------
// Checking a written file

struct CheckCase {
  const char* name;
  // Writes what is found at the checked path, for a 24-bit 12 x 9 bitmap.
  std::function<void(const std::filesystem::path& path, FIBITMAP* saved)> make;
  bool whole;
  // Tells whether the path itself still exists after a failed check. It is not looked at when
  // whole is true.
  bool left_in_place;  // when not whole
};

void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class CheckWrittenImageTest : public LoadImageFileTest,
                              public ::testing::WithParamInterface<CheckCase> {
 protected:
  void SetUp() override {
    // The base class goes first, since it sets up the directory that the cases write into.
    LoadImageFileTest::SetUp();
    // Keep libtiff's probing noise out of the test log.
    TIFFSetErrorHandler(ReportTiffError);
    TIFFSetWarningHandler(ReportTiffWarning);
  }
};

TEST_P(CheckWrittenImageTest, AcceptsOnlyMatchingTiffHeader) {
  const CheckCase& c = GetParam();
  BitmapPtr saved = MakeRandomBitmap(12, 9, 24, 5);
  const std::filesystem::path path = dir_ / "out.tif";
  c.make(path, saved.get());
  bool whole = false;
  alarm(10);  // a check that blocks ends the test run
  const std::string output = CaptureOutput(
      1, [&] { whole = CheckWrittenImage(path.c_str(), saved.get()); });
  // Cancels the pending signal, which by default would kill the process during some later, slower
  // test.
  alarm(0);
  EXPECT_EQ(whole, c.whole);
  if (c.whole) {
    EXPECT_EQ(output, "");
    // symlink_status looks at the path itself, where a plain exists would follow a link and report
    // on its target.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  } else {
    EXPECT_EQ(output, "File \"" + path.string() + "\" could not be written.\n");
    // A rejected regular file is expected to be gone, while a link or a directory must remain. The
    // missing case also counts as not left in place.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(path)),
              c.left_in_place);
  }
}

// ASSERT_TRUE returns from the function it stands in, so a failed save ends this helper and not
// the test that called it.
void SaveAs(FREE_IMAGE_FORMAT format, FIBITMAP* bitmap,
            const std::filesystem::path& path) {
  ASSERT_TRUE(FreeImage_Save(format, bitmap, path.c_str(), 0));
}

INSTANTIATE_TEST_SUITE_P(
    Files, CheckWrittenImageTest,
    ::testing::Values(
        CheckCase{"matching_tiff",
                  [](const std::filesystem::path& path, FIBITMAP* saved) {
                    SaveAs(FIF_TIFF, saved, path);
                  },
                  true, false},
        // Only the header is read: damaged pixels go unnoticed.
        CheckCase{"matching_header_over_damaged_pixels",
                  [](const std::filesystem::path& path, FIBITMAP* saved) {
                    // Without compression the pixels lie in the file as plain bytes, so they can
                    // be overwritten without changing any size the header records.
                    ASSERT_TRUE(FreeImage_Save(FIF_TIFF, saved, path.c_str(),
                                               TIFF_NONE));
                    // r+b changes bytes in place; wb would empty the file and take the header with
                    // it.
                    std::FILE* file = std::fopen(path.c_str(), "r+b");
                    ASSERT_NE(file, nullptr);
                    std::fseek(file, 8, SEEK_SET);  // the first pixel
                    // 12 * 9 * 3 = 324 bytes is exactly the pixel data, so the overwrite stops
                    // before the directory that follows it.
                    const std::string zeros(size_t{12} * 9 * 3, '\0');
                    std::fwrite(zeros.data(), 1, zeros.size(), file);
                    std::fclose(file);
                  },
                  true, false},
        CheckCase{"other_width",
                  [](const std::filesystem::path& path, FIBITMAP*) {
                    // 13 against 12, with height and depth equal, so nothing but the width can
                    // cause the rejection. The next two cases change one property each in the same
                    // way.
                    BitmapPtr other = MakeRandomBitmap(13, 9, 24, 5);
                    SaveAs(FIF_TIFF, other.get(), path);
                  },
                  false, false},
        CheckCase{"other_height",
                  [](const std::filesystem::path& path, FIBITMAP*) {
                    BitmapPtr other = MakeRandomBitmap(12, 8, 24, 5);
                    SaveAs(FIF_TIFF, other.get(), path);
                  },
                  false, false},
        CheckCase{"other_depth",
                  [](const std::filesystem::path& path, FIBITMAP*) {
                    // The size matches, so the difference between 8 and 24 bits alone has to be
                    // noticed.
                    BitmapPtr other = MakeRandomBitmap(12, 9, 8, 5);
                    SaveAs(FIF_TIFF, other.get(), path);
                  },
                  false, false},
        // Right size and depth, but not TIFF.
        CheckCase{"png_content",
                  [](const std::filesystem::path& path, FIBITMAP* saved) {
                    // The same bitmap is saved, so the content's format is all that differs from
                    // the matching case.
                    SaveAs(FIF_PNG, saved, path);
                  },
                  false, false},
        CheckCase{"missing", [](const std::filesystem::path&, FIBITMAP*) {},
                  false, false},
        // Judged through the link, but the link is what stays.
        CheckCase{"link_to_zeros",
                  [](const std::filesystem::path& path, FIBITMAP*) {
                    // The device yields zeros without end, so a check that read to the end of the
                    // file would never return. Zeros are no TIFF signature either.
                    std::filesystem::create_symlink("/dev/zero", path);
                  },
                  false, true},
        CheckCase{"link_to_other_tiff",
                  [](const std::filesystem::path& path, FIBITMAP*) {
                    // The target is a valid TIFF, but 4 x 4 instead of 12 x 9, so the link has to
                    // be followed to find the mismatch.
                    BitmapPtr other = MakeRandomBitmap(4, 4, 24, 5);
                    const std::filesystem::path target = path.parent_path() /
                                                         "target.tif";
                    SaveAs(FIF_TIFF, other.get(), target);
                    std::filesystem::create_symlink(target, path);
                  },
                  false, true},
        // Reading back would wait for a writer, or take a reader's data.
        CheckCase{"fifo",
                  [](const std::filesystem::path& path, FIBITMAP*) {
                    // Opening a FIFO for reading normally blocks until a writer appears, and the
                    // test has none. The path must therefore be accepted unread, or the alarm ends
                    // the run.
                    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
                  },
                  true, true},
        CheckCase{"directory",
                  [](const std::filesystem::path& path, FIBITMAP*) {
                    // A directory can never be the written image, so it is reported as a failure,
                    // yet it must not be removed.
                    std::filesystem::create_directory(path);
                  },
                  false, true}),
    [](const ::testing::TestParamInfo<CheckCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
