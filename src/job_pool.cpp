// SPDX-License-Identifier: MIT
#include "job_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "batch_progress.h"
#include "confined_read.h"

namespace {

// One worker process and this side's ends of its three pipes: `command`
// carries job numbers to it, `status` one byte back per job (1: succeeded),
// `output` both its standard streams.
struct Worker {
  // -1 marks a slot with no process, before Spawn succeeds or after EndWorker has reaped it;
  // Assign and the poll loop skip such slots.
  pid_t pid = -1;
  // May be -1 while the process still runs: the worker then finishes its current job and gets no
  // other.
  int command = -1;
  int status = -1;
  int output = -1;
  // The job it is on, or -1 when idle.
  long job = -1;
  std::string partial;  // an unfinished line of its output
};

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// An end of file part-way through counts as failure just like one at the start, so a truncated job
// number is never used.
bool ReadFull(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  std::size_t at = 0;
  while (at < size) {
    const ssize_t got = read(fd, bytes + at, size - at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += static_cast<std::size_t>(got);
  }
  return true;
}

// The worker's loop: job numbers in, a status byte out per job, until the
// command pipe ends. Never returns.
[[noreturn]] void ServeJobs(int command, int status, PoolJob job,
                            void* context) {
  for (;;) {
    uint64_t index = 0;
    if (!ReadFull(command, &index, sizeof index)) break;
    const bool succeeded = job(static_cast<std::size_t>(index), context);
    // The flushes must precede the verdict byte: on that byte the parent drains the output pipe
    // and closes the job, so text flushed later would be lost to this job's label.
    std::fflush(stdout);
    std::fflush(stderr);
    const char verdict = succeeded ? 1 : 0;
    while (write(status, &verdict, 1) < 0 && errno == EINTR) {
    }
  }
  ReapReaders();
  std::fflush(stdout);
  std::fflush(stderr);
  // _exit skips the atexit handlers and static destructors that the fork copied from the parent.
  _exit(0);
}

// Runs numbered jobs on forked workers, one job in flight per worker. Run prepares the signals,
// then starts slots with Spawn and Assign. Its poll loop passes output through ReadOutput and
// EmitLines to Emit. A status byte ends a job through FinishJob and brings the next Assign, while
// the end of a status pipe leads to EndWorker and, if jobs remain, a new Spawn. Counts gather in
// outcome_, whose nonzero signal also stops further assignments.
class Pool {
 public:
  Pool(const std::vector<std::string>& labels, PoolJob job, void* context,
       bool show_progress)
      : labels_(labels),
        job_(job),
        context_(context),
        show_progress_(show_progress) {}

  PoolOutcome Run(unsigned jobs);

 private:
  bool Spawn(Worker& worker);
  void Assign(Worker& worker);
  void ReadOutput(Worker& worker);
  void EmitLines(Worker& worker, bool finish);
  void Emit(const std::string& label, const std::string& line);
  void FinishJob(Worker& worker, bool succeeded);
  void EndWorker(Worker& worker);
  void OnSignal(int signal_number);
  void DrawProgress(bool force);

  // Held by reference, so the caller's vector must outlive the pool. A label's index is also its
  // job number.
  const std::vector<std::string>& labels_;
  PoolJob job_;
  void* context_;
  bool show_progress_;
  std::vector<Worker> workers_;
  // The first job not yet handed out; it advances only once a worker's pipe has taken the number,
  // or when Run gives the job up as unstartable.
  std::size_t next_ = 0;
  PoolOutcome outcome_;
  int signals_ = -1;
  sigset_t previous_mask_{};
  void (*previous_pipe_)(int) = SIG_DFL;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_;
  bool progress_shown_ = false;
};

bool Pool::Spawn(Worker& worker) {
  int command[2];
  int status[2];
  int output[2];
  if (pipe2(command, O_CLOEXEC) != 0) return false;
  if (pipe2(status, O_CLOEXEC) != 0) {
    close(command[0]);
    close(command[1]);
    return false;
  }
  if (pipe2(output, O_CLOEXEC) != 0) {
    for (const int fd : {command[0], command[1], status[0], status[1]}) {
      close(fd);
    }
    return false;
  }
  // Text still buffered at the fork would exist in both processes and be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    for (const int fd :
         {command[0], command[1], status[0], status[1], output[0], output[1]}) {
      close(fd);
    }
    return false;
  }
  if (pid == 0) {
    // The child inherits the parent's ends of its siblings' pipes. If it kept a sibling's command
    // end open, that sibling would not see end of file when the parent closes its own copy, and
    // would wait for jobs forever.
    for (Worker& other : workers_) {
      CloseFd(other.command);
      CloseFd(other.status);
      CloseFd(other.output);
    }
    close(signals_);
    close(command[1]);
    close(status[0]);
    close(output[0]);
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    close(output[1]);
    // Whole lines, in the order written, whichever stream they are on.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The parent ignores SIGPIPE and blocks the stop signals. Without restoring both here, a
    // signal forwarded by OnSignal would stay pending in the worker instead of acting on it.
    std::signal(SIGPIPE, previous_pipe_);
    sigprocmask(SIG_SETMASK, &previous_mask_, nullptr);
    ServeJobs(command[0], status[1], job_, context_);
  }
  close(command[0]);
  close(status[1]);
  close(output[1]);
  // ReadOutput reads until EAGAIN, so the parent's end must not block. The worker's write end is a
  // separate open file description and stays blocking.
  fcntl(output[0], F_SETFL, fcntl(output[0], F_GETFL) | O_NONBLOCK);
  worker.pid = pid;
  worker.command = command[1];
  worker.status = status[0];
  worker.output = output[0];
  worker.job = -1;
  worker.partial.clear();
  return true;
}

