// SPDX-License-Identifier: MIT
#include "reader/verdict.h"

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "output_relay.h"

namespace {

// A message of at most 255 bytes, from its parts.
using Text = char[256];

// Each message is cut at 255 bytes and still ended by snprintf, so a long format name cannot
// overrun the buffer. The casts are there because %llu needs unsigned long long, which uint64_t
// need not be.
std::string DescribeRefusal(const Faults& faults) {
  const Refusal& r = faults.refusal;
  // The library gives null for a format it does not know, such as the default FIF_UNKNOWN, and %s
  // must not be handed null.
  const char* name = FreeImage_GetFormatFromFIF(faults.format);
  Text text;
  std::snprintf(text, sizeof text,
                "The image claims %u x %u pixels of %u bits (%llu bytes); "
                "a %llu-byte %s file can hold at most %llu bytes of pixels.",
                r.width, r.height, r.bpp,
                static_cast<unsigned long long>(r.bytes),
                static_cast<unsigned long long>(faults.file_bytes),
                name != nullptr ? name : "(null)",
                static_cast<unsigned long long>(r.bound));
  return text;
}

// What this side saw, before the reader's own end.
std::string DescribeSeen(const Faults& faults) {
  // Several faults can be set at once, and the order of these tests alone decides which one is
  // told.
  if (faults.over_cap) {
    Text text;
    std::snprintf(text, sizeof text, "The reader printed more than %llu bytes.",
                  static_cast<unsigned long long>(kReaderOutputCap));
    return text;
  }
  if (faults.refusal.refused) return DescribeRefusal(faults);
  if (faults.deadline_passed) {
    Text text;
    std::snprintf(text, sizeof text, "The reader gave no answer in %llu s.",
                  static_cast<unsigned long long>(faults.deadline_seconds));
    return text;
  }
  if (faults.no_memory) {
    return "The image does not fit in the memory available.";
  }
  if (faults.malformed) return "The reader sent a malformed answer.";
  // Empty sends DescribeFailure on to the exit. cut_short and unreleased are left to DescribeExit,
  // where a signal or an exit status explains the early end better.
  return {};
}

std::string DescribeExit(const Faults& faults, const ReaderExit& exit) {
  if (WIFSIGNALED(exit.status)) {
    // With a bound of 10 s, SIGKILL after 11.0 s of processor time reads as the limit, while
    // SIGKILL after 0.3 s is reported as signal 9. SIGXCPU needs no such check.
    const int signal = WTERMSIG(exit.status);
    // SIGXCPU comes at the limit, SIGKILL a second later if it is caught.
    if (signal == SIGXCPU ||
        (signal == SIGKILL &&
         exit.cpu_used_seconds >= static_cast<double>(faults.cpu_seconds))) {
      Text text;
      std::snprintf(text, sizeof text,
                    "The reader used up its %llu s of processor time.",
                    static_cast<unsigned long long>(faults.cpu_seconds));
      return text;
    }
    Text text;
    std::snprintf(text, sizeof text, "The reader stopped on signal %d (%s).",
                  signal, strsignal(signal));
    return text;
  }
  if (WIFEXITED(exit.status) && WEXITSTATUS(exit.status) != 0) {
    Text text;
    std::snprintf(text, sizeof text, "The reader exited with status %d.",
                  WEXITSTATUS(exit.status));
    return text;
  }
  // Releasing its copy is the end of a bitmap answer.
  if (faults.cut_short || faults.unreleased) {
    return "The reader ended without an answer.";
  }
  return {};
}

}  // namespace

// Tests the same conditions that DescribeFailure words, so a new fault has to be added to both, or
// a failed read would have an empty message.
bool ReadFailed(const Faults& faults, const ReaderExit& exit) {
  const bool exited_normally = WIFEXITED(exit.status) &&
                               WEXITSTATUS(exit.status) == 0;
  return !exited_normally || faults.unconfined || faults.over_cap ||
         faults.refusal.refused || faults.deadline_passed || faults.no_memory ||
         faults.malformed || faults.cut_short || faults.unreleased;
}

std::string DescribeFailure(const Faults& faults, const ReaderExit& exit) {
  // Comes before everything else, since an unconfined reader also exits in a way that DescribeExit
  // would report. unconfined_step must be set by then: it is appended to a std::string, which
  // cannot take null.
  if (faults.unconfined) {
    return ReaderSetUpFailure("confined", faults.unconfined_step,
                              faults.unconfined_error);
  }
  std::string seen = DescribeSeen(faults);
  return seen.empty() ? DescribeExit(faults, exit) : seen;
}

// `error` is an errno value, and `done` completes the sentence, as "confined" does above.
std::string ReaderSetUpFailure(const char* done, const char* what, int error) {
  return std::string("The reader could not be ") + done + ": " + what + " (" +
         std::strerror(error) + ").";
}
