// SPDX-License-Identifier: MIT
#include "remote_batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "batch_progress.h"
#include "result_naming.h"

namespace {

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `path` as parallel's transfers take it: the directory part stays behind,
// the name alone goes to the job's directory.
std::string KeepDirectoryBehind(const std::string& path) {
  const std::string directory = DirectoryPrefix(path);
  if (directory.empty()) return path;
  return directory + "./" + BaseName(path);
}

std::string LiteralPattern(const std::string& name) {
  std::string pattern;
  for (const char c : name) {
    pattern += c;
    if (c == '%') pattern += '%';
  }
  return pattern;
}

volatile sig_atomic_t parallel_pid = 0;
volatile sig_atomic_t stopped_by = 0;

extern "C" void PassOnSignal(int signal_number) {
  if (stopped_by == 0) stopped_by = signal_number;
  if (parallel_pid > 0) kill(static_cast<pid_t>(parallel_pid), signal_number);
}

// Counts the jobs of parallel's job log that ended with status 0 and those
// that did not. Returns false when the log cannot be read.
bool CountJobLog(const std::string& path, std::size_t& succeeded,
                 std::size_t& failed) {
  std::ifstream log(path);
  if (!log) return false;
  std::string line;
  std::getline(log, line);  // the heading
  while (std::getline(log, line)) {
    // Seq Host Starttime JobRuntime Send Receive Exitval Signal Command,
    // tab-separated.
    std::istringstream fields(line);
    std::string field;
    std::vector<std::string> columns;
    while (columns.size() < 8 && std::getline(fields, field, '\t')) {
      columns.push_back(field);
    }
    if (columns.size() < 8) continue;
    if (columns[6] == "0" && columns[7] == "0") {
      ++succeeded;
    } else {
      ++failed;
    }
  }
  return true;
}

}  // namespace

RemoteJob MakeRemoteJob(const std::string& input, const std::string& result) {
  RemoteJob job;
  job.send = KeepDirectoryBehind(input);
  job.bring_back = KeepDirectoryBehind(result);
  job.remote_input = BaseName(input);
  job.remote_pattern = LiteralPattern(BaseName(result));
  job.local_input = input;
  job.local_pattern = LiteralPattern(result);
  return job;
}

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