void Pool::Assign(Worker& worker) {
  // Does nothing for an empty slot, a busy worker or one whose command pipe is closed, so callers
  // need not check first.
  if (worker.pid < 0 || worker.job >= 0 || worker.command < 0) return;
  if (outcome_.signal != 0 || next_ >= labels_.size()) {
    // No more work: the worker ends at the end of its command pipe.
    CloseFd(worker.command);
    return;
  }
  const uint64_t index = next_;
  // Eight bytes are below PIPE_BUF, so the pipe takes the number whole or not at all. On failure
  // next_ stays put and the same job goes to another worker.
  if (write(worker.command, &index, sizeof index) !=
      static_cast<ssize_t>(sizeof index)) {
    CloseFd(worker.command);
    return;
  }
  worker.job = static_cast<long>(next_++);
}

void Pool::Emit(const std::string& label, const std::string& line) {
  std::string text;
  // Wipes the progress line before printing over it; clearing the flag lets the next DrawProgress
  // repaint without waiting out its interval.
  if (progress_shown_) text = "\r\033[K";
  progress_shown_ = false;
  text += label;
  text += ": ";
  text += line;
  text += '\n';
  WriteAll(STDERR_FILENO, text);
}

void Pool::EmitLines(Worker& worker, bool finish) {
  // The conditional yields a temporary string, and binding it to this reference keeps it alive for
  // the whole function.
  const std::string& label = worker.job >= 0
                                 ? labels_[static_cast<std::size_t>(worker.job)]
                                 : std::string("spinpix-batch");
  std::size_t start = 0;
  for (;;) {
    const std::size_t newline = worker.partial.find('\n', start);
    if (newline == std::string::npos) break;
    Emit(label, worker.partial.substr(start, newline - start));
    start = newline + 1;
  }
  // Keeps the unfinished tail for the next read: from "a\nb", "a" is printed and "b" stays, unless
  // finish is set, which prints "b" too.
  worker.partial.erase(0, start);
  if (finish && !worker.partial.empty()) {
    Emit(label, worker.partial);
    worker.partial.clear();
  }
}

