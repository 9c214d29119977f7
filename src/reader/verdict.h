// SPDX-License-Identifier: MIT
#ifndef SPINPIX_READER_VERDICT_H_
#define SPINPIX_READER_VERDICT_H_

#include <FreeImage.h>

#include <cstdint>
#include <string>

// The claim of a header (or of an answer) that its file cannot hold.
struct Refusal {
  bool refused = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bpp = 0;
  uint64_t bytes = 0;  // of pixels, as the library would lay them out
  uint64_t bound = 0;
};

// Everything this side found wrong with a read, and what its message
// needs to say so. The reader's exit comes apart, to Verdict*.
struct Faults {
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;  // as the reader named it
  uint64_t file_bytes = 0;
  uint64_t cpu_seconds = 0;       // the reader's processor-time bound
  uint64_t deadline_seconds = 0;  // its wall-clock bound
  bool over_cap = false;          // it printed more than it may
  Refusal refusal;
  bool deadline_passed = false;
  bool no_memory = false;   // no room here for the pixels it has
  bool malformed = false;   // an answer out of order or inconsistent
  bool cut_short = false;   // the channel ended before an answer
  bool unreleased = false;  // a bitmap answer that no release followed
  // It could not be confined: this side could not limit it, or it said so
  // before it could have been confined (and exited as such a reader does).
  bool unconfined = false;
  const char* unconfined_step = nullptr;
  int unconfined_error = 0;
};

// How the reader ended: its wait status and the processor time it used.
struct ReaderExit {
  int status = 0;
  double cpu_used_seconds = 0;
};

// Whether the read failed, for `faults` and the reader's `exit`.
bool ReadFailed(const Faults& faults, const ReaderExit& exit);

// The one message of a failed read, without its frame: the first of, in
// order, the confinement, the cap, the refusal, the deadline, the memory,
// a malformed answer, the reader's signal (its processor time when that
// is what ended it), its exit status and an end without an answer. Empty
// when nothing went wrong.
std::string DescribeFailure(const Faults& faults, const ReaderExit& exit);

// "The reader could not be <done>: <what> (<the system's reason>)."
std::string ReaderSetUpFailure(const char* done, const char* what, int error);

#endif  // SPINPIX_READER_VERDICT_H_
