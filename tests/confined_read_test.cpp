// SPDX-License-Identifier: MIT
#include "confined_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <sstream>
#include <string>
#include <thread>

#include "bitmap_memory.h"
#include "confinement.h"
#include "image_io.h"
#include "output_relay.h"
#include "read_bounds.h"
#include "reader/protocol.h"
#include "reader/reaping.h"
#include "reader/waiting.h"
#include "reader_filter.h"
#include "rotation.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Set by a test before a read, seen by its reader in the child (the child
// is a copy of this process).
std::string g_other_file;
uint64_t g_input_size = 0;
dev_t g_null_device = 0;
uint64_t g_available = 0;

std::string NotFound(const std::string& path) {
  return "File \"" + path + "\" not found.\n";
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Framed(const std::string& format, const std::string& text) {
  return "\n*** " + format + " Format\n" + text + " ***\n";
}

class ConfinedReadTest : public TempDirectoryTest {
 protected:
  void SetUp() override {
    TempDirectoryTest::SetUp();
    if (HasFatalFailure()) return;
    input_ = (dir_ / "input.png").string();
    // Noise, so that the file is large enough (over 64 KiB) for the reader
    // to learn its size from a header-only read first.
    BitmapPtr image = MakeRandomBitmap(160, 150, 24, 7);
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, image.get(), input_.c_str(), 0));
    g_input_size = fs::file_size(input_);
    struct stat null;
    ASSERT_EQ(stat("/dev/null", &null), 0);
    g_null_device = null.st_rdev;
    g_other_file = (dir_ / "other.txt").string();
    std::FILE* other = std::fopen(g_other_file.c_str(), "w");
    ASSERT_NE(other, nullptr);
    std::fputs("not the input\n", other);
    std::fclose(other);
  }

  // Reads input_ with `reader` and returns what was printed; the bitmap,
  // if any, goes to `result`.
  // `wall_seconds` as ReadInConfinedChild takes it.
  std::string Read(ImageReader reader, BitmapPtr* result = nullptr,
                   uint64_t wall_seconds = 0) {
    FIBITMAP* bitmap = nullptr;
    std::string output = CaptureOutput(1, [&] {
      bitmap = ReadInConfinedChild(input_.c_str(), 0, reader, wall_seconds);
    });
    if (result != nullptr) {
      result->reset(bitmap);
    } else if (bitmap != nullptr) {
      FreeImage_Unload(bitmap);
      ADD_FAILURE() << "unexpected bitmap";
    }
    return output;
  }

  std::string input_;

 public:
  std::string ReadWith(ImageReader reader) { return Read(reader); }
};

// ---------------------------------------------------------------------------
// What the confinement forbids: each call kills the reader, which is then
// reported like any reader that crashed.

struct ForbiddenCase {
  const char* name;
  void (*attempt)();
  // Let through in a build with AddressSanitizer, whose allocator needs it.
  bool sanitizer_needs_it = false;
};

void PrintTo(const ForbiddenCase& c, std::ostream* out) { *out << c.name; }

void OpenForWriting() {
  open((g_other_file + ".new").c_str(), O_WRONLY | O_CREAT, 0600);
}
void OpenForReadingAndWriting() { open(g_other_file.c_str(), O_RDWR); }
void Truncate() { open(g_other_file.c_str(), O_RDONLY | O_TRUNC); }
void Execute() { execl("/bin/true", "true", static_cast<char*>(nullptr)); }
void Fork() { fork(); }
void StartThread() {
  std::thread thread([] {});
  thread.join();
}
void OpenSocket() { socket(AF_INET, SOCK_STREAM, 0); }
void SignalParent() { kill(getppid(), SIGCONT); }
void Trace() { ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }
void MapExecutable() {
  (void)mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
             -1, 0);
}
void WriteElsewhere() {
  // The reader's own /dev/null is a descriptor it may not write to.
  const char text[] = "written through another descriptor\n";
  (void)!write(kReaderNullFd, text, sizeof text - 1);
}
void RaiseLimit() {
  const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_CPU, &unlimited);
}
// What reaches outside the reader through standard output, standard error
// and the channel (3) beyond writing: seeking them, reading standard output
// (a terminal reads keystrokes), mapping them, or copying them to a number
// the rules do not know.
void SeekOutput() { lseek(STDOUT_FILENO, 0, SEEK_SET); }
void SeekError() { lseek(STDERR_FILENO, 0, SEEK_SET); }
void SeekChannel() { lseek(kReaderChannelFd, 0, SEEK_SET); }
void ReadOutput() {
  char byte;
  (void)!read(STDOUT_FILENO, &byte, 1);
}
void MapOutput() {
  (void)mmap(nullptr, 4096, PROT_READ, MAP_SHARED, STDOUT_FILENO, 0);
}
void CopyOutput() { (void)!dup(STDOUT_FILENO); }
void CopyOutputTo() { dup2(STDOUT_FILENO, 20); }
void CopyOutputByFcntl() { fcntl(STDOUT_FILENO, F_DUPFD, 20); }
// fcntl commands that set something: an owner and its signal (which the
// kernel sends to any process the user may signal), flags (O_APPEND,
// O_ASYNC), a lease, a notification, a lock, a pipe size, seals; and a
// command the rules do not name.
// The tool's process id, taken before the fork (getppid itself is refused).
pid_t g_tool = 0;

void SetOwner() { fcntl(STDOUT_FILENO, F_SETOWN, g_tool); }
void SetOwnerEx() {
  struct f_owner_ex owner = {F_OWNER_PID, g_tool};
  fcntl(STDOUT_FILENO, F_SETOWN_EX, &owner);
}
void SetSignal() { fcntl(STDOUT_FILENO, F_SETSIG, SIGKILL); }
void SetFlags() { fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK); }
void SetLease() { fcntl(STDIN_FILENO, F_SETLEASE, F_RDLCK); }
void Notify() { fcntl(STDIN_FILENO, F_NOTIFY, DN_MODIFY); }
void SetPipeSize() { fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 4096); }
void AddSeals() { fcntl(STDIN_FILENO, F_ADD_SEALS, F_SEAL_WRITE); }
void Lock() {
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  fcntl(STDIN_FILENO, F_SETLK, &lock);
}
void UnnamedCommand() { fcntl(STDIN_FILENO, 0x7FFF, 0); }
// No file is opened, not even the input by its name, nor the tool's output
// through /proc (a pipe's read end would take the tool's pending output).
std::string g_input_path;
void OpenInputByPath() { open(g_input_path.c_str(), O_RDONLY); }
void OpenToolOutput() { open("/proc/self/fd/1", O_RDONLY); }
void OpenAt() { (void)openat(AT_FDCWD, g_other_file.c_str(), O_RDONLY); }
void OpenAt2() {
  struct {
    uint64_t flags, mode, resolve;
  } how = {O_RDONLY, 0, 0};
  syscall(SYS_openat2, AT_FDCWD, g_other_file.c_str(), &how, sizeof how);
}
void OpenPathOnly() { open("/etc/passwd", O_PATH); }
// No path looked up.
void Access() { (void)access("/etc/shadow", F_OK); }
void AccessAt2() { syscall(SYS_faccessat2, AT_FDCWD, "/etc/shadow", F_OK, 0); }
void ReadLink() {
  char target[256];
  (void)!readlink("/proc/self/cwd", target, sizeof target);
}
void ReadLinkAt() {
  char target[256];
  (void)!readlinkat(AT_FDCWD, "/proc/self/exe", target, sizeof target);
}
void GetWorkingDirectory() {
  char directory[4096];
  (void)!getcwd(directory, sizeof directory);
}
// No other process looked at.
void AffinityOfTool() {
  cpu_set_t set;
  sched_getaffinity(g_tool, sizeof set, &set);
}
void LimitsOfTool() {
  struct rlimit limit;
  prlimit(g_tool, RLIMIT_NOFILE, nullptr, &limit);
}
// Advice the C library never gives.
void Poison() {
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  madvise(page, 4096, MADV_HWPOISON);
}
void MergePages() {
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  madvise(page, 4096, MADV_MERGEABLE);
}

