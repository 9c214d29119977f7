// SPDX-License-Identifier: MIT
// spinpix-batch run end to end in a temporary directory, on images made
// here through the library: results byte for byte what spinpix writes,
// every message tagged with its file, exit status, no stray files, jobs at
// once, and progress only on a terminal.

#include <FreeImage.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "test_support.h"

#ifndef SPINPIX_EXE
#error "SPINPIX_EXE must name the built spinpix"
#endif
#ifndef SPINPIX_BATCH_EXE
#error "SPINPIX_BATCH_EXE must name the built spinpix-batch"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Each test starts a built program in a scratch directory with Start, collects its streams and
// status with Wait, and then judges the run by those and by the files left behind. Expected image
// bytes are not stored: Alone runs spinpix on the same input and its output is the reference. A
// child's captured streams go to files beside the scratch directory, not in it, so that Listing
// sees just inputs, results and strays. Every Start needs one Wait, which reaps the child and
// deletes those capture files.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the caller goes on to start a program on it. An existing file is truncated.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct BatchRun {
  // Kept raw beside `status` because 128 + signal is ambiguous: an exit with 130 and a death by
  // SIGINT (2) both give 130, and the signal test has to tell them apart.
  int wait_status = 0;
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// How a run's standard error is connected.
enum class ErrorTo { kFile, kTerminal, kClosedPipe };

// A program started in `dir` with `args`, `input` on its standard input,
// SIGINT, SIGTERM and SIGHUP at their default actions.
struct Started {
  pid_t pid = -1;
  fs::path out_path;
  fs::path err_path;
  int terminal = -1;  // the pty's master side with ErrorTo::kTerminal
};

// Returns as soon as the child is forked, without waiting for it. With ErrorTo::kTerminal the
// caller also holds the pty's master side, which Wait drains and closes.
Started Start(const std::string& program, const fs::path& dir,
              const std::vector<std::string>& args,
              const std::string& input = "",
              ErrorTo error_to = ErrorTo::kFile) {
  Started started;
  // For a `dir` of /tmp/x these are /tmp/x.out and /tmp/x.err. The child opens them after its
  // chdir, so `dir` must be absolute for both processes to mean the same files.
  started.out_path = dir.parent_path() / (dir.filename().string() + ".out");
  started.err_path = dir.parent_path() / (dir.filename().string() + ".err");
  const fs::path in_path = dir.parent_path() /
                           (dir.filename().string() + ".in");
  WriteFile(in_path, input);
  const int in = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  // The open descriptor keeps the data readable after the name is gone, so there is no input file
  // to clean up later. An empty `input` gives the child end of file at its first read.
  fs::remove(in_path);
  EXPECT_GE(in, 0);
  int slave = -1;
  if (error_to == ErrorTo::kClosedPipe) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    // With the reading end closed before the fork, no process can ever read this pipe, and the
    // child's very first write to standard error already meets a broken pipe.
    close(ends[0]);
    slave = ends[1];
  }
  if (error_to == ErrorTo::kTerminal) {
    EXPECT_EQ(openpty(&started.terminal, &slave, nullptr, nullptr, nullptr), 0);
  }
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // The pointers lead into the strings of `words`, which therefore must neither grow nor change
  // between here and the exec. The null pointer added after them ends the list, as execv requires.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  started.pid = fork();
  if (started.pid == 0) {
    // Setup failures end the child with 126 and a failed exec with 127, statuses that no test
    // expects. _exit keeps the child from running the test program's exit handlers.
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int out = open(started.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                         0644);
    const int err = slave >= 0 ? slave
                               : open(started.err_path.c_str(),
                                      O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Only the parent reads the master side. A copy left in the child would survive the exec and
    // keep the terminal from hanging up if the parent went away.
    if (started.terminal >= 0) close(started.terminal);
    // Ignored signals and the blocked mask both survive an exec. If the tests were themselves
    // started with SIGHUP ignored, as under nohup, the program would inherit that and the signal
    // tests would depend on how they were launched.
    sigset_t stopping;
    sigemptyset(&stopping);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      std::signal(signal_number, SIG_DFL);
      sigaddset(&stopping, signal_number);
    }
    sigprocmask(SIG_UNBLOCK, &stopping, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent's copy has to go: ReadTerminal stops only when the last slave descriptor is closed,
  // so keeping this one open would make it wait forever.
  if (slave >= 0) close(slave);
  close(in);
  return started;
}

// Everything the pty's master side gives until the other side is closed.
std::string ReadTerminal(int terminal) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EIO once the last slave descriptor is closed
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

BatchRun Wait(Started& started) {
  BatchRun run;
  // The terminal is drained before waitpid, because a child that fills the pty's buffer blocks in
  // its write and would never exit while the parent merely waited for it.
  if (started.terminal >= 0) {
    run.err = ReadTerminal(started.terminal);
    close(started.terminal);
  }
  waitpid(started.pid, &run.wait_status, 0);
  // A child killed by SIGTERM (15) gives 143, one that exits with 2 gives 2.
  run.status = WIFEXITED(run.wait_status) ? WEXITSTATUS(run.wait_status)
                                          : 128 + WTERMSIG(run.wait_status);
  run.out = ReadFile(started.out_path);
  // After ErrorTo::kClosedPipe there is no such file; ReadFile then returns an empty string, and
  // the removal below has nothing to do for it.
  if (started.terminal < 0) run.err = ReadFile(started.err_path);
  fs::remove(started.out_path);
  fs::remove(started.err_path);
  return run;
}

BatchRun RunBatch(const fs::path& dir, const std::vector<std::string>& args,
                  const std::string& input = "",
                  ErrorTo error_to = ErrorTo::kFile) {
  Started started = Start(SPINPIX_BATCH_EXE, dir, args, input, error_to);
  return Wait(started);
}

// The names in `dir`, without "." and "..".
std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Hidden names are included, so a leftover ".spinpix-" temporary file makes an exact
    // comparison of listings fail.
    names.insert(entry.path().filename().string());
  }
  return names;
}

