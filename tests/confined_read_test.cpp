// SPDX-License-Identifier: MIT
#include "confined_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "image_io.h"
#include "read_bounds.h"
#include "rotation.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Set by a test before a read, seen by its reader in the child (the child
// is a copy of this process).
std::string g_other_file;

std::string NotFound(const std::string& path) {
  return "File \"" + path + "\" not found.\n";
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
    g_other_file = (dir_ / "other.txt").string();
    std::FILE* other = std::fopen(g_other_file.c_str(), "w");
    ASSERT_NE(other, nullptr);
    std::fputs("not the input\n", other);
    std::fclose(other);
  }

  // Reads input_ with `reader` and returns what was printed; the bitmap,
  // if any, goes to `result`.
  std::string Read(ImageReader reader, BitmapPtr* result = nullptr) {
    FIBITMAP* bitmap = nullptr;
    std::string output = CaptureOutput(
        1, [&] { bitmap = ReadInConfinedChild(input_.c_str(), 0, reader); });
    if (result != nullptr) {
      result->reset(bitmap);
    } else if (bitmap != nullptr) {
      FreeImage_Unload(bitmap);
      ADD_FAILURE() << "unexpected bitmap";
    }
    return output;
  }

  std::string input_;
};

// ---------------------------------------------------------------------------
// What the confinement forbids: each call kills the reader, which is then
// reported like any reader that crashed.

struct ForbiddenCase {
  const char* name;
  void (*attempt)();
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
  const int copy = dup(STDOUT_FILENO);
  const char text[] = "written through another descriptor\n";
  write(copy, text, sizeof text - 1);
}
void RaiseLimit() {
  const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_CPU, &unlimited);
}

// The reader under test: names PNG as the format, then makes the forbidden
// call; returns normally only if the call was let through.
thread_local void (*g_attempt)() = nullptr;

FIBITMAP* AttemptingReader(const char*, int, FormatHook hook, void* context) {
  hook(FIF_PNG, context);
  g_attempt();
  std::printf("let through\n");
  return nullptr;
}

class ForbiddenCallTest : public ConfinedReadTest,
                          public ::testing::WithParamInterface<ForbiddenCase> {
};

TEST_P(ForbiddenCallTest, KillsReader) {
  g_attempt = GetParam().attempt;
  EXPECT_EQ(
      Read(AttemptingReader),
      Framed("PNG", "The reader stopped on signal 31 (Bad system call).") +
          NotFound(input_));
  EXPECT_FALSE(fs::exists(g_other_file + ".new"));
  EXPECT_EQ(fs::file_size(g_other_file), 14u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ForbiddenCallTest,
    ::testing::Values(ForbiddenCase{"open_for_writing", OpenForWriting},
                      ForbiddenCase{"open_for_reading_and_writing",
                                    OpenForReadingAndWriting},
                      ForbiddenCase{"open_truncating", Truncate},
                      ForbiddenCase{"exec", Execute},
                      ForbiddenCase{"fork", Fork},
                      ForbiddenCase{"thread", StartThread},
                      ForbiddenCase{"socket", OpenSocket},
                      ForbiddenCase{"signal_parent", SignalParent},
                      ForbiddenCase{"ptrace", Trace},
                      ForbiddenCase{"executable_memory", MapExecutable},
                      ForbiddenCase{"write_other_descriptor", WriteElsewhere},
                      ForbiddenCase{"raise_limit", RaiseLimit}),
    [](const ::testing::TestParamInfo<ForbiddenCase>& info) {
      return std::string(info.param.name);
    });

// Opens `path` read-only and prints whether it could.
void TryToOpen(const char* label, const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  std::printf("%s: %s\n", label, fd >= 0 ? "opened" : std::strerror(errno));
  if (fd >= 0) close(fd);
}

FIBITMAP* OpeningReader(const char* path, int, FormatHook, void*) {
  TryToOpen("input", path);
  TryToOpen("other", g_other_file);
  TryToOpen("folder", fs::path(g_other_file).parent_path().string());
  return nullptr;
}

bool KernelHasLandlock() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0,
                 1u /* LANDLOCK_CREATE_RULESET_VERSION */) >= 1;
}

