// SPDX-License-Identifier: MIT
// The black-box fuzzer's judgement of a run: which standard outputs are of
// the tool's and the library's forms, and which states of filtered.tif go
// with each closing line.

#include "blackbox_check.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Drives two checks from tables: CheckToolOutput on what a run printed, and CheckOutputFile on the
// state its output file was left in. Both return a description of the problem, empty when the run
// is acceptable, so each test compares emptiness with the row's accepted flag. The closing line
// that the first check reports is the same ToolLine that the second takes as input, but the tables
// exercise the two separately. These names are the formats a framed message may carry, and kFramed
// relies on ICO being among them.
const std::vector<std::string> kNames = {"PNG", "ICO", "TIFF", "PICT"};

struct OutputCase {
  const char* name;
  std::string out;
  // When false, line and messages are not compared, so rejected rows hold kNone and 0 only as
  // fillers.
  bool accepted;
  ToolLine line;
  // Number of framed library messages, not counting the tool's own line: FramedThenNotFound
  // expects 1 and TwoFramedAlone 2.
  int messages;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class ToolOutputTest : public ::testing::TestWithParam<OutputCase> {};

TEST_P(ToolOutputTest, AcceptsOnlyKnownForms) {
  const OutputCase& c = GetParam();
  ToolLine line = ToolLine::kNone;
  // No row expects -1, so an accepted output whose count was never set fails the comparison below.
  int messages = -1;
  // The path holds a space, so the not-found rows also cover a quoted path that is not a single
  // word.
  const std::string problem = CheckToolOutput(c.out, "in put.png", kNames, line,
                                              messages);
  // The streamed text tells why an output was refused; it is empty when one was wrongly accepted.
  EXPECT_EQ(problem.empty(), c.accepted) << problem;
  if (c.accepted) {
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(messages, c.messages);
  }
}

// The leading newline belongs to the frame, so two frames joined together leave an empty line
// between them.
const std::string kFramed = "\n*** ICO Format\nInvalid icon ***\n";

// "(null)" is accepted though it is missing from kNames, while BOGUS is refused. Row names become
// test name suffixes, so they must stay unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Forms, ToolOutputTest,
    ::testing::Values(
        OutputCase{"Silence", "", true, ToolLine::kNone, 0},
        OutputCase{"NotFound", "File \"in put.png\" not found.\n", true,
                   ToolLine::kNotFound, 0},
        OutputCase{"FramedThenNotFound",
                   kFramed + "File \"in put.png\" not found.\n", true,
                   ToolLine::kNotFound, 1},
        OutputCase{"TwoFramedAlone", kFramed + kFramed, true, ToolLine::kNone,
                   2},
        OutputCase{"MultiLineMessageWithPercent",
                   "\n*** TIFF Format\n100% of\nit ***\n", true,
                   ToolLine::kNone, 1},
        OutputCase{"NullFormatName", "\n*** (null) Format\nx ***\n", true,
                   ToolLine::kNone, 1},
        OutputCase{"Unsupported", "Unsupported color mode.\n", true,
                   ToolLine::kUnsupported, 0},
        OutputCase{"NotWrittenAfterMessage",
                   "\n*** TIFF Format\nbad ***\n"
                   "File \"filtered.tif\" could not be written.\n",
                   true, ToolLine::kNotWritten, 1},
        OutputCase{"NotFoundForAnotherPath", "File \"other.png\" not found.\n",
                   false, ToolLine::kNone, 0},
        OutputCase{"UnknownFormatName", "\n*** BOGUS Format\nx ***\n", false,
                   ToolLine::kNone, 0},
        OutputCase{"FrameNotClosed", "\n*** PNG Format\ncut short", false,
                   ToolLine::kNone, 0},
        OutputCase{"NoFormatLine", "\n*** PNG\n", false, ToolLine::kNone, 0},
        OutputCase{"MessageAfterToolLine",
                   "Unsupported color mode.\n" + kFramed, false,
                   ToolLine::kNone, 0},
        OutputCase{"TwoToolLines",
                   "Unsupported color mode.\nUnsupported color mode.\n", false,
                   ToolLine::kNone, 0},
        OutputCase{"LineWithoutNewline", "Unsupported color mode.", false,
                   ToolLine::kNone, 0},
        OutputCase{"StrayLibraryText", "Warning: corrupt data\n", false,
                   ToolLine::kNone, 0},
        OutputCase{"Usage",
                   "Usage : spinpix <input_file> <angle (double degrees)>\n",
                   false, ToolLine::kNone, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct FileCase {
  const char* name;
  ToolLine line;
  OutputFile file;
  // Matters in the rows where the file is kWritten; the rows with an absent or unchanged file pass
  // false.
  bool written_is_tiff;
  bool accepted;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class OutputFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(OutputFileTest, MatchesTheClosingLine) {
  const FileCase& c = GetParam();
  const std::string problem = CheckOutputFile(c.line, c.file,
                                              c.written_is_tiff);
  EXPECT_EQ(problem.empty(), c.accepted) << problem;
}

// With no closing line, an unchanged file passes as a silent failure, and a written one passes
// only if it is TIFF. After kNotWritten, a file left behind is refused.
INSTANTIATE_TEST_SUITE_P(
    States, OutputFileTest,
    ::testing::Values(FileCase{"NotFoundNothing", ToolLine::kNotFound,
                               OutputFile::kAbsent, false, true},
                      FileCase{"NotFoundOlderKept", ToolLine::kNotFound,
                               OutputFile::kUnchanged, false, true},
                      FileCase{"NotFoundButWritten", ToolLine::kNotFound,
                               OutputFile::kWritten, true, false},
                      FileCase{"UnsupportedOlderKept", ToolLine::kUnsupported,
                               OutputFile::kUnchanged, false, true},
                      FileCase{"UnsupportedButWritten", ToolLine::kUnsupported,
                               OutputFile::kWritten, true, false},
                      FileCase{"NotWrittenRemoved", ToolLine::kNotWritten,
                               OutputFile::kAbsent, false, true},
                      FileCase{"NotWrittenLeftBehind", ToolLine::kNotWritten,
                               OutputFile::kWritten, false, false},
                      FileCase{"SilentFailure", ToolLine::kNone,
                               OutputFile::kUnchanged, false, true},
                      FileCase{"WrittenTiff", ToolLine::kNone,
                               OutputFile::kWritten, true, true},
                      FileCase{"WrittenNotTiff", ToolLine::kNone,
                               OutputFile::kWritten, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