// `text` with each line prefixed with `name` and ": ".
std::string Tagged(const std::string& name, const std::string& text) {
  std::string tagged;
  std::istringstream lines(text);
  std::string line;
  // With the name "in.png", "a\nb" becomes "in.png: a\nin.png: b\n": a last line without a newline
  // gains one, and empty text stays empty.
  while (std::getline(lines, line)) {
    tagged += name;
    tagged += ": ";
    tagged += line;
    tagged += '\n';
  }
  return tagged;
}

// The fixture of all the suites here. It makes inputs and supplies the reference run, so the batch
// is held to whatever spinpix does now and not to recorded files.
class BatchTest : public TempDirectoryTest {
 protected:
  // Saves a small image with pixels from `seed` at `name` in dir_ (a PNG
  // whatever the name).
  void MakeImage(const std::string& name, unsigned seed = 1,
                 unsigned bpp = 24) const {
    // The odd width gives rows with padding: 37 pixels at 24 bits are 111 bytes, which RowPitch
    // rounds to (888 + 31) / 32 * 4 = 112. At 8 bits they are 37 bytes in a pitch of 40.
    BitmapPtr bitmap = MakeRandomBitmap(37, 23, bpp, seed);
    ASSERT_TRUE(bitmap);
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, bitmap.get(),
                               (dir_ / name).string().c_str(), 0));
  }

  // What spinpix prints for `name` in dir_ at `angle`, and the bytes it
  // writes ("" when it writes nothing); it runs in dir_ and leaves nothing.
  std::pair<std::string, std::string> Alone(const std::string& name,
                                            const std::string& angle) const {
    Started started = Start(SPINPIX_EXE, dir_, {name, angle});
    const BatchRun run = Wait(started);
    // Holds for inputs that fail as well, since the failure cases come through here too. For them
    // the sign of failure is the absence of filtered.tif, not the status.
    EXPECT_EQ(run.status, 0);
    const fs::path written = dir_ / "filtered.tif";
    std::string bytes;
    if (fs::exists(written)) {
      bytes = ReadFile(written);
      // The output name is the same for every input, so it is removed at once: a file left here
      // could pass for the result of a later run and would show up in Listing.
      fs::remove(written);
    }
    return {run.out + run.err, bytes};
  }
};

// --- names of every kind, given as arguments and with -0

struct NameCase {
  const char* label;
  std::string name;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// NameCase. It prints the label because the name itself may hold a newline or bytes that are not
// UTF-8.
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.label; }

