// SPDX-License-Identifier: MIT
// spinpix-batch's pieces that need no process: result names, the command
// line, NUL-separated names, the progress and summary lines, and the jobs
// handed to GNU parallel.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "batch_options.h"
#include "batch_progress.h"
#include "remote_batch.h"
#include "result_naming.h"

namespace {

using namespace std::string_literals;

// Compares the results of pure functions with expected strings and fields, and drives two
// system-facing helpers through a real pipe and the process's own affinity mask. Two tables feed
// parameterised tests, where a row carries the arguments and the exact result wanted. The option
// tests go through one helper that builds a C-style argument vector. For both the pattern check
// and the option parser, an empty returned string means accepted and a non-empty one means
// refused.
struct NamingCase {
  const char* name;
  std::string pattern;
  std::string input;
  std::string result;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NamingCase; without it a failing row would be shown as raw bytes.
void PrintTo(const NamingCase& c, std::ostream* out) { *out << c.name; }

class ResultPathTest : public ::testing::TestWithParam<NamingCase> {};

TEST_P(ResultPathTest, FollowsThePattern) {
  const NamingCase& c = GetParam();
  EXPECT_EQ(CheckResultPattern(c.pattern), "");
  EXPECT_EQ(ResultPath(c.pattern, c.input), c.result);
}

// A pattern without a slash puts the result in the input's directory, while one with a slash
// replaces that directory: "out/%s.tif" turns "in/deep/a.png" into "out/a.tif". Only the last dot
// of the final name starts an extension, and not when it is the name's first character. An angle
// containing a percent sign must come out literally, so "3%s" gives "a-3%s.tif".
INSTANTIATE_TEST_SUITE_P(
    Patterns, ResultPathTest,
    ::testing::Values(
        NamingCase{"default_beside_input", DefaultResultPattern("30"), "a.png",
                   "a-30.tif"},
        NamingCase{"default_in_input_directory", DefaultResultPattern("30"),
                   "dir/sub/a.png", "dir/sub/a-30.tif"},
        NamingCase{"default_absolute", DefaultResultPattern("-12.5"),
                   "/x/y.jpeg", "/x/y--12.5.tif"},
        NamingCase{"angle_with_percent", DefaultResultPattern("3%s"), "a.png",
                   "a-3%s.tif"},
        NamingCase{"last_extension_only", "%s.tif", "a.b.c.png", "a.b.c.tif"},
        NamingCase{"no_extension", "%s.tif", "dir/plain", "dir/plain.tif"},
        NamingCase{"leading_dot_kept", "%s.tif", "d/.hidden", "d/.hidden.tif"},
        NamingCase{"dot_in_directory_only", "%s.tif", "v1.0/img",
                   "v1.0/img.tif"},
        NamingCase{"percent_escaped", "%%%s%%.tif", "a.png", "%a%.tif"},
        NamingCase{"directory_pattern_from_working_directory", "out/%s.tif",
                   "in/deep/a.png", "out/a.tif"},
        NamingCase{"absolute_pattern", "/tmp/r/%s-%s.tif", "in/a.png",
                   "/tmp/r/a-a.tif"},
        NamingCase{"leading_dash", "%s-30.tif", "-x.png", "-x-30.tif"},
        NamingCase{"newline_and_high_bytes", "%s.tif", "d/a\nb\xff.png",
                   "d/a\nb\xff.tif"}));

TEST(ResultPatternTest, RefusesUnknownConversionsAndDirectories) {
  // A percent sign must be followed by a known conversion even after a valid one, hence "%s%x";
  // "out/" leaves no file name.
  for (const char* pattern : {"%d.tif", "%", "a%", "%s%x", "out/"}) {
    EXPECT_NE(CheckResultPattern(pattern), "") << pattern;
  }
}

// Runs ParseBatchOptions on `words` (the program name first).
std::string Parse(std::vector<std::string> words, BatchOptions& options) {
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // The pointers refer to the strings in `words`, taken by value so that the parser gets writable
  // characters that live until it returns.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return ParseBatchOptions(static_cast<int>(words.size()), argv.data(),
                           options);
}

TEST(BatchOptionsTest, ReadsEveryOption) {
  BatchOptions options;
  // "-fq" bundles two flags, and "-b.png" is a name because option reading stops at the angle, the
  // first word that is not an option.
  ASSERT_EQ(Parse({"b", "-j", "3", "-o", "o/%s.tif", "-fq", "-S", ":", "30",
                   "a.png", "-b.png"},
                  options),
            "");
  EXPECT_EQ(options.jobs, 3u);
  EXPECT_EQ(options.pattern, "o/%s.tif");
  EXPECT_TRUE(options.force);
  EXPECT_TRUE(options.quiet);
  EXPECT_FALSE(options.nul_names);
  EXPECT_EQ(options.logins, ":");
  EXPECT_EQ(options.angle, "30");
  EXPECT_EQ(options.names, (std::vector<std::string>{"a.png", "-b.png"}));
}

TEST(BatchOptionsTest, NegativeAngleAfterDoubleDash) {
  BatchOptions options;
  // Only the first "--" ends the options; the second one and "-f" come after the angle and are
  // plain names, so force stays off.
  ASSERT_EQ(Parse({"b", "-j4", "--", "-30", "--", "-f"}, options), "");
  EXPECT_EQ(options.jobs, 4u);
  EXPECT_FALSE(options.force);
  EXPECT_EQ(options.angle, "-30");
  EXPECT_EQ(options.names, (std::vector<std::string>{"--", "-f"}));
}

TEST(BatchOptionsTest, RefusesWhatMakesNoRun) {
  const std::vector<std::vector<std::string>> wrong = {
      {"b"},
      {"b", "30"},
      {"b", "-0", "30", "a.png"},
      {"b", "-j", "0", "30", "a.png"},
      {"b", "-j", "x", "30", "a.png"},
      {"b", "-j", "-3", "30", "a.png"},
      {"b", "-j"},
      {"b", "-o", "%d.tif", "30", "a.png"},
      {"b", "-o", "", "30", "a.png"},
      {"b", "-x", "30", "a.png"},
      {"b", "-30", "a.png"},
      {"b", "-L", "n", "30", "a.png", "b.png"},
  };
  for (const auto& words : wrong) {
    // A fresh object per row keeps values parsed from one command line out of the next.
    BatchOptions options;
    std::string shown;
    for (const std::string& word : words) shown += word + " ";
    EXPECT_NE(Parse(words, options), "") << shown;
  }
  BatchOptions options;
  // Names on the command line were refused together with -0 above; the angle alone is accepted.
  EXPECT_EQ(Parse({"b", "-0", "30"}, options), "");
  EXPECT_TRUE(options.nul_names);
}

TEST(BatchOptionsTest, ReadsNulSeparatedNames) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The `s` suffix keeps the embedded NULs, where a plain literal would end after "a b". The last
  // name has no terminator and must still be returned.
  const std::string input = "a b\0-c\0\n\0\xff\xfe\0last"s;
  ASSERT_EQ(write(fds[1], input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  // The write end must be closed before reading, or the reader would wait for ever for the end of
  // the input.
  close(fds[1]);
  std::vector<std::string> names;
  ASSERT_TRUE(ReadNulSeparatedNames(fds[0], names));
  close(fds[0]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"a b", "-c", "\n", "\xff\xfe", "last"}));
}

