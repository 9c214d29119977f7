// SPDX-License-Identifier: MIT
#include "batch_options.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "result_naming.h"

// Turns the command line of spinpix-batch into a BatchOptions and supplies the inputs that depend
// on the system. ParseBatchOptions reads flags first, then the angle, then the names, and checks
// combinations only once everything is read. With -0 it leaves the names empty, and main fills
// them afterwards through ReadNulSeparatedNames.
const char kBatchUsage[] =
    "Usage: spinpix-batch [-j JOBS] [-o PATTERN] [-f] [-0] [-q] [-S LOGINS] "
    "ANGLE [FILE...]";

namespace {

// The most jobs -j takes.
constexpr unsigned long kMostJobs = 4096;

bool ParseJobs(const char* text, unsigned& jobs) {
  // strtoul itself would accept leading space and a sign, and would wrap "-1" to a huge number, so
  // the first character must be a digit.
  if (text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success.
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0 || value > kMostJobs) {
    return false;
  }
  jobs = static_cast<unsigned>(value);
  return true;
}

}  // namespace

std::string ParseBatchOptions(int argc, char** argv, BatchOptions& options) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--") {
      ++i;
      break;
    }
    // A lone "-" is too short to be an option and ends the flags, so it is taken as the ANGLE.
    if (argument.size() < 2 || argument[0] != '-') break;
    // Flags may be grouped (-fq); a value follows its letter or is the next
    // argument.
    for (std::size_t at = 1; at < argument.size(); ++at) {
      const char letter = argument[at];
      if (letter == 'f') {
        options.force = true;
      } else if (letter == '0') {
        options.nul_names = true;
      } else if (letter == 'q') {
        options.quiet = true;
      } else if (letter == 'j' || letter == 'o' || letter == 'S' ||
                 letter == 'L') {
        const char* value = nullptr;
        if (at + 1 < argument.size()) {
          // For "-fj8" the value is "8", the rest of the same argument; for "-fj 8" the next
          // argument is consumed.
          value = argv[i] + at + 1;
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          return std::string("option -") + letter + " needs a value";
        }
        if (letter == 'j') {
          if (!ParseJobs(value, options.jobs)) {
            return std::string("-j takes a whole number from 1 to ") +
                   std::to_string(kMostJobs) + ", not \"" + value + "\"";
          }
        } else if (letter == 'o') {
          options.pattern = value;
          if (options.pattern.empty()) return "-o takes a non-empty pattern";
        } else if (letter == 'L') {
          options.label = value;
        } else {
          options.logins = value;
          if (options.logins.empty()) return "-S takes a list of logins";
        }
        // The value used up the rest of the argument, so its characters must not be read as flags.
        break;
      } else {
        std::string problem = std::string("unknown option -") + letter;
        if (letter >= '1' && letter <= '9') {
          problem += " (a negative angle comes after --)";
        }
        return problem;
      }
    }
  }
  if (i >= argc) return "no ANGLE";
  options.angle = argv[i++];
  // Everything after the angle is a name, even when it starts with a dash.
  for (; i < argc; ++i) options.names.emplace_back(argv[i]);
  if (options.nul_names && !options.names.empty()) {
    return "with -0 the names come from standard input, not the arguments";
  }
  if (!options.nul_names && options.names.empty()) return "no FILE";
  if (!options.label.empty() &&
      (options.nul_names || options.names.size() != 1)) {
    return "-L takes exactly one FILE";
  }
  // An empty pattern passes, since main replaces it with the default for the angle.
  if (!options.pattern.empty()) {
    std::string problem = CheckResultPattern(options.pattern);
    if (!problem.empty()) return problem;
  }
  return "";
}

bool ReadNulSeparatedNames(int fd, std::vector<std::string>& names) {
  // Kept across reads, because a name may straddle two buffers.
  std::string pending;
  bool open_name = false;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    for (ssize_t k = 0; k < got; ++k) {
      if (buffer[k] == '\0') {
        // Two NULs in a row add an empty name.
        names.push_back(pending);
        pending.clear();
        open_name = false;
      } else {
        pending.push_back(buffer[k]);
        open_name = true;
      }
    }
  }
  if (open_name) names.push_back(pending);
  return true;
}

unsigned AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the processors this process may use, not all in the machine; if
  // it can't be read, one is assumed.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}