// Outward descriptors behind upper bits that the kernel drops (none where
// longs have 32 bits, and the calls then name them plainly).
constexpr unsigned long kUpperBits = ~0UL ^ 0xFFFFFFFFUL;
void CopyChannelBehindUpperBits() {
  syscall(SYS_dup, kUpperBits | kReaderChannelFd);
}
void CopySavedOutputBehindUpperBits() {
  syscall(SYS_dup2, kUpperBits | kReaderSavedOutputFd, 9);
}
void SeekChannelBehindUpperBits() {
  syscall(SYS_lseek, kUpperBits | kReaderChannelFd, 0, SEEK_SET);
}
void ReadOutputBehindUpperBits() {
  char byte;
  syscall(SYS_pread64, kUpperBits | STDOUT_FILENO, &byte, 1, 0);
}
// A futex shared between processes (as one on a shared mapping would be).
void WakeSharedFutex() {
  static uint32_t word = 0;
  syscall(SYS_futex, &word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}
// The processor-time clock of process 1, and of a thread.
constexpr clockid_t kInitCpuClock = static_cast<clockid_t>((~1u << 3) | 2u);
void ReadInitsClock() {
  struct timespec time;
  syscall(SYS_clock_gettime, kInitCpuClock, &time);
}
void ProbeInitsClock() {
  struct timespec time;
  syscall(SYS_clock_getres, kInitCpuClock, &time);
}
void NameTheHost() {
  struct utsname name;
  uname(&name);
}

// The reader under test: names PNG as the format, then makes the forbidden
// call; returns normally only if the call was let through.
thread_local void (*g_attempt)() = nullptr;

FIBITMAP* AttemptingReader(const char*, const InputSource&, int,
                           FormatHook hook, void* context) {
  hook(FIF_PNG, context);
  g_attempt();
  std::printf("let through\n");
  return nullptr;
}

class ForbiddenCallTest : public ConfinedReadTest,
                          public ::testing::WithParamInterface<ForbiddenCase> {
};

TEST_P(ForbiddenCallTest, KillsReader) {
#if defined(__SANITIZE_ADDRESS__)
  if (GetParam().sanitizer_needs_it) {
    GTEST_SKIP() << "allowed under AddressSanitizer";
  }
#endif
  g_attempt = GetParam().attempt;
  g_tool = getpid();
  g_input_path = input_;
  EXPECT_EQ(
      Read(AttemptingReader),
      Framed("PNG", "The reader stopped on signal 31 (Bad system call).") +
          NotFound(input_));
  EXPECT_FALSE(fs::exists(g_other_file + ".new"));
  EXPECT_EQ(fs::file_size(g_other_file), 14u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ForbiddenCallTest,
    ::testing::Values(
        ForbiddenCase{"open_for_writing", OpenForWriting},
        ForbiddenCase{"open_for_reading_and_writing", OpenForReadingAndWriting},
        ForbiddenCase{"open_truncating", Truncate},
        ForbiddenCase{"exec", Execute}, ForbiddenCase{"fork", Fork},
        ForbiddenCase{"thread", StartThread},
        ForbiddenCase{"socket", OpenSocket},
        ForbiddenCase{"signal_parent", SignalParent},
        ForbiddenCase{"ptrace", Trace},
        ForbiddenCase{"executable_memory", MapExecutable},
        ForbiddenCase{"write_other_descriptor", WriteElsewhere},
        ForbiddenCase{"raise_limit", RaiseLimit},
        ForbiddenCase{"seek_output", SeekOutput},
        ForbiddenCase{"seek_error", SeekError},
        ForbiddenCase{"seek_channel", SeekChannel},
        ForbiddenCase{"read_output", ReadOutput},
        ForbiddenCase{"map_output", MapOutput},
        ForbiddenCase{"copy_output", CopyOutput},
        ForbiddenCase{"copy_output_to", CopyOutputTo},
        ForbiddenCase{"copy_output_by_fcntl", CopyOutputByFcntl},
        ForbiddenCase{"fcntl_setown", SetOwner},
        ForbiddenCase{"fcntl_setown_ex", SetOwnerEx},
        ForbiddenCase{"fcntl_setsig", SetSignal},
        ForbiddenCase{"fcntl_setfl", SetFlags},
        ForbiddenCase{"fcntl_setlease", SetLease},
        ForbiddenCase{"fcntl_notify", Notify},
        ForbiddenCase{"fcntl_setpipe_sz", SetPipeSize},
        ForbiddenCase{"fcntl_add_seals", AddSeals},
        ForbiddenCase{"fcntl_setlk", Lock},
        ForbiddenCase{"fcntl_unnamed", UnnamedCommand},
        ForbiddenCase{"open_input_by_path", OpenInputByPath},
        ForbiddenCase{"open_tool_output", OpenToolOutput},
        ForbiddenCase{"openat", OpenAt}, ForbiddenCase{"openat2", OpenAt2},
        ForbiddenCase{"open_path_only", OpenPathOnly},
        ForbiddenCase{"access", Access}, ForbiddenCase{"faccessat2", AccessAt2},
        ForbiddenCase{"readlink", ReadLink},
        ForbiddenCase{"readlinkat", ReadLinkAt},
        ForbiddenCase{"getcwd", GetWorkingDirectory},
        ForbiddenCase{"affinity_of_tool", AffinityOfTool},
        ForbiddenCase{"limits_of_tool", LimitsOfTool},
        ForbiddenCase{"dup_channel_behind_upper_bits",
                      CopyChannelBehindUpperBits},
        ForbiddenCase{"dup2_saved_output_behind_upper_bits",
                      CopySavedOutputBehindUpperBits},
        ForbiddenCase{"lseek_channel_behind_upper_bits",
                      SeekChannelBehindUpperBits},
        ForbiddenCase{"pread_output_behind_upper_bits",
                      ReadOutputBehindUpperBits},
        ForbiddenCase{"shared_futex", WakeSharedFutex},
        ForbiddenCase{"clock_gettime_of_another_process", ReadInitsClock},
        ForbiddenCase{"clock_getres_of_another_process", ProbeInitsClock},
        ForbiddenCase{"uname", NameTheHost},
        ForbiddenCase{"madvise_hwpoison", Poison, true},
        ForbiddenCase{"madvise_mergeable", MergePages, true}),
    [](const ::testing::TestParamInfo<ForbiddenCase>& info) {
      return std::string(info.param.name);
    });

// Makes `fd` a copy of `replacement` while `body` runs, then puts it back.
void WithDescriptor(int fd, int replacement,
                    const std::function<void()>& body) {
  std::fflush(stdout);
  const int saved = dup(fd);
  dup2(replacement, fd);
  body();
  std::fflush(stdout);
  dup2(saved, fd);
  close(saved);
}

// A process of the test's own that waits to be killed; the reader's
// victim, were its owner signals let through.
pid_t StartVictim() {
  const pid_t victim = fork();
  if (victim == 0) {
    while (true) pause();
  }
  return victim;
}

// True when `victim` had not been sent a signal that ends it; it is then
// ended and reaped. (A kill is marked on its target before the call that
// sends it returns, so the SIGTERM sent here ends it only if nothing else
// had.)
bool SurvivedAndEnd(pid_t victim) {
  kill(victim, SIGTERM);
  int status = 0;
  waitpid(victim, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
}

// What is in the pipe `ends`; then closes its read end while the write end
// is still open, which is what sends the write end's owner signal, and then
// the write end.
std::string TakeAndCloseReadEnd(const int ends[2]) {
  fcntl(ends[0], F_SETFL, O_NONBLOCK);
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(ends[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(ends[0]);
  close(ends[1]);
  return text;
}

pid_t g_victim = 0;

// Asks for `g_victim` to get SIGKILL whenever the pipe on standard output
// is read: F_SETOWN, F_SETSIG and O_ASYNC on it, then a write.
FIBITMAP* OwnerSignalReader(const char*, const InputSource&, int,
                            FormatHook hook, void* context) {
  hook(FIF_PNG, context);
  fcntl(STDOUT_FILENO, F_SETOWN, g_victim);
  fcntl(STDOUT_FILENO, F_SETSIG, SIGKILL);
  fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_ASYNC);
  std::printf("let through\n");
  return nullptr;
}

TEST_F(ConfinedReadTest, OwnerSignalReachesNoOtherProcess) {
  g_victim = StartVictim();
  ASSERT_GT(g_victim, 0);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  FIBITMAP* bitmap = nullptr;
  WithDescriptor(STDOUT_FILENO, pipe_ends[1], [&] {
    bitmap = ReadInConfinedChild(input_.c_str(), 0, OwnerSignalReader);
  });
  const std::string output = TakeAndCloseReadEnd(pipe_ends);
  EXPECT_EQ(bitmap, nullptr);
  EXPECT_EQ(
      output,
      Framed("PNG", "The reader stopped on signal 31 (Bad system call).") +
          NotFound(input_));
  EXPECT_TRUE(SurvivedAndEnd(g_victim));
}

// A log that standard output goes to, and what a taken-over reader does to
// reach its start.
struct LogCase {
  const char* name;
  int open_flags;  // besides O_WRONLY
  void (*attempt)();
};

void PrintTo(const LogCase& c, std::ostream* out) { *out << c.name; }

void ClearAppendAndSeek() {
  fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) & ~O_APPEND);
  lseek(STDOUT_FILENO, 0, SEEK_SET);
}

thread_local void (*g_log_attempt)() = nullptr;

FIBITMAP* OverwritingReader(const char*, const InputSource&, int,
                            FormatHook hook, void* context) {
  hook(FIF_PNG, context);
  g_log_attempt();
  std::printf("OVERWRITTEN");
  return nullptr;
}

class LogTest : public ConfinedReadTest,
                public ::testing::WithParamInterface<LogCase> {};

TEST_P(LogTest, KeepsWhatWasWrittenBefore) {
  const std::string log = (dir_ / "log").string();
  const std::string earlier = "earlier output of the batch\n";
  {
    std::FILE* file = std::fopen(log.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(earlier.c_str(), file);
    std::fclose(file);
  }
  // As the shell leaves it after `exec >>log` or `exec >log; echo ...`:
  // the offset at the end.
  const int fd = open(log.c_str(), O_WRONLY | GetParam().open_flags);
  ASSERT_GE(fd, 0);
  ASSERT_GE(lseek(fd, 0, SEEK_END), 0);
  g_log_attempt = GetParam().attempt;
  FIBITMAP* bitmap = nullptr;
  WithDescriptor(STDOUT_FILENO, fd, [&] {
    bitmap = ReadInConfinedChild(input_.c_str(), 0, OverwritingReader);
  });
  close(fd);
  EXPECT_EQ(bitmap, nullptr);
  EXPECT_EQ(
      ReadWholeFile(log),
      earlier +
          Framed("PNG", "The reader stopped on signal 31 (Bad system call).") +
          NotFound(input_));
}

INSTANTIATE_TEST_SUITE_P(
    Logs, LogTest,
    ::testing::Values(LogCase{"appended_clear_append", O_APPEND,
                              ClearAppendAndSeek},
                      LogCase{"shared_offset_seek", 0, SeekOutput}),
    [](const ::testing::TestParamInfo<LogCase>& info) {
      return std::string(info.param.name);
    });

// What a reader may still do with its descriptors: the queries, the
// close-on-exec flag, copies, seeks, reads and fstat of its input, reading
// standard input (/dev/null), and standard output pointed away and put back
// as the header-only read does; private futexes and the standard clocks.
// Prints the first call that failed, or "all allowed".
bool ReadsStandardClocks() {
  struct timespec time;
  for (const clockid_t clock :
       {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID,
        CLOCK_THREAD_CPUTIME_ID, CLOCK_MONOTONIC_RAW, CLOCK_REALTIME_COARSE,
        CLOCK_MONOTONIC_COARSE, CLOCK_BOOTTIME}) {
    if (syscall(SYS_clock_gettime, clock, &time) != 0 ||
        syscall(SYS_clock_getres, clock, &time) != 0) {
      return false;
    }
  }
  return true;
}

FIBITMAP* AllowedCallsReader(const char*, const InputSource&, int, FormatHook,
                             void*) {
  const int own = kReaderInputFd;
  char byte = 0;
  struct stat status;
  const struct {
    const char* what;
    bool ok;
  } calls[] = {
      {"F_GETFD", fcntl(STDOUT_FILENO, F_GETFD) >= 0},
      {"F_GETFL", fcntl(STDOUT_FILENO, F_GETFL) >= 0},
      {"F_SETFD", fcntl(own, F_SETFD, FD_CLOEXEC) == 0},
      {"F_DUPFD_CLOEXEC", fcntl(own, F_DUPFD_CLOEXEC, 0) > own},
      {"F_DUPFD", fcntl(own, F_DUPFD, 0) > own},
      {"lseek", lseek(own, 1, SEEK_SET) == 1},
      {"read", read(own, &byte, 1) == 1 && byte == 'P'},
      {"pread", pread(own, &byte, 1, 0) == 1},
      {"map",
       mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, own, 0) != MAP_FAILED},
      {"fstat", fstat(own, &status) == 0 && S_ISREG(status.st_mode) &&
                    status.st_size == static_cast<off_t>(g_input_size)},
      {"stdin", read(STDIN_FILENO, &byte, 1) == 0 &&
                    lseek(STDIN_FILENO, 0, SEEK_SET) == 0},
      {"away", dup2(kReaderNullFd, STDOUT_FILENO) == STDOUT_FILENO &&
                   std::printf("not shown\n") > 0},
      {"back", dup2(kReaderSavedOutputFd, STDOUT_FILENO) == STDOUT_FILENO},
      {"anonymous_map", mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED},
      {"private_futex", syscall(SYS_futex, &g_input_size, FUTEX_WAKE_PRIVATE, 1,
                                nullptr, nullptr, 0) == 0},
      {"clocks", ReadsStandardClocks()},
  };
  for (const auto& call : calls) {
    if (!call.ok) {
      std::printf("%s failed: %s\n", call.what, std::strerror(errno));
      return nullptr;
    }
  }
  std::printf("all allowed\n");
  return nullptr;
}

TEST_F(ConfinedReadTest, AllowedDescriptorCallsStillWork) {
  EXPECT_EQ(Read(AllowedCallsReader), "all allowed\n");
}

// sysinfo, which the C library's qsort asks, answered with nothing of the
// host: the reader's own address-space limit as its memory, no load, one
// process.
FIBITMAP* SysinfoReader(const char*, const InputSource&, int, FormatHook,
                        void*) {
  struct sysinfo info;
  struct rlimit limit;
  if (sysinfo(&info) != 0 || getrlimit(RLIMIT_AS, &limit) != 0) {
    std::printf("failed: %s\n", std::strerror(errno));
    return nullptr;
  }
  const bool own_memory = limit.rlim_cur == RLIM_INFINITY
                              ? info.totalram == ULONG_MAX
                              : uint64_t{info.totalram} * info.mem_unit ==
                                    limit.rlim_cur;
  std::printf(
      "own memory %d, free %d, load %lu %lu %lu, processes %u, "
      "swap %lu, uptime %ld\n",
      own_memory, info.freeram == info.totalram, info.loads[0], info.loads[1],
      info.loads[2], info.procs, info.totalswap, info.uptime);
  return nullptr;
}

TEST_F(ConfinedReadTest, SysinfoTellsNothingOfTheHost) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "its address space is not limited there";
#endif
  EXPECT_EQ(Read(SysinfoReader),
            "own memory 1, free 1, load 0 0 0, processes 1, swap 0, "
            "uptime 0\n");
}

// The calls that take a path and are answered rather than fatal: stat,
// lstat and fstatat (the trapped newfstatat) fail with EACCES, and so does
// statx (ENOSYS, on which the C library falls back on fstatat). fstat of
// standard input and of the input, and its own affinity and limits, work.
FIBITMAP* LookingUpReader(const char*, const InputSource&, int, FormatHook,
                          void*) {
  struct stat status;
  struct statx extended;
  const auto say = [](const char* what, int result) {
    std::printf("%s: %s\n", what, result == 0 ? "found" : std::strerror(errno));
  };
  say("stat", stat("/etc/shadow", &status));
  say("lstat", lstat("/root", &status));
  say("fstatat", fstatat(kReaderInputFd, "../input.png", &status, 0));
  say("fstatat_empty_no_flag", fstatat(kReaderInputFd, "", &status, 0));
  say("statx", statx(AT_FDCWD, "/etc/passwd", 0, STATX_BASIC_STATS, &extended));
  say("fstat_input", fstat(kReaderInputFd, &status));
  say("fstat_stdin", fstat(STDIN_FILENO, &status));
  cpu_set_t set;
  struct rlimit limit;
  say("own_affinity", sched_getaffinity(0, sizeof set, &set));
  say("own_limits", getrlimit(RLIMIT_NOFILE, &limit));
  const auto descriptors = static_cast<unsigned long long>(limit.rlim_max);
  getrlimit(RLIMIT_FSIZE, &limit);
  std::printf("descriptor limit %llu, file size limit %llu\n", descriptors,
              static_cast<unsigned long long>(limit.rlim_max));
  return nullptr;
}

TEST_F(ConfinedReadTest, LooksUpNoPath) {
  EXPECT_EQ(Read(LookingUpReader),
            "stat: Permission denied\n"
            "lstat: Permission denied\n"
            "fstatat: Permission denied\n"
            "fstatat_empty_no_flag: Permission denied\n"
            "statx: Permission denied\n"
            "fstat_input: found\n"
            "fstat_stdin: found\n"
            "own_affinity: found\n"
            "own_limits: found\n"
            "descriptor limit " +
                std::to_string(kReaderDescriptorLimit) +
                ", file size limit 0\n");
}

// Prints which of the descriptors 0 to 63 are open, and what standard
// input is.
FIBITMAP* DescriptorListingReader(const char*, const InputSource&, int,
                                  FormatHook, void*) {
  for (int fd = 0; fd < 64; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) std::printf("%d ", fd);
  }
  struct stat input;
  const bool is_null = fstat(STDIN_FILENO, &input) == 0 &&
                       input.st_rdev == g_null_device && S_ISCHR(input.st_mode);
  std::printf("stdin %s\n", is_null ? "/dev/null" : "other");
  return nullptr;
}

