// SPDX-License-Identifier: MIT
#ifndef SPINPIX_JOB_POOL_H_
#define SPINPIX_JOB_POOL_H_

#include <cstddef>
#include <string>
#include <vector>

// Runs one job per label in worker processes forked from this one, each
// worker taking job after job, so that what this process has loaded and
// prepared is there for every job without a new start.

// A job: runs in a worker, prints what it has to say on standard output or
// error, and returns true when it succeeded.
using PoolJob = bool (*)(std::size_t index, void* context);

struct PoolOutcome {
  std::size_t succeeded = 0;
  std::size_t failed = 0;
  // The SIGINT, SIGTERM or SIGHUP that stopped the run, or 0.
  int signal = 0;
};

// Runs `job(i, context)` for every i below labels.size(), at most `jobs` at
// once, in order of i. Everything a job prints (both streams of its worker)
// comes out on this process's standard error, a line at a time, each line
// prefixed with its job's label and ": ", and a line with the label and
// ": failed" ends the lines of each job that failed. A worker that dies in
// a job fails that job, with a line that says how it ended, and another
// worker takes its place. When `show_progress`, standard error is taken to
// be a terminal: a ProgressLine is kept on its last line, redrawn in place,
// and erased before this returns. SIGINT, SIGTERM or SIGHUP (those not
// ignored) start no new job and are sent on to every worker; once every
// worker has ended, the signal is in the outcome, still to be acted on.
// A standard error that is a pipe no one reads any more loses the lines
// (SIGPIPE is ignored meanwhile) and stops nothing. The workers are reaped
// before this returns.
PoolOutcome RunJobPool(const std::vector<std::string>& labels, unsigned jobs,
                       PoolJob job, void* context, bool show_progress);

#endif  // SPINPIX_JOB_POOL_H_