class BatchNameTest
    : public BatchTest,
      public ::testing::WithParamInterface<std::tuple<NameCase, bool>> {};

TEST_P(BatchNameTest, TurnsAsSpinpixDoes) {
  const NameCase& c = std::get<0>(GetParam());
  const bool from_stdin = std::get<1>(GetParam());
  MakeImage(c.name);
  // The NUL is appended as a char; the literal "\0" would append nothing, being an empty C string.
  // In the other form the name follows the angle, so "-f.png" and "--.png" have to be taken as
  // files there, not as options.
  const BatchRun run = from_stdin ? RunBatch(dir_, {"-0", "30"}, c.name + '\0')
                                  : RunBatch(dir_, {"30", c.name});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "turned 1 of 1; 0 failed\n");
  // Cuts at the last dot only. "--.png" has the stem "--" and so the result "---30.tif";
  // "100%s.png" gives "100%s-30.tif", which shows that a "%s" within a name is not expanded in its
  // turn.
  const std::string stem = c.name.substr(0, c.name.rfind('.'));
  const fs::path result = dir_ / (stem + "-30.tif");
  ASSERT_TRUE(fs::exists(result));
  const std::string turned = ReadFile(result);
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{c.name, stem + "-30.tif"}));
  // spinpix, given the name with "./" (a leading "-" would be an option
  // to no one, but the name is then the same file).
  EXPECT_EQ(Alone("./" + c.name, "30").second, turned);
}

// Twelve names, each once as an argument and once through standard input, make 24 cases.
INSTANTIATE_TEST_SUITE_P(
    Names, BatchNameTest,
    ::testing::Combine(
        ::testing::Values(NameCase{"plain", "plain.png"},
                          NameCase{"spaces", "two  spaces .png"},
                          NameCase{"leading_space", " lead.png"},
                          NameCase{"single_quote", "it's.png"},
                          NameCase{"double_quote", "say \"x\".png"},
                          NameCase{"leading_dash", "-f.png"},
                          NameCase{"double_dash", "--.png"},
                          NameCase{"newline", "new\nline.png"},
                          NameCase{"not_utf8", "lat\xe9\xff.png"},
                          NameCase{"percent", "100%s.png"},
                          NameCase{"backslash_and_glob", "a\\*?[b].png"},
                          NameCase{"tab_and_dollar", "$HOME\t`x`.png"}),
        ::testing::Bool()));

// --- failures: messages, status and what is left

struct FailureCase {
  const char* label;
  // Makes the input "in.png" (or leaves it missing) and what else is there.
  std::function<void(BatchTest&, const fs::path&)> setup;
  // Put before the angle on the command line.
  std::vector<std::string> options;
  // The lines spinpix prints for the input are the batch's too.
  bool messages_as_spinpix;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }

class BatchFailureTest : public BatchTest,
                         public ::testing::WithParamInterface<FailureCase> {
 public:
  // MakeImage is protected and the setup lambdas are not members, so they reach it through this
  // public method. Their cast from BatchTest is valid because the test body passes its own
  // BatchFailureTest object.
  void Make(const std::string& name, unsigned bpp) { MakeImage(name, 5, bpp); }
};