TEST_F(ConfinedReadTest, OpensOnlyTheInputFile) {
  if (!KernelHasLandlock()) GTEST_SKIP() << "no Landlock in this kernel";
  EXPECT_EQ(Read(OpeningReader),
            "input: opened\nother: Permission denied\n"
            "folder: Permission denied\n");
}

FIBITMAP* AllocatingReader(const char*, int, FormatHook, void*) {
  // More than half of what is free cannot be had.
  void* block = std::malloc(AvailableMemoryBytes() / 4 * 3);
  std::printf("%s\n", block != nullptr ? "allocated" : "refused");
  std::free(block);
  return nullptr;
}

TEST_F(ConfinedReadTest, AddressSpaceIsBounded) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "no address-space limit under AddressSanitizer";
#endif
  EXPECT_EQ(Read(AllocatingReader), "refused\n");
}

// The descriptor the gated reader waits on.
int g_gate = -1;

// Waits until something is written to g_gate, or its writers are gone.
FIBITMAP* GatedReader(const char*, int, FormatHook, void*) {
  char byte;
  while (read(g_gate, &byte, 1) < 0 && errno == EINTR) {
  }
  return nullptr;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first process found whose parent is `parent`, other than `self`; 0
// when there is none.
pid_t FindChild(pid_t parent, pid_t self) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the command may hold spaces and
    // parentheses, so the fields are counted after the last ')'.
    const std::string stat = ReadText(entry.path().string() + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &ppid) != 2) {
      continue;
    }
    const pid_t pid = std::stoi(name);
    if (ppid == parent && pid != self) return pid;
  }
  return 0;
}

// While the reader child waits, a watching process reads the child's and
// this process's oom_score_adj, then lets the child go on.
TEST_F(ConfinedReadTest, ReaderVolunteersForTheOomKillerAndTheToolDoesNot) {
  const std::string before = ReadText("/proc/self/oom_score_adj");
  ASSERT_FALSE(before.empty());
  int gate[2];
  int report[2];
  ASSERT_EQ(pipe(gate), 0);
  ASSERT_EQ(pipe(report), 0);
  const pid_t tool = getpid();
  std::fflush(nullptr);
  const pid_t watcher = fork();
  if (watcher == 0) {
    close(gate[0]);
    close(report[0]);
    pid_t child = 0;
    for (int tries = 0; tries < 2000 && child == 0; ++tries) {
      child = FindChild(tool, getpid());
      if (child == 0) usleep(5000);
    }
    const std::string seen =
        (child != 0
             ? ReadText("/proc/" + std::to_string(child) + "/oom_score_adj")
             : "no child\n") +
        ReadText("/proc/" + std::to_string(tool) + "/oom_score_adj");
    static_cast<void>(write(report[1], seen.data(), seen.size()));
    static_cast<void>(write(gate[1], "go", 1));
    _exit(0);
  }
  ASSERT_GT(watcher, 0);
  // Only the watcher can open the gate; if it dies, the gate opens too.
  close(gate[1]);
  close(report[1]);
  g_gate = gate[0];
  EXPECT_EQ(Read(GatedReader), "");
  close(gate[0]);
  int status = 0;
  waitpid(watcher, &status, 0);
  std::string seen;
  char buffer[64];
  ssize_t got;
  while ((got = read(report[0], buffer, sizeof buffer)) > 0) {
    seen.append(buffer, static_cast<size_t>(got));
  }
  close(report[0]);
  EXPECT_EQ(seen, "1000\n" + before);
  EXPECT_EQ(ReadText("/proc/self/oom_score_adj"), before);
}

// ---------------------------------------------------------------------------
// How a read that goes wrong is reported.

FIBITMAP* PrintingCrashingReader(const char*, int, FormatHook hook,
                                 void* context) {
  hook(FIF_GIF, context);
  ReportLibraryMessage(FIF_GIF, "first");
  std::printf("unbuffered, not lost");
  // A signal that AddressSanitizer leaves alone, so that its build sees the
  // same end.
  raise(SIGILL);
  return nullptr;
}