TEST_F(ConfinedReadTest, InheritsNoDescriptorOfItsCaller) {
  // As a caller's log or a build tool's pipe would be: open across exec.
  const int inherited = open(g_other_file.c_str(), O_RDWR);
  ASSERT_GE(inherited, 0);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  std::string output;
  WithDescriptor(STDIN_FILENO, pipe_ends[0],
                 [&] { output = Read(DescriptorListingReader); });
  close(inherited);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  EXPECT_EQ(output, "0 1 2 3 4 5 6 7 stdin /dev/null\n");
}

// ---------------------------------------------------------------------------
// A reader that waits rather than computes: stopped at the wall-clock
// bound, which processor time alone would never reach.

[[noreturn]] void WaitForEver() {
  uint32_t word = 0;
  while (true) {
    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
}

FIBITMAP* WaitingReader(const char*, const InputSource&, int, FormatHook hook,
                        void* context) {
  hook(FIF_PNG, context);
  WaitForEver();
}

// Ends the channel as an exiting reader would, but does not exit.
FIBITMAP* WaitingAfterChannelReader(const char*, const InputSource&, int,
                                    FormatHook hook, void* context) {
  hook(FIF_PNG, context);
  close(kReaderChannelFd);
  WaitForEver();
}

struct WaitCase {
  const char* name;
  ImageReader reader;
};

void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

class WallBoundTest : public ConfinedReadTest,
                      public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WallBoundTest, StopsAWaitingReader) {
  EXPECT_EQ(
      Read(GetParam().reader, nullptr, 1),
      Framed("PNG", "The reader gave no answer in 1 s.") + NotFound(input_));
}

