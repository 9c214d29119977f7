// SPDX-License-Identifier: MIT
// spinpix-batch: turns many images as spinpix turns one, each into a result
// file of its own named by a pattern, with the image library loaded once
// and the images shared among jobs; every message on standard error, tagged
// with its file's name. Exit status 0 when every file turned, 1 when any
// failed, 2 for a usage error.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "batch_options.h"
#include "batch_progress.h"
#include "eager_binding.h"
#include "image_io.h"
#include "job_pool.h"
#include "remote_batch.h"
#include "result_file.h"
#include "result_naming.h"

namespace {

// From this many files on, binding the library at load time costs less than
// it saves.
constexpr std::size_t kEagerBindingFiles = 64;

struct Batch {
  const BatchOptions* options;
  std::vector<std::string> results;
};

bool TurnOne(std::size_t index, void* context) {
  const Batch& batch = *static_cast<const Batch*>(context);
  return TurnIntoResult(batch.options->names[index].c_str(),
                        batch.options->angle.c_str(),
                        batch.results[index].c_str(), batch.options->force);
}

[[noreturn]] void DieBy(int signal_number) {
  std::signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

}  // namespace

int main(int argc, char** argv) {
  BatchOptions options;
  const std::string problem = ParseBatchOptions(argc, argv, options);
  if (!problem.empty()) {
    std::fprintf(stderr, "spinpix-batch: %s\n%s\n", problem.c_str(),
                 kBatchUsage);
    return 2;
  }
  // Where many files are turned here, every reader is forked from the
  // fully bound library (eager_binding.h): 0.08 ms less processor time per
  // small image, for about 5 ms more at the start, measured.
  if (options.logins.empty() && options.label.empty() &&
      (options.nul_names || options.names.size() >= kEagerBindingFiles)) {
    RestartWithEagerBinding(argv);
  }
  if (options.nul_names &&
      !ReadNulSeparatedNames(STDIN_FILENO, options.names)) {
    std::perror("spinpix-batch: standard input");
    return 2;
  }
  if (options.pattern.empty()) {
    options.pattern = DefaultResultPattern(options.angle);
  }
  if (!options.logins.empty()) return RunOnLogins(options);

  InstallLibraryMessageHandlers();
  Batch batch{&options, {}};
  batch.results.reserve(options.names.size());
  for (const std::string& name : options.names) {
    batch.results.push_back(ResultPath(options.pattern, name));
  }
  const unsigned jobs = options.jobs != 0 ? options.jobs
                                          : AvailableProcessors();
  const std::vector<std::string> labels =
      options.label.empty() ? options.names
                            : std::vector<std::string>{options.label};
  const PoolOutcome outcome = RunJobPool(labels, jobs, TurnOne, &batch,
                                         isatty(STDERR_FILENO) == 1);
  if (outcome.signal != 0) DieBy(outcome.signal);
  // The exit status tells the outcome even where no one reads the summary.
  std::signal(SIGPIPE, SIG_IGN);
  if (!options.quiet) {
    std::fprintf(
        stderr, "%s\n",
        SummaryLine(outcome.succeeded, options.names.size(), outcome.failed)
            .c_str());
  }
  return outcome.failed == 0 ? 0 : 1;
}