TEST_F(ConfinedReadTest, ReportsCrashAfterWhatTheReaderPrinted) {
  EXPECT_EQ(
      Read(PrintingCrashingReader),
      Framed("GIF", "first") + "unbuffered, not lost" +
          Framed("GIF",
                 "The reader stopped on signal 4 (Illegal instruction).") +
          NotFound(input_));
}

FIBITMAP* CrashingBeforeFormatReader(const char*, int, FormatHook, void*) {
  abort();
}

TEST_F(ConfinedReadTest, CrashBeforeFormatIsNamedHasNoFormatName) {
  EXPECT_EQ(Read(CrashingBeforeFormatReader),
            Framed("(null)", "The reader stopped on signal 6 (Aborted).") +
                NotFound(input_));
}

FIBITMAP* ExitingReader(const char*, int, FormatHook hook, void* context) {
  hook(FIF_BMP, context);
  _exit(3);
}

TEST_F(ConfinedReadTest, ReportsExitStatus) {
  EXPECT_EQ(
      Read(ExitingReader),
      Framed("BMP", "The reader exited with status 3.") + NotFound(input_));
}

FIBITMAP* SilentlyEndingReader(const char*, int, FormatHook hook,
                               void* context) {
  hook(FIF_TIFF, context);
  _exit(0);
}

TEST_F(ConfinedReadTest, ReportsEndWithoutAnswer) {
  EXPECT_EQ(
      Read(SilentlyEndingReader),
      Framed("TIFF", "The reader ended without an answer.") + NotFound(input_));
}

// Writes bytes that are no answer to the channel (the one socket among
// its descriptors), then finishes as a reader that found nothing.
FIBITMAP* GarbageReader(const char*, int, FormatHook hook, void* context) {
  hook(FIF_PNG, context);
  char garbage[2048];
  std::memset(garbage, 0x5A, sizeof garbage);
  for (int fd = 3; fd < 64; ++fd) {
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode)) {
      write(fd, garbage, sizeof garbage);
    }
  }
  return nullptr;
}

TEST_F(ConfinedReadTest, ReportsMalformedAnswer) {
  EXPECT_EQ(
      Read(GarbageReader),
      Framed("PNG", "The reader sent a malformed answer.") + NotFound(input_));
}

FIBITMAP* NothingFoundReader(const char*, int, FormatHook, void*) {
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

FIBITMAP* MakingReader(const char*, int, FormatHook hook, void* context) {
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

FIBITMAP* HeaderOnlyReader(const char*, int, FormatHook, void*) {
  return MakeHeaderOnlyBitmap(70000, 3, 24).release();
}

FIBITMAP* OtherTypeReader(const char*, int, FormatHook, void*) {
  return FreeImage_AllocateT(FIT_UINT16, 8, 4, 16);
}

FIBITMAP* OtherDepthReader(const char*, int, FormatHook, void*) {
  return FreeImage_Allocate(6, 2, 32);
}

TEST_F(ConfinedReadTest, KindsWithoutPixelsComeBackForTheDepthCheck) {
  BitmapPtr read;
  EXPECT_EQ(Read(HeaderOnlyReader, &read), "");
  ASSERT_NE(read, nullptr);
  EXPECT_FALSE(FreeImage_HasPixels(read.get()));
  EXPECT_EQ(FreeImage_GetWidth(read.get()), 70000u);
  EXPECT_EQ(FreeImage_GetHeight(read.get()), 3u);
  EXPECT_EQ(FreeImage_GetBPP(read.get()), 24u);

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

TEST_F(ConfinedReadTest, RealReaderGivesTheFile) {
  BitmapPtr read;
  EXPECT_EQ(Read(ReadImageFile, &read), "");
  ASSERT_NE(read, nullptr);
  BitmapPtr expected(FreeImage_Load(FIF_PNG, input_.c_str(), 0));
  EXPECT_EQ(ComparePixels(expected.get(), read.get()), "");
}

}  // namespace
