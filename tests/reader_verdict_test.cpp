// SPDX-License-Identifier: MIT
// The verdict's texts, and their order, without a reader.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "reader/verdict.h"

namespace {

// Builds a wait status as the system lays it out: the exit code sits above the low 8 bits, so
// Exited(3) is 768. A bare signal number such as SIGKILL in the same field means death by that
// signal.
constexpr int Exited(int status) { return status << 8; }

struct VerdictCase {
  const char* name;
  Faults faults;
  ReaderExit exit;
  const char* text;  // "" for a read that did not fail
};

void PrintTo(const VerdictCase& c, std::ostream* out) { *out << c.name; }

// Faults with no failure set, which must give an empty text. The limits are filled in because the
// texts quote them: 30 s of processor time, a 70 s deadline and a 196000-byte PNG.
Faults Base() {
  Faults faults;
  faults.format = FIF_PNG;
  faults.file_bytes = 196000;
  faults.cpu_seconds = 30;
  faults.deadline_seconds = 70;
  return faults;
}

// Each case changes a fresh Base(), so no fault carries over from one to another.
Faults With(void (*change)(Faults&)) {
  Faults faults = Base();
  change(faults);
  return faults;
}

class VerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictTest, SaysOneThingInItsOrder) {
  const VerdictCase& c = GetParam();
  EXPECT_EQ(DescribeFailure(c.faults, c.exit), c.text);
  // Ties the two functions together: a read counts as failed exactly when there is a text for it.
  EXPECT_EQ(ReadFailed(c.faults, c.exit), c.text[0] != '\0');
}

// Where several causes hold, the expected text fixes which one wins. A recorded fault goes before
// the SIGKILL or exit status that comes with it, so the deadline case does not mention signal 9.
// SIGKILL with no fault is judged by the time used: 31 s against a limit of 30 reads as processor
// time, 2 s as a plain signal.
INSTANTIATE_TEST_SUITE_P(
    Faults, VerdictTest,
    ::testing::Values(
        VerdictCase{"none", Base(), {Exited(0), 0}, ""},
        VerdictCase{"over_cap",
                    With([](Faults& f) {
                      f.over_cap = true;
                      // Set as well to show that the cap is named and the malformed answer is not.
                      f.malformed = true;
                    }),
                    {SIGKILL, 0},
                    "The reader printed more than 1048576 bytes."},
        VerdictCase{"refused",
                    With([](Faults& f) {
                      // 70000 x 70000 pixels of 3 bytes make 14700000000 bytes, more than 32 bits
                      // can hold, so the field for it must be wider. The file's size and format in
                      // the text come from Base().
                      f.refusal = {true, 70000, 70000, 24, 14700000000, 67000};
                      f.malformed = true;
                    }),
                    {SIGKILL, 0},
                    "The image claims 70000 x 70000 pixels of 24 bits "
                    "(14700000000 bytes); a 196000-byte PNG file can hold at "
                    "most 67000 bytes of pixels."},
        VerdictCase{"deadline",
                    With([](Faults& f) { f.deadline_passed = true; }),
                    {SIGKILL, 0},
                    "The reader gave no answer in 70 s."},
        VerdictCase{"no_memory",
                    With([](Faults& f) { f.no_memory = true; }),
                    {SIGKILL, 0},
                    "The image does not fit in the memory available."},
        VerdictCase{"malformed",
                    With([](Faults& f) { f.malformed = true; }),
                    {Exited(0), 0},
                    "The reader sent a malformed answer."},
        VerdictCase{"signal",
                    Base(),
                    {SIGSEGV, 0.1},
                    "The reader stopped on signal 11 (Segmentation fault)."},
        VerdictCase{"processor_time",
                    Base(),
                    {SIGXCPU, 30},
                    "The reader used up its 30 s of processor time."},
        VerdictCase{"killed_at_its_processor_time",
                    Base(),
                    {SIGKILL, 31},
                    "The reader used up its 30 s of processor time."},
        VerdictCase{"killed_before_its_processor_time",
                    Base(),
                    {SIGKILL, 2},
                    "The reader stopped on signal 9 (Killed)."},
        VerdictCase{"exit_status",
                    Base(),
                    {Exited(3), 0},
                    "The reader exited with status 3."},
        VerdictCase{"cut_short",
                    With([](Faults& f) { f.cut_short = true; }),
                    {Exited(0), 0},
                    "The reader ended without an answer."},
        VerdictCase{"unreleased",
                    With([](Faults& f) { f.unreleased = true; }),
                    {Exited(0), 0},
                    "The reader ended without an answer."},
        VerdictCase{"unconfined",
                    With([](Faults& f) {
                      f.unconfined = true;
                      f.unconfined_step = "seccomp is unavailable";
                      // The text in brackets is the system's message for this error number;
                      // without this fault, status 125 would be an ordinary exit status.
                      f.unconfined_error = ENOSYS;
                    }),
                    {Exited(125), 0},
                    "The reader could not be confined: seccomp is unavailable "
                    "(Function not implemented)."}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) {
      return std::string(info.param.name);
    });

TEST(ReaderSetUpFailureTest, NamesTheStepAndTheReason) {
  // The first argument completes "could not be", the second gives the step, and the error number
  // supplies the words in brackets. Those words are the C library's, so the expected text depends
  // on its wording.
  EXPECT_EQ(ReaderSetUpFailure("started", "no process could be made", EAGAIN),
            "The reader could not be started: no process could be made "
            "(Resource temporarily unavailable).");
}

}  // namespace
