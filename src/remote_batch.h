// SPDX-License-Identifier: MIT
#ifndef SPINPIX_REMOTE_BATCH_H_
#define SPINPIX_REMOTE_BATCH_H_

#include <string>
#include <vector>

#include "batch_options.h"

// spinpix-batch -S: the files spread over the logins of `options.logins`
// by GNU parallel (its --sshlogin list; ":" is this machine). Each remote
// job runs in a directory of its own (parallel's --workdir ...), where its
// input is sent under its file name alone, turned there by spinpix-batch
// with messages tagged with the name given here (-L), and its result brought
// back to the result path that the pattern gives here; the job's directory
// is removed. A local job runs spinpix-batch in the working directory on
// the name as given.

// The per-job fields that parallel takes, for an input `input` whose result
// is `result`: the file to send (with "/./" where the directory stays
// behind), the file to bring back (likewise), the input's and the result's
// names on the remote side, the local input and a pattern that names the
// local result literally (each "%" doubled).
struct RemoteJob {
  std::string send;
  std::string bring_back;
  std::string remote_input;
  std::string remote_pattern;
  std::string local_input;
  std::string local_pattern;
};
RemoteJob MakeRemoteJob(const std::string& input, const std::string& result);

// `text` quoted for a POSIX shell: in single quotes, each "'" as '\''.
std::string ShellQuoted(const std::string& text);

// Runs the batch of `options` (names, pattern and angle filled in) through
// `parallel`, found on PATH. Without -f, a file whose result exists here
// fails before any job starts, as it would locally. Prints, on standard
// error, what the jobs print and, unless -q, the summary line, from
// parallel's job log. Returns the exit status of spinpix-batch: 0 when every
// file turned, 1 when any failed, 2 when parallel could not be run or ended
// with an error of its own. A SIGINT, SIGTERM or SIGHUP goes on to parallel,
// and once it has ended, this process dies by that signal.
int RunOnLogins(const BatchOptions& options);

#endif  // SPINPIX_REMOTE_BATCH_H_