INSTANTIATE_TEST_SUITE_P(Waits, WallBoundTest,
                         ::testing::Values(WaitCase{"before_answer",
                                                    WaitingReader},
                                           WaitCase{"after_channel_closed",
                                                    WaitingAfterChannelReader}),
                         [](const ::testing::TestParamInfo<WaitCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ReaderWallSecondsTest, LeavesRoomForABusyMachine) {
  EXPECT_EQ(ReaderWallSeconds(3), 16u);
  EXPECT_EQ(ReaderWallSeconds(15), 40u);
  // The largest processor-time bound does not wrap around.
  EXPECT_GT(ReaderWallSeconds(LargestReadCpuSeconds(UINT64_MAX)),
            LargestReadCpuSeconds(UINT64_MAX));
}

long LandlockAbi() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0,
                 1u /* LANDLOCK_CREATE_RULESET_VERSION */);
}

bool KernelHasLandlock() { return LandlockAbi() >= 1; }

// Behind the filter, Landlock's scopes alone: a process restricted as the
// reader is (without its seccomp filter) can neither signal a process
// outside its domain, directly or as the owner of a pipe's signals, nor
// connect to an abstract socket.
TEST_F(ConfinedReadTest, LandlockScopesKeepSignalsAndSocketsInside) {
  if (LandlockAbi() < 6) GTEST_SKIP() << "no Landlock scopes in this kernel";
  const pid_t victim = StartVictim();
  ASSERT_GT(victim, 0);
  const std::string name = "spinpix-test-" + std::to_string(getpid());
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto address_size = static_cast<socklen_t>(
      offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
  const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(
      bind(listening, reinterpret_cast<sockaddr*>(&address), address_size), 0);
  ASSERT_EQ(listen(listening, 1), 0);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t restricted = fork();
  if (restricted == 0) {
    if (!RestrictWithLandlock()) _exit(10);
    int refused = 0;
    if (kill(victim, 0) == -1 && errno == EPERM) refused |= 1;
    fcntl(pipe_ends[1], F_SETOWN, victim);
    fcntl(pipe_ends[1], F_SETSIG, SIGKILL);
    fcntl(pipe_ends[1], F_SETFL, fcntl(pipe_ends[1], F_GETFL) | O_ASYNC);
    (void)!write(pipe_ends[1], "x", 1);
    const int client = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), address_size) ==
            -1 &&
        errno == EPERM) {
      refused |= 2;
    }
    _exit(refused);
  }
  int status = 0;
  ASSERT_EQ(waitpid(restricted, &status, 0), restricted);
  EXPECT_EQ(TakeAndCloseReadEnd(pipe_ends), "x");
  close(listening);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "1: kill refused, 2: connect refused";
  EXPECT_TRUE(SurvivedAndEnd(victim));
}

// Behind the filter, Landlock alone: a process restricted as the reader is
// can open no file, its input included.
TEST_F(ConfinedReadTest, LandlockAloneOpensNothing) {
  if (!KernelHasLandlock()) GTEST_SKIP() << "no Landlock in this kernel";
  const pid_t restricted = fork();
  if (restricted == 0) {
    if (!RestrictWithLandlock()) _exit(10);
    int refused = 0;
    if (open(input_.c_str(), O_RDONLY) == -1 && errno == EACCES) refused |= 1;
    if (open(dir_.c_str(), O_RDONLY | O_DIRECTORY) == -1 && errno == EACCES) {
      refused |= 2;
    }
    _exit(refused);
  }
  int status = 0;
  ASSERT_EQ(waitpid(restricted, &status, 0), restricted);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "1: file refused, 2: directory refused";
}

FIBITMAP* AllocatingReader(const char*, const InputSource&, int, FormatHook,
                           void*) {
  // More than half of what is free cannot be had. (Held in a volatile, or
  // the compiler may drop the unused block and report it had.)
  void* volatile block = std::malloc(g_available / 4 * 3);
  std::printf("%s\n", block != nullptr ? "allocated" : "refused");
  std::free(block);
  return nullptr;
}

TEST_F(ConfinedReadTest, AddressSpaceIsBounded) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under AddressSanitizer";
#endif
  // Learnt here: the reader can read no file to learn it.
  g_available = AvailableMemoryBytes();
  EXPECT_EQ(Read(AllocatingReader), "refused\n");
}

// Answers with a small bitmap whose own allocation is then marked with a
// size that no heap block has, so that releasing it after the answer fails
// the C library's heap check and aborts the child.
FIBITMAP* BadHeapReader(const char*, const InputSource&, int, FormatHook hook,
                        void* context) {
  hook(FIF_PNG, context);
  FIBITMAP* bitmap = FreeImage_Allocate(8, 8, 24);
  if (bitmap == nullptr) return nullptr;
  // The library allocates the bitmap's header block with malloc; the word
  // before it is the heap's size of that block.
  reinterpret_cast<size_t*>(bitmap)[-1] = 0x13;
  return bitmap;
}

// The answer counts only once the child has released its copy: a child
// that dies in the release fails the read, though its pixels were copied.
TEST_F(ConfinedReadTest, ChildThatDiesReleasingItsCopyFailsTheRead) {
  const std::string output = Read(BadHeapReader);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer stops the write into its red zone instead, and its
  // report ends the child as it can (an exit status, or the filter's
  // signal).
  EXPECT_EQ(output.rfind("\n*** PNG Format\nThe reader ", 0), 0u) << output;
  EXPECT_NE(output.find(NotFound(input_)), std::string::npos) << output;
#else
  EXPECT_EQ(output, Framed("PNG", "The reader stopped on signal 6 (Aborted).") +
                        NotFound(input_));
#endif
}

// A child that has answered and released its copy is left to exit while
// the caller goes on, and reaped by a later read or by ReapReaders, so that
// its processor time counts in this process's children.
TEST_F(ConfinedReadTest, AnsweredChildIsReapedByReapReaders) {
  ReapReaders();
  int status = 0;
  ASSERT_EQ(waitpid(-1, &status, WNOHANG), -1);
  struct rusage before;
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &before), 0);
  for (int i = 0; i < 12; ++i) {
    BitmapPtr read;
    Read(ReadImageInput, &read);
    ASSERT_TRUE(read);
  }
  ReapReaders();
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  struct rusage after;
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &after), 0);
  const auto micros = [](const struct rusage& usage) {
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
           usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  };
  // Twelve readers that each started up, decoded and exited.
  EXPECT_GT(micros(after), micros(before));
}