TEST_P(BatchFailureTest, FailsWithTaggedLinesAndLeavesNoResult) {
  const FailureCase& c = GetParam();
  c.setup(*this, dir_);
  // Taken after the setup, so the comparison at the end covers exactly what the run itself added
  // or removed.
  const std::set<std::string> before = Listing(dir_);
  // fs::exists follows links, so for the dangling link this is empty and the content check is
  // skipped; the listing still proves that the link is there.
  const std::string result_before = fs::exists(dir_ / "in-30.tif")
                                        ? ReadFile(dir_ / "in-30.tif")
                                        : "";
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"30", "in.png"});
  const BatchRun run = RunBatch(dir_, args);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // Every line but the summary names the file, and the last of them says
  // it failed.
  const std::string summary = "turned 0 of 1; 1 failed\n";
  // Stops the test before the subtraction below could wrap around on short output and make substr
  // throw.
  ASSERT_GE(run.err.size(), summary.size());
  EXPECT_EQ(run.err.substr(run.err.size() - summary.size()), summary);
  const std::string lines = run.err.substr(0, run.err.size() - summary.size());
  std::istringstream each(lines);
  std::string line;
  while (std::getline(each, line)) {
    EXPECT_EQ(line.rfind("in.png: ", 0), 0u) << line;
  }
  const std::string failed = "in.png: failed\n";
  ASSERT_GE(lines.size(), failed.size());
  EXPECT_EQ(lines.substr(lines.size() - failed.size()), failed);
  // Where this is false the input is a good image and only the place of the result stands in the
  // way. spinpix alone would turn it, so it has no message to compare with.
  if (c.messages_as_spinpix) {
    const auto alone = Alone("in.png", "30");
    EXPECT_EQ(alone.second, "");
    EXPECT_EQ(lines, Tagged("in.png", alone.first) + failed);
  }
  // Nothing new, and an existing result untouched.
  EXPECT_EQ(Listing(dir_), before);
  if (!result_before.empty()) {
    EXPECT_EQ(ReadFile(dir_ / "in-30.tif"), result_before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, BatchFailureTest,
    ::testing::Values(
        FailureCase{"missing", [](BatchTest&, const fs::path&) {}, {}, true},
        FailureCase{
            "damaged",
            [](BatchTest& test, const fs::path& dir) {
              static_cast<BatchFailureTest&>(test).Make("whole.png", 24);
              const std::string bytes = ReadFile(dir / "whole.png");
              fs::remove(dir / "whole.png");
              // The first half still begins with the PNG signature, so the file looks like a PNG
              // but ends before its data does.
              WriteFile(dir / "in.png", bytes.substr(0, bytes.size() / 2));
            },
            {},
            true},
        FailureCase{"unidentified",
                    [](BatchTest&, const fs::path& dir) {
                      WriteFile(dir / "in.png", "not an image at all\n");
                    },
                    {},
                    true},
        FailureCase{"unsupported_depth",
                    [](BatchTest&, const fs::path& dir) {
                      // This is a readable image at a depth that the tool does not turn, so the
                      // run gets past the read and fails with "Unsupported color mode.".
                      FIBITMAP* rgba = FreeImage_Allocate(9, 7, 32);
                      ASSERT_NE(rgba, nullptr);
                      ASSERT_TRUE(FreeImage_Save(
                          FIF_PNG, rgba, (dir / "in.png").string().c_str(), 0));
                      FreeImage_Unload(rgba);
                    },
                    {},
                    true},
        FailureCase{"result_exists",
                    [](BatchTest& test, const fs::path& dir) {
                      static_cast<BatchFailureTest&>(test).Make("in.png", 24);
                      WriteFile(dir / "in-30.tif", "an earlier result");
                    },
                    {},
                    false},
        FailureCase{"result_is_a_dangling_link",
                    [](BatchTest& test, const fs::path& dir) {
                      static_cast<BatchFailureTest&>(test).Make("in.png", 24);
                      // The target does not exist, yet the name is taken. As "nowhere" would lie
                      // in the same directory, the unchanged listing also shows that nothing was
                      // written through the link.
                      fs::create_symlink(dir / "nowhere", dir / "in-30.tif");
                    },
                    {},
                    false},
        FailureCase{"result_directory_missing",
                    [](BatchTest& test, const fs::path&) {
                      // The missing directory must not be created on the way: "absent" would
                      // appear in the listing.
                      static_cast<BatchFailureTest&>(test).Make("in.png", 24);
                    },
                    {"-o", "absent/%s.tif"},
                    false}));

TEST_F(BatchTest, ForceReplacesAnExistingResult) {
  MakeImage("in.png", 7);
  WriteFile(dir_ / "in-30.tif", "an earlier result");
  const BatchRun run = RunBatch(dir_, {"-f", "30", "in.png"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "turned 1 of 1; 0 failed\n");
  EXPECT_EQ(ReadFile(dir_ / "in-30.tif"), Alone("in.png", "30").second);
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"in.png", "in-30.tif"}));
}

TEST_F(BatchTest, ResultKeepsTheModeOfAPlainCreate) {
  MakeImage("in.png", 7);
  ASSERT_EQ(RunBatch(dir_, {"30", "in.png"}).status, 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0666 & ~022 = 0644; a result left private to its owner at 0600
  // would fail.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(dir_ / "in-30.tif").permissions(),
            static_cast<fs::perms>(0666 & ~mask));
}