TEST(BatchOptionsTest, AvailableProcessorsFollowsTheAffinity) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(AvailableProcessors(), static_cast<unsigned>(CPU_COUNT(&set)));
}

TEST(BatchProgressTest, LinesSayWhereTheRunIs) {
  // With nothing done there is no rate to divide by, so both rate and time left are dashes.
  EXPECT_EQ(ProgressLine(0, 10, 0, 0.0),
            "0 of 10 done, 0 failed, - images/s, - left");
  // 5 images in 2.0 s make 2.5 per second, so the remaining 5 need 2 s.
  EXPECT_EQ(ProgressLine(5, 10, 1, 2.0),
            "5 of 10 done, 1 failed, 2.5 images/s, 0:02 left");
  // 999 images left at 1.0 per second are 999 s, which is 16 minutes and 39 seconds.
  EXPECT_EQ(ProgressLine(1, 1000, 0, 1.0),
            "1 of 1000 done, 0 failed, 1.0 images/s, 16:39 left");
  EXPECT_EQ(SummaryLine(28, 30, 2), "turned 28 of 30; 2 failed");
}

struct RemoteCase {
  const char* name;
  std::string input;
  std::string result;
  // The table fills this by position, so reordering the fields of RemoteJob would shift the
  // expected values.
  RemoteJob job;
};

void PrintTo(const RemoteCase& c, std::ostream* out) { *out << c.name; }

class RemoteJobTest : public ::testing::TestWithParam<RemoteCase> {};

TEST_P(RemoteJobTest, SendsTheNameAloneAndBringsTheResultBack) {
  const RemoteCase& c = GetParam();
  const RemoteJob job = MakeRemoteJob(c.input, c.result);
  EXPECT_EQ(job.send, c.job.send);
  EXPECT_EQ(job.bring_back, c.job.bring_back);
  EXPECT_EQ(job.remote_input, c.job.remote_input);
  EXPECT_EQ(job.remote_pattern, c.job.remote_pattern);
  EXPECT_EQ(job.local_input, c.job.local_input);
  EXPECT_EQ(job.local_pattern, c.job.local_pattern);
}

// The "/./" marks where the path used on the remote side begins: "/in/./a.png" arrives as "a.png".
// Percent signs are doubled in the two patterns but not in the path to bring back, so "out/%a.tif"
// becomes the local pattern "out/%%a.tif".
INSTANTIATE_TEST_SUITE_P(
    Jobs, RemoteJobTest,
    ::testing::Values(RemoteCase{"here",
                                 "a.png",
                                 "a-30.tif",
                                 {"a.png", "a-30.tif", "a.png", "a-30.tif",
                                  "a.png", "a-30.tif"}},
                      RemoteCase{"in_a_directory",
                                 "d/a.png",
                                 "d/a-30.tif",
                                 {"d/./a.png", "d/./a-30.tif", "a.png",
                                  "a-30.tif", "d/a.png", "d/a-30.tif"}},
                      RemoteCase{"absolute_elsewhere",
                                 "/in/a.png",
                                 "out/%a.tif",
                                 {"/in/./a.png", "out/./%a.tif", "a.png",
                                  "%%a.tif", "/in/a.png", "out/%%a.tif"}}));

TEST(ShellQuotedTest, QuotesEveryByte) {
  EXPECT_EQ(ShellQuoted("30"), "'30'");
  // A single quote cannot stand inside single quotes in a shell, so the quoting closes, adds an
  // escaped quote and reopens.
  EXPECT_EQ(ShellQuoted("it's"), "'it'\\''s'");
  // An empty word needs its quotes, or the shell would drop the argument.
  EXPECT_EQ(ShellQuoted(""), "''");
}

}  // namespace