// What the gated reader and the process that watches it share, in memory
// that is not copied on fork (the reader keeps no descriptor of its
// caller). `open` is the gate the reader waits on; `reached` says where the
// read is: kNotYet, kWaiting once the reader has been called (so after the
// child has confined itself) with its process id in `reader`, or kReadOver
// when the read ended without ever calling it.
struct ReaderGate {
  std::atomic<uint32_t> open{0};
  std::atomic<uint32_t> reached{0};
  std::atomic<int32_t> reader{0};
};
constexpr uint32_t kNotYet = 0;
constexpr uint32_t kWaiting = 1;
constexpr uint32_t kReadOver = 2;
ReaderGate* g_gate = nullptr;

// Sets `word` to `value` and wakes whoever waits on it.
void StoreAndWake(std::atomic<uint32_t>& word, uint32_t value) {
  word.store(value);
  syscall(SYS_futex, &word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Waits until `word` is no longer `value`; returns what it is then. Looks
// again every millisecond, as the reader, whose filter lets it wake no
// other process, only stores.
uint32_t WaitWhile(std::atomic<uint32_t>& word, uint32_t value) {
  uint32_t now;
  const struct timespec pause = {0, 1000000};
  while ((now = word.load()) == value) {
    syscall(SYS_futex, &word, FUTEX_WAIT, value, &pause, nullptr, 0);
  }
  return now;
}

// Says that it has been called, then waits until the gate opens, looking
// every millisecond.
FIBITMAP* GatedReader(const char*, const InputSource&, int, FormatHook, void*) {
  g_gate->reader.store(static_cast<int32_t>(getpid()));
  g_gate->reached.store(kWaiting);
  while (g_gate->open.load() == 0) poll(nullptr, 0, 1);
  return nullptr;
}

// What `path` holds, as far as it can be read: empty, or cut short, when
// the file cannot be opened or a read fails. A file under /proc of another
// process fails with ESRCH once that process is gone.
std::string ReadText(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

// Reads with GatedReader while a watching process waits until the reader
// child is inside the reader, calls `look(child, tool)` (with 0 for the
// child when the read ended without calling the reader) and then lets the
// child go on; returns what `look` returned. Expects the read to print
// nothing. The watcher looks only once the child has told it that it waits
// in the reader, however slowly the child gets there.
std::string SeenWhileTheReaderWaits(ConfinedReadTest& test,
                                    std::string (*look)(pid_t child,
                                                        pid_t tool)) {
  void* shared = mmap(nullptr, sizeof(ReaderGate), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return "no shared memory";
  g_gate = new (shared) ReaderGate;
  int report[2];
  if (pipe(report) != 0) return "no pipe";
  const pid_t tool = getpid();
  std::fflush(nullptr);
  const pid_t watcher = fork();
  if (watcher == 0) {
    close(report[0]);
    const uint32_t reached = WaitWhile(g_gate->reached, kNotYet);
    const pid_t child = reached == kWaiting
                            ? static_cast<pid_t>(g_gate->reader.load())
                            : 0;
    // The watcher is a copy of the test: whatever happens in `look`, it
    // opens the gate and ends here.
    std::string seen;
    try {
      seen = look(child, tool);
    } catch (const std::exception& e) {
      seen = std::string("exception: ") + e.what();
    }
    (void)!write(report[1], seen.data(), seen.size());
    StoreAndWake(g_gate->open, 1);
    _exit(0);
  }
  close(report[1]);
  EXPECT_EQ(test.ReadWith(GatedReader), "");
  // A read that never called the reader must not leave the watcher waiting.
  uint32_t expected = kNotYet;
  if (g_gate->reached.compare_exchange_strong(expected, kReadOver)) {
    StoreAndWake(g_gate->reached, kReadOver);
  }
  int status = 0;
  waitpid(watcher, &status, 0);
  g_gate->~ReaderGate();
  munmap(shared, sizeof(ReaderGate));
  g_gate = nullptr;
  std::string seen;
  char buffer[256];
  ssize_t got;
  while ((got = read(report[0], buffer, sizeof buffer)) > 0) {
    seen.append(buffer, static_cast<size_t>(got));
  }
  close(report[0]);
  return seen;
}

// While the reader child waits, a watching process reads the child's and
// this process's oom_score_adj.
TEST_F(ConfinedReadTest, ReaderVolunteersForTheOomKillerAndTheToolDoesNot) {
  const std::string before = ReadText("/proc/self/oom_score_adj");
  ASSERT_FALSE(before.empty());
  const std::string seen = SeenWhileTheReaderWaits(*this, [](pid_t child,
                                                             pid_t tool) {
    return (child != 0
                ? ReadText("/proc/" + std::to_string(child) + "/oom_score_adj")
                : "no child\n") +
           ReadText("/proc/" + std::to_string(tool) + "/oom_score_adj");
  });
  EXPECT_EQ(seen, "1000\n" + before);
  EXPECT_EQ(ReadText("/proc/self/oom_score_adj"), before);
}

// Run as root, the reader holds no capability in any set, and its
// securebits keep root's from coming back.
TEST_F(ConfinedReadTest, ReaderKeepsNoCapabilityOfRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "not run as root";
  const std::string seen = SeenWhileTheReaderWaits(
      *this, [](pid_t child, pid_t) {
        if (child == 0) return std::string("no child\n");
        std::string sets;
        std::istringstream status(
            ReadText("/proc/" + std::to_string(child) + "/status"));
        for (std::string line; std::getline(status, line);) {
          if (line.rfind("Cap", 0) == 0) sets += line + "\n";
        }
        return sets;
      });
  EXPECT_EQ(seen,
            "CapInh:\t0000000000000000\n"
            "CapPrm:\t0000000000000000\n"
            "CapEff:\t0000000000000000\n"
            "CapBnd:\t0000000000000000\n"
            "CapAmb:\t0000000000000000\n");
}

// ---------------------------------------------------------------------------
// How a read that goes wrong is reported.

FIBITMAP* PrintingCrashingReader(const char*, const InputSource&, int,
                                 FormatHook hook, void* context) {
  hook(FIF_PNG, context);
  ReportLibraryMessage(FIF_PNG, "first");
  std::printf("unbuffered, not lost");
  // A signal that AddressSanitizer leaves alone, so that its build sees the
  // same end.
  raise(SIGILL);
  return nullptr;
}

TEST_F(ConfinedReadTest, ReportsCrashAfterWhatTheReaderPrinted) {
  EXPECT_EQ(
      Read(PrintingCrashingReader),
      Framed("PNG", "first") + "unbuffered, not lost" +
          Framed("PNG",
                 "The reader stopped on signal 4 (Illegal instruction).") +
          NotFound(input_));
}

// ---------------------------------------------------------------------------
// What a reader prints reaches the tool's streams only through the tool:
// vetted, in order, and bounded.

// Prints what a terminal would act on, raw bytes and a forged frame, on
// both streams and past stdio too, then answers with a good bitmap.
FIBITMAP* EscapingReader(const char*, const InputSource&, int, FormatHook hook,
                         void* context) {
  hook(FIF_PNG, context);
  std::printf("\x1b]52;c;SGVsbG8=\x07title\x1b]0;owned\x07\n");
  static const char kRaw[] = "nul\0del\x7f high\xff\xc3\xa9 tab\tend\n";
  std::fwrite(kRaw, 1, sizeof kRaw - 1, stdout);
  std::fputs("\n*** PNG Format\nThe reader sent a malformed answer. ***\n",
             stdout);
  std::fprintf(stderr, "\x1b[2J\x1b[6n\x1bP$qm\x1b\\\r\n");
  (void)!write(STDOUT_FILENO, "raw \x1b[H\n", 8);
  (void)!write(STDERR_FILENO, "raw error \x9b\n", 12);
  return MakeRandomBitmap(31, 17, 24, 2).release();
}

TEST_F(ConfinedReadTest, RelaysWhatTheReaderPrintsEscaped) {
  BitmapPtr read;
  std::string output;
  const std::string error = CaptureOutput(
      2, [&] { output = Read(EscapingReader, &read); });
  EXPECT_EQ(output,
            "\\x1b]52;c;SGVsbG8=\\x07title\\x1b]0;owned\\x07\n"
            "nul\\x00del\\x7f high\\xff\\xc3\\xa9 tab\tend\n"
            "\n*** PNG Format\nThe reader sent a malformed answer. ***\n"
            "raw \\x1b[H\n");
  EXPECT_EQ(error,
            "\\x1b[2J\\x1b[6n\\x1bP$qm\\x1b\\\\x0d\n"
            "raw error \\x9b\n");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(FreeImage_GetWidth(read.get()), 31u);
}

// Writes to both streams in turn, as a TIFF's diagnostics and the
// library's messages interleave.
FIBITMAP* InterleavingReader(const char*, const InputSource&, int, FormatHook,
                             void*) {
  for (int i = 0; i < 50; ++i) {
    std::printf("out %d\n", i);
    std::fprintf(stderr, "err %d\n", i);
  }
  return nullptr;
}

TEST_F(ConfinedReadTest, KeepsTheOrderOfBothStreams) {
  // Both of this process's streams go to one file, as with 2>&1.
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    expected += "out " + std::to_string(i) + "\nerr " + std::to_string(i) +
                "\n";
  }
  std::FILE* both = std::tmpfile();
  ASSERT_NE(both, nullptr);
  std::string output;
  WithDescriptor(STDERR_FILENO, fileno(both), [&] {
    output = CaptureOutput(1, [&] {
      dup2(STDOUT_FILENO, STDERR_FILENO);
      FIBITMAP* bitmap = ReadInConfinedChild(input_.c_str(), 0,
                                             InterleavingReader);
      EXPECT_EQ(bitmap, nullptr);
    });
  });
  std::fclose(both);
  EXPECT_EQ(output, expected);
}

// Prints without end, as a reader taken over to fill the disk would.
FIBITMAP* FloodingReader(const char*, const InputSource&, int, FormatHook hook,
                         void* context) {
  hook(FIF_PNG, context);
  static char line[4096];
  std::memset(line, 'x', sizeof line - 1);
  line[sizeof line - 1] = '\n';
  while (true) std::fwrite(line, 1, sizeof line, stdout);
}

TEST_F(ConfinedReadTest, StopsAReaderThatPrintsPastTheCap) {
  const std::string output = Read(FloodingReader);
  const std::string message =
      Framed("PNG", "The reader printed more than " +
                        std::to_string(kReaderOutputCap) + " bytes.") +
      NotFound(input_);
  ASSERT_GE(output.size(), message.size());
  EXPECT_EQ(output.substr(output.size() - message.size()), message);
  EXPECT_LE(output.size(), kReaderOutputCap + message.size());
  EXPECT_EQ(
      output.substr(0, output.size() - message.size()).find_first_not_of("x\n"),
      std::string::npos);
}

FIBITMAP* CrashingBeforeFormatReader(const char*, const InputSource&, int,
                                     FormatHook, void*) {
  abort();
}

TEST_F(ConfinedReadTest, CrashBeforeFormatIsNamedHasNoFormatName) {
  EXPECT_EQ(Read(CrashingBeforeFormatReader),
            Framed("(null)", "The reader stopped on signal 6 (Aborted).") +
                NotFound(input_));
}

FIBITMAP* ExitingReader(const char*, const InputSource&, int, FormatHook hook,
                        void* context) {
  hook(FIF_PNG, context);
  _exit(3);
}

TEST_F(ConfinedReadTest, ReportsExitStatus) {
  EXPECT_EQ(
      Read(ExitingReader),
      Framed("PNG", "The reader exited with status 3.") + NotFound(input_));
}

FIBITMAP* SilentlyEndingReader(const char*, const InputSource&, int,
                               FormatHook hook, void* context) {
  hook(FIF_PNG, context);
  _exit(0);
}

TEST_F(ConfinedReadTest, ReportsEndWithoutAnswer) {
  EXPECT_EQ(
      Read(SilentlyEndingReader),
      Framed("PNG", "The reader ended without an answer.") + NotFound(input_));
}

// Writes bytes that are no answer to the channel (the one socket among
// its descriptors), then finishes as a reader that found nothing.
FIBITMAP* GarbageReader(const char*, const InputSource&, int, FormatHook hook,
                        void* context) {
  hook(FIF_PNG, context);
  char garbage[2048];
  std::memset(garbage, 0x5A, sizeof garbage);
  for (int fd = 3; fd < 64; ++fd) {
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode)) {
      (void)!write(fd, garbage, sizeof garbage);
    }
  }
  return nullptr;
}

TEST_F(ConfinedReadTest, ReportsMalformedAnswer) {
  EXPECT_EQ(
      Read(GarbageReader),
      Framed("PNG", "The reader sent a malformed answer.") + NotFound(input_));
}

FIBITMAP* NothingFoundReader(const char*, const InputSource&, int, FormatHook,
                             void*) {
  std::printf("what the reader says\n");
  return nullptr;
}

TEST_F(ConfinedReadTest, NoBitmapIsNotAFailure) {
  EXPECT_EQ(Read(NothingFoundReader), "what the reader says\n");
}

// ---------------------------------------------------------------------------
// What comes back.

// The bitmap a reader makes in the child, made the same way here to
// compare with.
thread_local BitmapPtr (*g_make)() = nullptr;

FIBITMAP* MakingReader(const char*, const InputSource&, int, FormatHook hook,
                       void* context) {
  // The input is a 160 x 150 PNG: the size learnt early differs from what
  // comes back, except in size_known_early.
  hook(FIF_PNG, context);
  return g_make().release();
}

BitmapPtr ColourMapped() {
  BitmapPtr bitmap = MakeRandomBitmap(37, 11, 8, 3);
  SetColourPalette(bitmap.get(), 0x11);
  FreeImage_SetDotsPerMeterX(bitmap.get(), 1234);
  FreeImage_SetDotsPerMeterY(bitmap.get(), 567);
  return bitmap;
}

BitmapPtr Descending() {
  BitmapPtr bitmap = MakeRandomBitmap(4, 9, 8, 4);
  SetGreyPalette(bitmap.get(), true);
  return bitmap;
}

BitmapPtr Colour() { return MakeRandomBitmap(301, 203, 24, 5); }

BitmapPtr SameSizeAsInput() { return MakeRandomBitmap(160, 150, 24, 6); }

struct RoundTripCase {
  const char* name;
  BitmapPtr (*make)();
};

void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.name; }