TEST_F(BatchTest, MixedBatchTurnsTheGoodOnesAndCountsTheRest) {
  MakeImage("a.png", 1);
  // One input of 8 bits and one of 24 give the two values of bytes_per_pixel that FillRotatedRows
  // accepts, 1 and 3.
  MakeImage("b.png", 2, 8);
  // A true PNG signature with no valid chunk after it.
  WriteFile(dir_ / "bad.png", "\x89PNG\r\n\x1a\n broken");
  const BatchRun run = RunBatch(
      dir_, {"-j", "2", "30", "a.png", "bad.png", "gone.png", "b.png"});
  EXPECT_EQ(run.status, 1);
  // Two jobs may finish in any order, so the tagged lines are searched for and not compared as one
  // text. Only the summary has a fixed place, at the end.
  EXPECT_NE(run.err.find("bad.png: failed\n"), std::string::npos);
  EXPECT_NE(run.err.find("gone.png: failed\n"), std::string::npos);
  EXPECT_EQ(run.err.find("a.png: "), std::string::npos);
  EXPECT_EQ(run.err.substr(run.err.rfind("turned")),
            "turned 2 of 4; 2 failed\n");
  EXPECT_EQ(ReadFile(dir_ / "a-30.tif"), Alone("a.png", "30").second);
  EXPECT_EQ(ReadFile(dir_ / "b-30.tif"), Alone("b.png", "30").second);
}

TEST_F(BatchTest, TwoInputsOfOneResultTurnOnceWithoutForce) {
  MakeImage("same.png", 1);
  MakeImage("same.gif.png", 2);
  // The file still holds PNG data under its new name. Both inputs now have the stem "same" and
  // lead to same-30.tif.
  fs::rename(dir_ / "same.gif.png", dir_ / "same.bmp");
  // A single job takes the inputs in the order given, so it is certain that same.bmp finds the
  // result present and the messages can be compared exactly.
  const BatchRun run = RunBatch(dir_,
                                {"-j", "1", "30", "same.png", "same.bmp"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "same.bmp: same-30.tif exists; -f replaces it\n"
            "same.bmp: failed\nturned 1 of 2; 1 failed\n");
  EXPECT_EQ(ReadFile(dir_ / "same-30.tif"), Alone("same.png", "30").second);
}

TEST_F(BatchTest, ManyFilesTurnAsOne) {
  // Enough files for the program to start itself again, bound at load time.
  MakeImage("one.png", 9);
  std::vector<std::string> args = {"-j", "3", "30"};
  for (int i = 0; i < 80; ++i) {
    const std::string name = "copy-" + std::to_string(i) + ".png";
    fs::copy_file(dir_ / "one.png", dir_ / name);
    args.push_back(name);
  }
  const BatchRun run = RunBatch(dir_, args);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "turned 80 of 80; 0 failed\n");
  // The copies are identical, so one reference run serves for all 80.
  const std::string turned = Alone("one.png", "30").second;
  // ReadFile gives an empty string for a missing file, so without this check 80 missing results
  // would equal a missing reference.
  ASSERT_FALSE(turned.empty());
  for (int i = 0; i < 80; ++i) {
    EXPECT_EQ(ReadFile(dir_ / ("copy-" + std::to_string(i) + "-30.tif")),
              turned)
        << i;
  }
}

TEST_F(BatchTest, StandardErrorThatNoOneReadsStopsNothing) {
  std::set<std::string> expected;
  std::vector<std::string> args = {"-j", "2", "30"};
  for (const char* stem : {"a", "b", "c", "d"}) {
    MakeImage(std::string(stem) + ".png");
    args.push_back(std::string(stem) + ".png");
    expected.insert(std::string(stem) + ".png");
    expected.insert(std::string(stem) + "-30.tif");
  }
  // The missing input makes the program write a failure message to the broken pipe while good
  // files are still to be counted.
  args.push_back("missing.png");
  const BatchRun run = RunBatch(dir_, args, "", ErrorTo::kClosedPipe);
  // The 1 comes from the missing input. Death by SIGPIPE (13) would show as 141.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Listing(dir_), expected);
}