namespace {

// Appends to `records` the six NUL-ended fields of each file's job, and
// fails here, with its lines, each file whose result exists without -f.
// Returns how many files failed here.
std::size_t QueueJobs(const BatchOptions& options, std::string& records) {
  std::size_t failed_here = 0;
  for (const std::string& input : options.names) {
    const std::string result = ResultPath(options.pattern, input);
    struct stat existing;
    if (!options.force && lstat(result.c_str(), &existing) == 0) {
      std::string lines = input;
      lines += ": ";
      lines += result;
      lines += " exists; -f replaces it\n";
      lines += input;
      lines += ": failed\n";
      WriteAll(STDERR_FILENO, lines);
      ++failed_here;
      continue;
    }
    const RemoteJob job = MakeRemoteJob(input, result);
    for (const std::string* field :
         {&job.send, &job.bring_back, &job.remote_input, &job.remote_pattern,
          &job.local_input, &job.local_pattern}) {
      records += *field;
      records += '\0';
    }
  }
  return failed_here;
}

// parallel's command line for the jobs of `options`, its job log at `log`.
std::vector<std::string> ParallelArguments(const BatchOptions& options,
                                           const std::string& log) {
  const std::string flags = options.force ? " -f" : "";
  const std::string angle = ShellQuoted(options.angle);
  // A local job runs where this one does (parallel's $OLDPWD, the job
  // having gone to its own directory) on the names as given. No exec:
  // parallel removes the job's directory after the command, in the same
  // shell.
  const std::string command =
      "if [ \"$PARALLEL_SSHLOGIN\" = : ]; then cd \"$OLDPWD\" && "
      "spinpix-batch -q -j 1" +
      flags + " -o {6} -- " + angle + " {5}; else spinpix-batch -q -j 1" +
      flags + " -L {5} -o {4} -- " + angle + " {3}; fi";
  std::vector<std::string> arguments = {
      "parallel",   "--will-cite",  "-0",        "-N",        "6",
      "--sshlogin", options.logins, "--workdir", "...",       "--transferfile",
      "{1}",        "--return",     "{2}",       "--cleanup", "--joblog",
      log,          "--halt",       "never",     command};
  if (options.jobs != 0) {
    arguments.insert(arguments.begin() + 1,
                     {"--jobs", std::to_string(options.jobs)});
  }
  return arguments;
}

// Runs `arguments` (parallel) with `records` on its standard input and its
// standard output on this process's standard error, passing SIGINT, SIGTERM
// and SIGHUP on to it, and dies by such a signal once parallel has ended.
// Returns false when it could not be started; otherwise its wait status is
// in `wait_status`.
bool RunParallel(std::vector<std::string> arguments, const std::string& records,
                 int& wait_status) {
  int feed[2];
  if (pipe2(feed, O_CLOEXEC) != 0) {
    std::perror("spinpix-batch: pipe");
    return false;
  }
  struct sigaction pass_on = {};
  pass_on.sa_handler = PassOnSignal;
  sigemptyset(&pass_on.sa_mask);
  struct sigaction previous[3];
  const int caught[3] = {SIGINT, SIGTERM, SIGHUP};
  bool installed[3] = {};
  for (int i = 0; i < 3; ++i) {
    installed[i] = sigaction(caught[i], nullptr, &previous[i]) == 0 &&
                   previous[i].sa_handler != SIG_IGN &&
                   sigaction(caught[i], &pass_on, nullptr) == 0;
  }

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(feed[0], STDIN_FILENO);
    // parallel's standard output is this run's standard error, where the
    // jobs' messages belong.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    for (int i = 0; i < 3; ++i) {
      if (installed[i]) sigaction(caught[i], &previous[i], nullptr);
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execvp("parallel", argv.data());
    std::fprintf(stderr, "spinpix-batch: parallel could not be run (%s)\n",
                 std::strerror(errno));
    _exit(127);
  }
  close(feed[0]);
  if (pid < 0) {
    close(feed[1]);
    std::perror("spinpix-batch: fork");
    return false;
  }
  parallel_pid = pid;
  signal(SIGPIPE, SIG_IGN);
  WriteAll(feed[1], records);
  close(feed[1]);
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  parallel_pid = 0;
  if (stopped_by != 0) {
    const int signal_number = stopped_by;
    signal(signal_number, SIG_DFL);
    raise(signal_number);
    _exit(128 + signal_number);
  }
  for (int i = 0; i < 3; ++i) {
    if (installed[i]) sigaction(caught[i], &previous[i], nullptr);
  }
  return true;
}

}  // namespace

int RunOnLogins(const BatchOptions& options) {
  std::string records;
  std::size_t failed = QueueJobs(options, records);
  std::size_t succeeded = 0;
  int status = 0;
  if (!records.empty()) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string log_name =
        std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
        "/spinpix-batch-joblog-XXXXXX";
    std::vector<char> log_buffer(log_name.begin(), log_name.end());
    log_buffer.push_back('\0');
    const int log_fd = mkstemp(log_buffer.data());
    if (log_fd < 0) {
      std::fprintf(stderr, "spinpix-batch: no job log could be made (%s)\n",
                   std::strerror(errno));
      return 2;
    }
    close(log_fd);
    const std::string log(log_buffer.data());
    // parallel's default transfer options, and --old-args: without it,
    // rsync 3.2.4 and later quote again the names that parallel has quoted,
    // and finds no result for a name with a space or a quote.
    setenv("PARALLEL_RSYNC_OPTS", "-rlDzR --old-args", 0);
    int wait_status = 0;
    const bool ran = RunParallel(ParallelArguments(options, log), records,
                                 wait_status);
    const bool log_read = ran && CountJobLog(log, succeeded, failed);
    unlink(log.c_str());
    if (!ran) return 2;
    if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) > 101 ||
        !log_read) {
      std::fprintf(stderr, "spinpix-batch: parallel ended with %s %d\n",
                   WIFEXITED(wait_status) ? "status" : "signal",
                   WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                          : WTERMSIG(wait_status));
      status = 2;
    }
    // Jobs that the log does not show never ran.
    if (succeeded + failed < options.names.size()) {
      failed = options.names.size() - succeeded;
    }
  }
  if (!options.quiet) {
    std::fprintf(stderr, "%s\n",
                 SummaryLine(succeeded, options.names.size(), failed).c_str());
  }
  if (status != 0) return status;
  return failed == 0 ? 0 : 1;
}