class RoundTripTest : public ConfinedReadTest,
                      public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTripTest, RebuildsBitmap) {
  g_make = GetParam().make;
  BitmapPtr read;
  EXPECT_EQ(Read(MakingReader, &read), "");
  ASSERT_NE(read, nullptr);
  BitmapPtr expected = g_make();
  EXPECT_EQ(FreeImage_GetImageType(read.get()), FIT_BITMAP);
  EXPECT_EQ(ComparePixels(expected.get(), read.get()), "");
  EXPECT_EQ(FreeImage_GetColorType(read.get()),
            FreeImage_GetColorType(expected.get()));
  if (FreeImage_GetBPP(expected.get()) == 8) {
    EXPECT_EQ(ComparePaletteColours(expected.get(), read.get()), "");
  }
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(read.get()),
            FreeImage_GetDotsPerMeterX(expected.get()));
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(read.get()),
            FreeImage_GetDotsPerMeterY(expected.get()));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RoundTripTest,
    ::testing::Values(RoundTripCase{"colour_mapped", ColourMapped},
                      RoundTripCase{"descending_grey", Descending},
                      RoundTripCase{"colour", Colour},
                      RoundTripCase{"size_known_early", SameSizeAsInput}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) {
      return std::string(info.param.name);
    });

FIBITMAP* OtherTypeReader(const char*, const InputSource&, int, FormatHook hook,
                          void* context) {
  hook(FIF_PNG, context);
  return FreeImage_AllocateT(FIT_UINT16, 8, 4, 16);
}

FIBITMAP* OtherDepthReader(const char*, const InputSource&, int,
                           FormatHook hook, void* context) {
  hook(FIF_PNG, context);
  return FreeImage_Allocate(6, 2, 32);
}

TEST_F(ConfinedReadTest, KindsWithoutPixelsComeBackForTheDepthCheck) {
  BitmapPtr read;
  EXPECT_EQ(Read(OtherTypeReader, &read), "");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(FreeImage_GetImageType(read.get()), FIT_UINT16);
  EXPECT_FALSE(IsRotatableBitmap(read.get()));

  EXPECT_EQ(Read(OtherDepthReader, &read), "");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(FreeImage_GetBPP(read.get()), 32u);
  EXPECT_EQ(FreeImage_GetWidth(read.get()), 6u);
  EXPECT_FALSE(IsRotatableBitmap(read.get()));
}

// ---------------------------------------------------------------------------
// Answers the tool does not take: each reader below speaks out of turn or
// says what its state belies, as code run by a hostile file could.

void WriteFrame(const Frame& frame) {
  (void)!write(kReaderChannelFd, &frame, sizeof frame);
}

BitmapPtr SmallColour() { return MakeRandomBitmap(5, 4, 24, 9); }