TEST_F(BatchTest, QuietDropsTheSummaryOnly) {
  MakeImage("a.png");
  BatchRun run = RunBatch(dir_, {"-q", "30", "a.png"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The second run finds the first one's result in the way. Its messages still appear under -q,
  // and only the summary line is absent.
  run = RunBatch(dir_, {"-q", "30", "a.png"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "a.png: a-30.tif exists; -f replaces it\na.png: failed\n");
}

TEST_F(BatchTest, NoNamesOnStandardInputIsAnEmptyRun) {
  // Start gives empty input by default, so the list of names ends at once. That is a success,
  // unlike an angle with neither names nor -0, which is a usage error.
  const BatchRun run = RunBatch(dir_, {"-0", "30"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "turned 0 of 0; 0 failed\n");
}

TEST_F(BatchTest, UsageErrorsExitWithTwoAndTouchNothing) {
  MakeImage("a.png");
  // In turn: nothing at all, an angle without names, zero jobs, an unknown placeholder in the
  // pattern, an unknown option, and names given as arguments together with -0. Status 2 sets them
  // apart from failed files, which give 1.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"30"},
                                             {"-j", "0", "30", "a.png"},
                                             {"-o", "%x", "30", "a.png"},
                                             {"-k", "30", "a.png"},
                                             {"-0", "30", "a.png"}}) {
    const BatchRun run = RunBatch(dir_, args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("Usage: spinpix-batch "), std::string::npos);
  }
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"a.png"}));
}

// --- patterns

struct PatternCase {
  const char* label;
  std::vector<std::string> options;
  std::string input;   // under dir_
  std::string result;  // under dir_
};

void PrintTo(const PatternCase& c, std::ostream* out) { *out << c.label; }

class BatchPatternTest : public BatchTest,
                         public ::testing::WithParamInterface<PatternCase> {};

TEST_P(BatchPatternTest, PutsTheResultWhereThePatternSays) {
  const PatternCase& c = GetParam();
  // Both trees are made for every case, so a result put in the wrong one of them fails the check
  // on its place and not for want of a directory.
  fs::create_directories(dir_ / "in" / "deep");
  fs::create_directories(dir_ / "out");
  MakeImage(c.input, 3);
  // The angle comes after "--", the options before it.
  std::vector<std::string> ordered = c.options;
  // Without "--" the angle "-45" would itself look like an option.
  ordered.insert(ordered.end(), {"--", "-45", c.input});
  const BatchRun run = RunBatch(dir_, ordered);
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(fs::exists(dir_ / c.result)) << run.err;
  EXPECT_EQ(ReadFile(dir_ / c.result), Alone(c.input, "-45").second);
}

// The default name joins stem, "-" and angle, so "a" at -45 becomes "a--45.tif". In "r_%s_%%.tif"
// the "%s" stands for "a.b", without its last extension only, and "%%" for one "%". A pattern
// without a slash lands beside the input, one with a slash is taken from the working directory.
// The last case is compared with filtered.tif like the others, so its ".png" name holds TIFF
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Patterns, BatchPatternTest,
    ::testing::Values(PatternCase{"default_beside_input",
                                  {},
                                  "in/deep/a.png",
                                  "in/deep/a--45.tif"},
                      PatternCase{"no_slash_beside_input",
                                  {"-o", "r_%s_%%.tif"},
                                  "in/a.b.png",
                                  "in/r_a.b_%.tif"},
                      PatternCase{"slash_from_working_directory",
                                  {"-o", "out/%s.tif"},
                                  "in/deep/a.png",
                                  "out/a.tif"},
                      PatternCase{"other_extension_still_tiff",
                                  {"-o", "out/%s.png"},
                                  "in/a.png",
                                  "out/a.png"}));

// --- signals and stray files

class BatchSignalTest : public BatchTest,
                        public ::testing::WithParamInterface<int> {};

// A temporary file of the batch in `dir`, or empty.
fs::path TemporaryIn(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    if (entry.path().filename().string().rfind(".spinpix-", 0) == 0) {
      return entry.path();
    }
  }
  return {};
}

