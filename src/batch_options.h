// SPDX-License-Identifier: MIT
#ifndef SPINPIX_BATCH_OPTIONS_H_
#define SPINPIX_BATCH_OPTIONS_H_

#include <string>
#include <vector>

// The command line of spinpix-batch:
//   spinpix-batch [-j JOBS] [-o PATTERN] [-f] [-0] [-q] [-S LOGINS] ANGLE
//                 [FILE...]
struct BatchOptions {
  unsigned jobs = 0;               // -j; 0: AvailableProcessors()
  std::string pattern;             // -o; empty: DefaultResultPattern(angle)
  bool force = false;              // -f: an existing result is replaced
  bool nul_names = false;          // -0: the names come NUL-separated on stdin
  bool quiet = false;              // -q: no summary line
  std::string logins;              // -S, GNU parallel's --sshlogin list
  std::string label;               // -L: the name the messages of the one FILE
                                   // are tagged with (-S gives it to its jobs)
  std::string angle;               // as typed
  std::vector<std::string> names;  // the FILE arguments
};

// The usage line, without a newline.
extern const char kBatchUsage[];

// Reads the options, the angle and the names from `argv` (options end at
// the first argument that is not one, or at "--"). Returns an empty string
// when they make a run, otherwise what is wrong, as one line without a
// newline: an unknown option, a missing or malformed value, no angle, no
// FILE without -0, FILE arguments with -0, -L without exactly one FILE,
// or a bad pattern
// (CheckResultPattern).
std::string ParseBatchOptions(int argc, char** argv, BatchOptions& options);

// Appends to `names` the NUL-separated names read from `fd` until its end;
// a last name without its NUL counts too. Returns false when a read fails.
bool ReadNulSeparatedNames(int fd, std::vector<std::string>& names);

// How many processors this process may run on (sched_getaffinity), at
// least 1.
unsigned AvailableProcessors();

#endif  // SPINPIX_BATCH_OPTIONS_H_