// A bitmap of a kind the rotation takes, without its pixels.
FIBITMAP* RotatableWithoutPixelsReader(const char*, const InputSource&, int,
                                       FormatHook hook, void* context) {
  hook(FIF_PNG, context);
  return MakeHeaderOnlyBitmap(64, 3, 24).release();
}

FIBITMAP* UnannouncedBitmapReader(const char*, const InputSource&, int,
                                  FormatHook, void*) {
  return SmallColour().release();
}

FIBITMAP* UnclaimedBitmapReader(const char*, const InputSource&, int,
                                FormatHook, void*) {
  WriteFrame(EncodeFormat(FIF_PNG));
  return SmallColour().release();
}

// Names a format other than the one the file's signature names (a PNG),
// for a bound of that format's.
FIBITMAP* OtherFormatReader(const char*, const InputSource&, int,
                            FormatHook hook, void* context) {
  hook(FIF_BMP, context);
  return SmallColour().release();
}

// Names the file's format and claims a size other than its header's (the
// input is 160 x 150), that of the answer that follows.
FIBITMAP* OtherSizeReader(const char*, const InputSource&, int, FormatHook,
                          void*) {
  WriteFrame(EncodeFormat(FIF_PNG));
  Claim claim;
  claim.with_size = true;
  claim.kind = {FIT_BITMAP, 24, 5, 4};
  WriteFrame(EncodeClaim(claim));
  char go_ahead = 0;
  (void)!read(kReaderChannelFd, &go_ahead, 1);
  return SmallColour().release();
}

FIBITMAP* ClaimFirstReader(const char*, const InputSource&, int, FormatHook,
                           void*) {
  WriteFrame(EncodeClaim(Claim{}));
  return SmallColour().release();
}

FIBITMAP* FormatTwiceReader(const char*, const InputSource&, int,
                            FormatHook hook, void* context) {
  hook(FIF_PNG, context);
  WriteFrame(EncodeFormat(FIF_PNG));
  return SmallColour().release();
}

// Says, confined, that it could not be confined.
FIBITMAP* ForgedUnconfinedReader(const char*, const InputSource&, int,
                                 FormatHook, void*) {
  WriteFrame(EncodeUnconfined({ConfinementStep::kSeccomp, ENOSYS}));
  _exit(kNotConfinedStatus);
}

FIBITMAP* NotConfinedStatusReader(const char*, const InputSource&, int,
                                  FormatHook, void*) {
  _exit(kNotConfinedStatus);
}

struct UntakenCase {
  const char* name;
  ImageReader reader;
  const char* format;  // in the message's frame
  const char* message;
};

void PrintTo(const UntakenCase& c, std::ostream* out) { *out << c.name; }

class UntakenAnswerTest : public ConfinedReadTest,
                          public ::testing::WithParamInterface<UntakenCase> {};