TEST_P(BatchSignalTest, StopsDuringALargeWriteAndLeavesNothing) {
  const int signal_number = GetParam();
  // Noise does not compress: about 49 MB of LZW-coded TIFF at 0 degrees, a
  // good part of a second to write.
  BitmapPtr source = MakeRandomBitmap(4000, 3000, 24, 31);
  ASSERT_TRUE(source);
  // Storing the noise without compression saves the time of a deflate pass that would gain
  // nothing.
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, source.get(),
                             (dir_ / "big.png").string().c_str(),
                             PNG_Z_NO_COMPRESSION));
  source.reset();
  // With one job this file waits behind the big one, so a result for it would mean that the
  // program went on after the signal.
  MakeImage("small.png");
  Started started = Start(SPINPIX_BATCH_EXE, dir_,
                          {"-j", "1", "0", "big.png", "small.png"});
  bool under_way = false;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::minutes(1);
  while (!under_way && std::chrono::steady_clock::now() < deadline) {
    const fs::path temporary = TemporaryIn(dir_);
    std::error_code error;
    // The file can vanish or be renamed between the listing and the size query. file_size then
    // returns the largest value of its type, which passes the 1 MiB test, so the error has to be
    // looked at as well.
    under_way = !temporary.empty() &&
                fs::file_size(temporary, error) >= (1u << 20) && !error;
    if (!under_way) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(under_way) << "the write was not seen under way";
  // If the write was never seen, SIGKILL ends the child so that Wait returns soon; the checks
  // below then fail, since the signal is not the expected one.
  kill(started.pid, under_way ? signal_number : SIGKILL);
  const BatchRun run = Wait(started);
  // The program has to die by the signal itself, as a calling shell expects, not exit with a
  // status such as 130.
  ASSERT_TRUE(WIFSIGNALED(run.wait_status)) << run.status << run.err;
  EXPECT_EQ(WTERMSIG(run.wait_status), signal_number);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Listing(dir_), (std::set<std::string>{"big.png", "small.png"}));
}

INSTANTIATE_TEST_SUITE_P(Signals, BatchSignalTest,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP));

// --- jobs at once

// Whether `fifo` has a reader now: an open for writing that does not wait
// succeeds only then. The descriptor is kept in `fd`.
bool HasReader(const fs::path& fifo, int& fd) {
  // Without a reader the open fails at once with ENXIO. Once it has succeeded, the answer stays
  // true even if the reader leaves, and the open end keeps the reader from seeing end of file.
  if (fd < 0) fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  return fd >= 0;
}

// The processes that hold `path` open, by their descriptors in /proc.
std::set<pid_t> ProcessesHolding(const fs::path& path) {
  std::set<pid_t> holders;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only the entries of /proc named by digits alone are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that has ended, or whose descriptors may not be read, sets the error and gives an
    // empty range, so it is passed over.
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", error)) {
      std::error_code link_error;
      // The kernel reports absolute paths with links resolved, so `path` must be written that way
      // to match.
      if (fs::read_symlink(fd.path(), link_error) == path) {
        holders.insert(static_cast<pid_t>(std::stol(name)));
      }
    }
  }
  return holders;
}

struct JobsCase {
  const char* label;
  const char* jobs;
  bool together;  // both inputs read at once
};

void PrintTo(const JobsCase& c, std::ostream* out) { *out << c.label; }

class BatchJobsTest : public BatchTest,
                      public ::testing::WithParamInterface<JobsCase> {};