void Pool::ReadOutput(Worker& worker) {
  char buffer[65536];
  while (worker.output >= 0) {
    const ssize_t got = read(worker.output, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;  // EAGAIN: all there is for now
    if (got == 0) {
      CloseFd(worker.output);
      break;
    }
    worker.partial.append(buffer, static_cast<std::size_t>(got));
  }
  EmitLines(worker, false);
}

// Requires a worker that is on a job, since worker.job indexes labels_. The leftover output goes
// out first, while the label still applies, and the job is cleared last.
void Pool::FinishJob(Worker& worker, bool succeeded) {
  EmitLines(worker, true);
  const std::string& label = labels_[static_cast<std::size_t>(worker.job)];
  if (succeeded) {
    ++outcome_.succeeded;
  } else {
    ++outcome_.failed;
    Emit(label, "failed");
  }
  worker.job = -1;
}

void Pool::EndWorker(Worker& worker) {
  int status = 0;
  while (waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Bytes written before the exit remain in the pipe, so this last drain after the wait catches
  // the dying worker's final words.
  ReadOutput(worker);
  if (worker.job >= 0) {
    // Ended in a job: the job failed, unless the run is being stopped.
    if (outcome_.signal == 0) {
      char how[128];
      if (WIFSIGNALED(status)) {
        std::snprintf(how, sizeof how, "the job ended on signal %d (%s)",
                      WTERMSIG(status), strsignal(WTERMSIG(status)));
      } else {
        std::snprintf(how, sizeof how, "the job ended with status %d",
                      WEXITSTATUS(status));
      }
      // Flushing the unfinished line first puts the cause after the job's own output and before
      // the "failed" line that FinishJob adds.
      EmitLines(worker, true);
      Emit(labels_[static_cast<std::size_t>(worker.job)], how);
      FinishJob(worker, false);
    } else {
      // A job cut short by a stop is counted neither as succeeded nor as failed.
      EmitLines(worker, true);
    }
  }
  CloseFd(worker.command);
  CloseFd(worker.status);
  CloseFd(worker.output);
  worker.pid = -1;
  worker.job = -1;
}

// The first signal wins and later ones are dropped. Closing the command pipes lets a worker that
// outlives the signal end after its current job; the poll loop keeps running until the workers are
// reaped.
void Pool::OnSignal(int signal_number) {
  if (outcome_.signal != 0) return;
  outcome_.signal = signal_number;
  for (Worker& worker : workers_) {
    if (worker.pid > 0) kill(worker.pid, signal_number);
    CloseFd(worker.command);
  }
}

void Pool::DrawProgress(bool force) {
  if (!show_progress_) return;
  const auto now = std::chrono::steady_clock::now();
  // Unforced redraws are held to one per 200 ms, but a line that Emit has wiped is redrawn at
  // once.
  if (!force && progress_shown_ &&
      now - drawn_ < std::chrono::milliseconds(200)) {
    return;
  }
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  WriteAll(STDERR_FILENO,
           "\r\033[K" + ProgressLine(outcome_.succeeded + outcome_.failed,
                                     labels_.size(), outcome_.failed, elapsed));
  progress_shown_ = true;
  drawn_ = now;
}

PoolOutcome Pool::Run(unsigned jobs) {
  start_ = std::chrono::steady_clock::now();
  sigset_t caught;
  sigemptyset(&caught);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction now;
    // A signal already ignored on entry, as SIGHUP is under nohup, stays out of the set and
    // remains ignored.
    if (sigaction(signal_number, nullptr, &now) == 0 &&
        (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN) {
      continue;
    }
    sigaddset(&caught, signal_number);
  }
  // signalfd delivers only signals that are blocked; unblocked, they would take their usual
  // action. The saved mask serves both the workers and the restore at the end.
  sigprocmask(SIG_BLOCK, &caught, &previous_mask_);
  signals_ = signalfd(-1, &caught, SFD_CLOEXEC | SFD_NONBLOCK);
  // A standard error that no one reads any more ends no run half-way: the
  // lines are lost, the files are still turned, and no worker is left to
  // die in a write with its temporary file in place.
  previous_pipe_ = std::signal(SIGPIPE, SIG_IGN);

  std::size_t count = labels_.size();
  // No more workers than jobs: 8 asked for with 3 labels starts 3, and with no labels the loop
  // below ends on its first pass.
  if (jobs < count) count = jobs;
  // Sized once before the first Spawn, because the child walks workers_ to close inherited
  // descriptors and references to the slots are held across calls.
  workers_.resize(count);
  for (Worker& worker : workers_) {
    if (!Spawn(worker)) {
      std::fprintf(stderr,
                   "spinpix-batch: a worker could not be started (%s)\n",
                   std::strerror(errno));
      // The workers already started carry on with all the jobs; the remaining slots keep pid -1.
      break;
    }
    Assign(worker);
  }
  DrawProgress(true);

  std::vector<pollfd> polled;
  for (;;) {
    polled.clear();
    polled.push_back({signals_, POLLIN, 0});
    bool alive = false;
    for (const Worker& worker : workers_) {
      if (worker.pid < 0) continue;
      alive = true;
      // ReadOutput may have closed this descriptor while the process lives; poll ignores a
      // negative one.
      polled.push_back({worker.output, POLLIN, 0});
      polled.push_back({worker.status, POLLIN, 0});
    }
    if (!alive) break;
    // The 250 ms timeout keeps the elapsed time on the progress line moving when nothing happens;
    // without a progress line the wait has no limit.
    const int ready = poll(polled.data(), polled.size(),
                           show_progress_ ? 250 : -1);
    if (ready < 0 && errno != EINTR) break;

    signalfd_siginfo info;
    if (signals_ >= 0 && read(signals_, &info, sizeof info) ==
                             static_cast<ssize_t>(sizeof info)) {
      OnSignal(static_cast<int>(info.ssi_signo));
    }
    for (Worker& worker : workers_) {
      if (worker.pid < 0) continue;
      ReadOutput(worker);
      pollfd status_poll = {worker.status, POLLIN, 0};
      // Asks again with a zero timeout because the status pipe is blocking: reading it for a
      // worker still busy would stall all the others.
      if (poll(&status_poll, 1, 0) <= 0) continue;
      char verdict = 0;
      ssize_t got;
      do {
        got = read(worker.status, &verdict, 1);
      } while (got < 0 && errno == EINTR);
      if (got == 1 && worker.job >= 0) {
        // Everything the job printed is in the output pipe by now.
        ReadOutput(worker);
        FinishJob(worker, verdict == 1);
        Assign(worker);
        DrawProgress(true);
      } else {
        EndWorker(worker);
        // The replacement takes the same slot and starts with the next job; the one its
        // predecessor died in is already counted and is not retried.
        if (outcome_.signal == 0 && next_ < labels_.size() && Spawn(worker)) {
          Assign(worker);
        }
      }
    }
    DrawProgress(false);
  }

  // Jobs that no worker could be started for.
  for (; outcome_.signal == 0 && next_ < labels_.size(); ++next_) {
    Emit(labels_[next_], "no worker could be started for it");
    Emit(labels_[next_], "failed");
    ++outcome_.failed;
  }
  if (progress_shown_) WriteAll(STDERR_FILENO, "\r\033[K");
  if (signals_ >= 0) close(signals_);
  // Signals that arrived after the last read of the descriptor are still
  // pending: one that came before the end stops the run all the same.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  if (outcome_.signal == 0) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      if (sigismember(&caught, signal_number) &&
          sigismember(&pending, signal_number)) {
        outcome_.signal = signal_number;
        break;
      }
    }
  }
  std::signal(SIGPIPE, previous_pipe_);
  sigprocmask(SIG_SETMASK, &previous_mask_, nullptr);
  return outcome_;
}

}  // namespace

PoolOutcome RunJobPool(const std::vector<std::string>& labels, unsigned jobs,
                       PoolJob job, void* context, bool show_progress) {
  Pool pool(labels, job, context, show_progress);
  // Zero is raised to one, since a pool without workers would report each label as failed.
  return pool.Run(jobs == 0 ? 1 : jobs);
}