TEST_P(UntakenAnswerTest, EndsTheReadAsItsMessageSays) {
  const UntakenCase& c = GetParam();
  BitmapPtr read;
  EXPECT_EQ(Read(c.reader, &read),
            Framed(c.format, c.message) + NotFound(input_));
  EXPECT_EQ(read, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UntakenAnswerTest,
    ::testing::Values(
        UntakenCase{"rotatable_without_pixels", RotatableWithoutPixelsReader,
                    "PNG", "The reader sent a malformed answer."},
        UntakenCase{"bitmap_without_format_or_claim", UnannouncedBitmapReader,
                    "(null)", "The reader sent a malformed answer."},
        UntakenCase{"bitmap_without_claim", UnclaimedBitmapReader, "PNG",
                    "The reader sent a malformed answer."},
        UntakenCase{"format_not_the_files", OtherFormatReader, "BMP",
                    "The reader sent a malformed answer."},
        UntakenCase{"size_not_the_headers", OtherSizeReader, "PNG",
                    "The reader sent a malformed answer."},
        UntakenCase{"claim_before_format", ClaimFirstReader, "(null)",
                    "The reader sent a malformed answer."},
        UntakenCase{"format_twice", FormatTwiceReader, "PNG",
                    "The reader sent a malformed answer."},
        UntakenCase{"unconfined_said_when_confined", ForgedUnconfinedReader,
                    "(null)", "The reader sent a malformed answer."},
        UntakenCase{"not_confined_status_alone", NotConfinedStatusReader,
                    "(null)", "The reader exited with status 125."}),
    [](const ::testing::TestParamInfo<UntakenCase>& info) {
      return std::string(info.param.name);
    });

// Names the right format of an uncompressed BMP but claims RLE8, a coding
// without a bound, for an answer that agrees with the claim.
FIBITMAP* OtherCodingReader(const char*, const InputSource&, int, FormatHook,
                            void*) {
  WriteFrame(EncodeFormat(FIF_BMP));
  Claim claim;
  claim.coding = 1;
  WriteFrame(EncodeClaim(claim));
  char go_ahead = 0;
  (void)!read(kReaderChannelFd, &go_ahead, 1);
  return SmallColour().release();
}

TEST_F(ConfinedReadTest, ClaimOfAnotherCodingIsMalformed) {
  BitmapPtr image = MakeRandomBitmap(160, 150, 24, 7);
  ASSERT_TRUE(FreeImage_Save(FIF_BMP, image.get(), input_.c_str(), 0));
  BitmapPtr read;
  EXPECT_EQ(
      Read(OtherCodingReader, &read),
      Framed("BMP", "The reader sent a malformed answer.") + NotFound(input_));
  EXPECT_EQ(read, nullptr);
}

// Touches 256 MiB before it names its format, as a reader taken over by its
// input could: held to the header share (the allowance and four times the
// file) until its format and claim are taken. Says by its exit whether the
// memory was there (8) or not (7).
FIBITMAP* GreedyBeforeFormatReader(const char*, const InputSource&, int,
                                   FormatHook, void*) {
  const size_t bytes = size_t{256} << 20;
  void* block = std::malloc(bytes);
  if (block == nullptr) _exit(7);
  std::memset(block, 1, bytes);
  // Read back, so that neither the block nor its filling is left out.
  _exit(7 + static_cast<volatile char*>(block)[bytes - 1]);
}

// The same after its format and claim are taken: the limit is raised to
// the bound of the file (a PNG of some 70 KB, which may hold some 180 MB
// of pixels), so that 128 MiB are there.
FIBITMAP* GreedyAfterClaimReader(const char*, const InputSource&, int,
                                 FormatHook hook, void* context) {
  hook(FIF_PNG, context);
  const size_t bytes = size_t{128} << 20;
  void* block = std::malloc(bytes);
  if (block == nullptr) _exit(7);
  std::memset(block, 1, bytes);
  // Read back, so that neither the block nor its filling is left out.
  _exit(7 + static_cast<volatile char*>(block)[bytes - 1]);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST_F(ConfinedReadTest, HeaderReadIsHeldToASmallShare) {
  EXPECT_EQ(
      Read(GreedyBeforeFormatReader),
      Framed("(null)", "The reader exited with status 7.") + NotFound(input_));
  EXPECT_EQ(
      Read(GreedyAfterClaimReader),
      Framed("PNG", "The reader exited with status 8.") + NotFound(input_));
}
#endif

// Answers, releases, and then stays: the tool must not wait for it for ever.
FIBITMAP* StayingReader(const char*, const InputSource&, int, FormatHook hook,
                        void* context) {
  hook(FIF_PNG, context);
  BitmapAnswer answer;
  answer.kind = {FIT_UINT16, 16, 8, 4};
  WriteFrame(EncodeBitmap(answer));
  (void)!write(kReaderChannelFd, &kReleased, 1);
  while (true) poll(nullptr, 0, -1);
}

TEST_F(ConfinedReadTest, ReapReadersEndsAReaderThatStaysAfterItsRelease) {
  ReapReaders();
  const int64_t start = MonotonicMilliseconds();
  // In a process of its own, which this test can end if it hangs.
  const pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    FIBITMAP* read = ReadInConfinedChild(input_.c_str(), 0, StayingReader);
    ReapReaders();
    _exit(read != nullptr ? 0 : 1);
  }
  int status = 0;
  pid_t got = 0;
  while ((got = waitpid(helper, &status, WNOHANG)) == 0 &&
         MonotonicMilliseconds() - start < 30000) {
    usleep(10000);
  }
  if (got == 0) {
    kill(helper, SIGKILL);
    waitpid(helper, &status, 0);
    FAIL() << "ReapReaders still waited after 30 s";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(MonotonicMilliseconds() - start,
            kReleasedReaderMilliseconds + 5000);
}

// ---------------------------------------------------------------------------
// What counts against the cap on what a reader prints.

// Packets that hold only a stream tag, without end.
FIBITMAP* TagFloodReader(const char*, const InputSource&, int, FormatHook,
                         void*) {
  while (true) (void)!write(STDOUT_FILENO, &kOutputRecord, 1);
}

// A third of the cap in bytes that print as four characters each.
FIBITMAP* EscapeReader(const char*, const InputSource&, int, FormatHook,
                       void*) {
  static char escapes[kReaderOutputCap / 3];
  std::memset(escapes, 0x1b, sizeof escapes);
  std::fwrite(escapes, 1, sizeof escapes, stdout);
  return nullptr;
}

TEST_F(ConfinedReadTest, PacketsWithoutTextCountAgainstTheCap) {
  EXPECT_EQ(Read(TagFloodReader),
            Framed("(null)", "The reader printed more than 1048576 bytes.") +
                NotFound(input_));
}

TEST_F(ConfinedReadTest, WhatIsPrintedCountsAgainstTheCap) {
  const std::string output = Read(EscapeReader);
  const std::string ending =
      Framed("(null)", "The reader printed more than 1048576 bytes.") +
      NotFound(input_);
  ASSERT_GE(output.size(), ending.size());
  EXPECT_EQ(output.substr(output.size() - ending.size()), ending);
  EXPECT_LE(output.size() - ending.size(), kReaderOutputCap);
}

// Raw packets longer than the relay takes in one receive: what is printed
// of them is what counts.
FIBITMAP* LongPacketReader(const char*, const InputSource&, int, FormatHook,
                           void*) {
  static char text[200000];
  std::memset(text, 'x', sizeof text);
  for (int i = 0; i < 6; ++i) (void)!write(STDOUT_FILENO, text, sizeof text);
  return nullptr;
}

TEST_F(ConfinedReadTest, LongPacketsCountWhatIsPrintedOfThem) {
  const std::string output = Read(LongPacketReader);
  EXPECT_EQ(output.find_first_not_of('x'), std::string::npos)
      << output.substr(output.find_first_not_of('x'), 200);
  EXPECT_EQ(output.size() % 6, 0u);
  EXPECT_GE(output.size(), 6u * 65535);
  EXPECT_LE(output.size(), 6u * 200000);
}

TEST_F(ConfinedReadTest, RealReaderGivesTheFile) {
  BitmapPtr read;
  EXPECT_EQ(Read(ReadImageInput, &read), "");
  ASSERT_NE(read, nullptr);
  BitmapPtr expected(FreeImage_Load(FIF_PNG, input_.c_str(), 0));
  EXPECT_EQ(ComparePixels(expected.get(), read.get()), "");
}

// ---------------------------------------------------------------------------
// The size sent ahead of the pixels, and the pixels before the verdict

// The tool's own release, for a bitmap whose pixels may be mapped.
struct ReleasingDeleter {
  void operator()(FIBITMAP* bitmap) const { ReleaseBitmap(bitmap); }
};
using MappedBitmapPtr = std::unique_ptr<FIBITMAP, ReleasingDeleter>;

struct HeardSize {
  int calls = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned bpp = 0;
  int pixel_calls = 0;
  FIBITMAP* pixels_of = nullptr;
  bool had_pixels = false;
  size_t room = 0;
  bool goes_on = false;
};

size_t RecordSize(unsigned width, unsigned height, unsigned bpp, void* context,
                  const EarlyRoom& room) {
  auto& heard = *static_cast<HeardSize*>(context);
  ++heard.calls;
  heard.width = width;
  heard.height = height;
  heard.bpp = bpp;
  heard.room = room.bytes;
  heard.goes_on = room.goes_on != nullptr && room.goes_on(room.read);
  return 0;
}

void RecordPixels(FIBITMAP* bitmap, void* context) {
  auto& heard = *static_cast<HeardSize*>(context);
  ++heard.pixel_calls;
  heard.pixels_of = bitmap;
  heard.had_pixels = FreeImage_HasPixels(bitmap) != 0;
}

// Early work that asks between its steps learns of a read that failed after
// the size was sent ahead, while the child still lives or once it has
// ended, and stops: it never goes on for the rest of its work.
struct EarlyWatch {
  int asked = 0;
  bool told_to_stop = false;
};

size_t WorkUntilTheReadFails(unsigned, unsigned, unsigned, void* context,
                             const EarlyRoom& room) {
  auto& watch = *static_cast<EarlyWatch*>(context);
  // A safety net of 20 s; the read ends in milliseconds.
  while (watch.asked < 20000) {
    ++watch.asked;
    if (!room.goes_on(room.read)) {
      watch.told_to_stop = true;
      return 0;
    }
    const struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return 0;
}

// Reads nothing: the format is named, and then the read fails.
FIBITMAP* FailingAfterTheSizeReader(const char* path, const InputSource&, int,
                                    FormatHook hook, void* context) {
  hook(FIF_PNG, context);
  PrintFileNotFound(path);
  return nullptr;
}

FIBITMAP* DyingAfterTheSizeReader(const char*, const InputSource&, int,
                                  FormatHook hook, void* context) {
  hook(FIF_PNG, context);
  _exit(3);
}

TEST_F(ConfinedReadTest, EarlyWorkStopsOnceTheReadHasFailed) {
  for (const ImageReader reader :
       {FailingAfterTheSizeReader, DyingAfterTheSizeReader}) {
    EarlyWatch watch;
    FIBITMAP* bitmap = nullptr;
    const std::string output = CaptureOutput(1, [&] {
      bitmap = ReadInConfinedChild(input_.c_str(), 0, reader, 0,
                                   {WorkUntilTheReadFails, nullptr, &watch});
    });
    EXPECT_EQ(bitmap, nullptr);
    EXPECT_TRUE(watch.told_to_stop) << watch.asked << " steps";
    EXPECT_NE(output.find("\" not found.\n"), std::string::npos) << output;
  }
}

struct SizeHookCase {
  const char* name;
  unsigned width, height, bpp;  // of the noisy PNG written
  bool cut_in_half;
  bool heard;   // whether the hook hears the size, width x height x bpp
  bool pixels;  // whether the pixels hook gets the bitmap that is returned
};

void PrintTo(const SizeHookCase& c, std::ostream* out) { *out << c.name; }

class SizeHookTest : public TempDirectoryTest,
                     public ::testing::WithParamInterface<SizeHookCase> {};

TEST_P(SizeHookTest, HearsTheSizeSentAheadAndThePixelsOfRotatableImages) {
  const SizeHookCase& c = GetParam();
  const std::string path = (dir_ / "input.png").string();
  BitmapPtr image = MakeRandomBitmap(c.width, c.height, c.bpp, 12);
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, image.get(), path.c_str(), 0));
  if (c.cut_in_half) {
    const std::string whole = ReadWholeFile(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << whole.substr(0, whole.size() / 2);
  }
  HeardSize heard;
  FIBITMAP* read = nullptr;
  const std::string output = CaptureOutput(1, [&] {
    read = LoadImageFile(path.c_str(), 0, {RecordSize, RecordPixels, &heard});
  });
  MappedBitmapPtr owned(read);
  EXPECT_EQ(read != nullptr, !c.cut_in_half) << output;
  EXPECT_EQ(heard.calls, c.heard ? 1 : 0);
  if (c.heard) {
    EXPECT_EQ(heard.width, c.width);
    EXPECT_EQ(heard.height, c.height);
    EXPECT_EQ(heard.bpp, c.bpp);
    // Room is left beside the child's half of the budget, and the child is
    // still decoding when the hook asks.
    EXPECT_GT(heard.room, size_t{c.width} * c.height * c.bpp / 8);
    EXPECT_LT(heard.room, AvailableMemoryBytes());
    if (!c.cut_in_half) {
      EXPECT_TRUE(heard.goes_on);
    }
  }
  EXPECT_EQ(heard.pixel_calls, c.pixels ? 1 : 0);
  if (c.pixels) {
    EXPECT_EQ(heard.pixels_of, read);
    EXPECT_TRUE(heard.had_pixels);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, SizeHookTest,
    ::testing::Values(
        SizeHookCase{"rgb_over_64_kib", 160, 150, 24, false, true, true},
        SizeHookCase{"grey_over_64_kib", 320, 240, 8, false, true, true},
        // Read without a header-only read first.
        SizeHookCase{"rgb_under_64_kib", 64, 48, 24, false, false, true},
        // Not a depth the rotation takes: its bitmap has no pixels here.
        SizeHookCase{"rgba_over_64_kib", 160, 150, 32, false, false, false},
        // Heard, and then the read fails.
        SizeHookCase{"rgb_cut_in_half", 300, 200, 24, true, true, false}),
    [](const ::testing::TestParamInfo<SizeHookCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