TEST_P(BatchJobsTest, ReadsAsManyAtOnceAsThereAreJobs) {
  const JobsCase& c = GetParam();
  const fs::path one = dir_ / "one.png";
  const fs::path two = dir_ / "two.png";
  // A FIFO holds its reader until the test supplies data, which makes the moment of reading
  // observable and keeps the first job busy for as long as the test likes.
  ASSERT_EQ(mkfifo(one.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(two.c_str(), 0600), 0);
  Started started = Start(SPINPIX_BATCH_EXE, dir_,
                          {"-j", c.jobs, "30", "one.png", "two.png"});
  int fd_one = -1;
  int fd_two = -1;
  int readers = 0;
  // Until both have a reader, or for two seconds after the first has one:
  // with one job the second waits for the first, which this keeps open.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool first_seen = false;
  while (std::chrono::steady_clock::now() < deadline) {
    const bool has_one = HasReader(one, fd_one);
    const bool has_two = HasReader(two, fd_two);
    if (has_one && has_two) {
      first_seen = true;
      // Each job holds its input open while it reads it whole (an input
      // that cannot seek is copied before its reader starts): two
      // processes, one for each.
      const auto enough = std::chrono::steady_clock::now() +
                          std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < enough) {
        std::set<pid_t> holders = ProcessesHolding(one);
        const std::set<pid_t> second = ProcessesHolding(two);
        // Joining the two sets counts a process that holds both inputs once, so a count of 2
        // really means two processes.
        holders.insert(second.begin(), second.end());
        holders.erase(getpid());  // the writing ends kept here
        readers = static_cast<int>(holders.size());
        if (readers >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      break;
    }
    if ((has_one || has_two) && !first_seen) {
      first_seen = true;
      // Runs only once, because first_seen is set just before; otherwise each pass would push the
      // deadline on and the loop would never end with one job.
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool together = fd_one >= 0 && fd_two >= 0;
  EXPECT_TRUE(first_seen);
  EXPECT_EQ(together, c.together);
  if (c.together) {
    EXPECT_GE(readers, 2) << "processes reading the inputs";
  }
  // Each input then gets a small PNG and its end.
  BitmapPtr bitmap = MakeRandomBitmap(20, 10, 24, 4);
  ASSERT_TRUE(
      FreeImage_Save(FIF_PNG, bitmap.get(),
                     (dir_.parent_path() / (dir_.filename().string() + ".png"))
                         .string()
                         .c_str(),
                     0));
  const std::string png = ReadFile(dir_.parent_path() /
                                   (dir_.filename().string() + ".png"));
  fs::remove(dir_.parent_path() / (dir_.filename().string() + ".png"));
  // The order matters with one job: one.png must be written and closed first, since the blocking
  // open of two.png waits for a reader that appears only after the first job is done.
  for (int* fd : {&fd_one, &fd_two}) {
    if (*fd < 0) {
      const fs::path& fifo = fd == &fd_one ? one : two;
      *fd = open(fifo.c_str(), O_WRONLY);
    }
    // Clears O_NONBLOCK, which HasReader set on the descriptors it opened, so that the write waits
    // for room instead of failing.
    const int flags = fcntl(*fd, F_GETFL);
    fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
    // A reader may already have gone, and the write would then kill the test program.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(*fd, png.data(), png.size());
    // Closing gives the reader its end of file, without which a job that reads its input whole
    // would wait on.
    close(*fd);
  }
  const BatchRun run = Wait(started);
  EXPECT_TRUE(WIFEXITED(run.wait_status)) << run.status;
  // Only the total is checked: this test is about how many inputs are read at once, not about how
  // they turn out.
  EXPECT_NE(run.err.find(" of 2; "), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Jobs, BatchJobsTest,
                         ::testing::Values(JobsCase{"two_jobs", "2", true},
                                           JobsCase{"one_job", "1", false}));

// --- progress

TEST_F(BatchTest, ProgressOnlyOnATerminal) {
  for (const char* name : {"a.png", "b.png", "c.png"}) MakeImage(name);
  const BatchRun on_terminal = RunBatch(dir_, {"30", "a.png", "b.png", "c.png"},
                                        "", ErrorTo::kTerminal);
  EXPECT_EQ(on_terminal.status, 0);
  // "\r\033[K" goes back to the first column and clears the line, so each progress text overwrites
  // the one before. The first appears before any file is done.
  EXPECT_NE(on_terminal.err.find("\r\033[K0 of 3 done, 0 failed"),
            std::string::npos)
      << on_terminal.err;
  EXPECT_NE(on_terminal.err.find(" of 3 done, 0 failed, "), std::string::npos);
  // Erased before the summary, which stands alone on its line.
  EXPECT_NE(on_terminal.err.find("\r\033[Kturned 3 of 3; 0 failed\r\n"),
            std::string::npos)
      << on_terminal.err;

  // The results of the first run are still there, so without -f all three files would fail. The
  // exact comparison below leaves no room for progress text or escape sequences.
  const BatchRun to_file = RunBatch(dir_,
                                    {"-f", "30", "a.png", "b.png", "c.png"});
  EXPECT_EQ(to_file.status, 0);
  EXPECT_EQ(to_file.err, "turned 3 of 3; 0 failed\n");
}

}  // namespace
