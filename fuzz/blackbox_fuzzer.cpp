// SPDX-License-Identifier: MIT
// Black-box fuzzer of the built tool: runs `spinpix <file> <angle>` as a
// user does, on mutants of seed images of every format the image library
// reads, several runs at a time, each in a working directory of its own,
// and checks each run's exit, time, standard output and filtered.tif.
//
//   blackbox_fuzz --tool PATH [--out DIR] [--runs N | --seconds T]
//                 [--seed S] [-j N] [--timeout SECONDS] [--memory-mb M]
//                 [--keep K] [--formats A,B,...] [--skip-formats A,B,...]
//   blackbox_fuzz --tool PATH --minimise FILE --angle A [--timeout SECONDS]
//                 [-j N] [--out DIR]
//   blackbox_fuzz --write-seeds DIR
//
// The first mode runs every seed unchanged, then N mutants (seeded:
// mutant i depends only on S and i) or mutants until T seconds have passed.
// Failing inputs go to DIR/failures with a .txt file describing the run; a
// summary by kind of failure and format closes the run, and the exit status
// is 1 when any run failed. --minimise shrinks FILE while the tool still
// fails on it in the same way and writes DIR/<name>.min.
//
// Each run has its address space bounded (--memory-mb, default 1024), so
// that headers declaring huge images fail to allocate instead of filling
// the machine; a reader that lets the refusal escape as an exception then
// shows up as SIGABRT. --timeout (default 30 s) bounds the wall time.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blackbox_check.h"
#include "seed_images.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Set by SIGINT and SIGTERM: no new runs start, those going on are killed,
// and the summary of what ran is printed.
volatile std::sig_atomic_t g_stop = 0;

void RequestStop(int /*signal*/) { g_stop = 1; }

struct Options {
  std::string tool;
  fs::path out = "blackbox-out";
  uint64_t runs = 1000;
  double seconds = 0;
  uint64_t seed = 1;
  unsigned jobs = 4;
  double timeout = 30;
  uint64_t memory_mb = 1024;
  unsigned keep = 20;
  std::vector<std::string> formats;
  std::vector<std::string> skip_formats;
  std::string minimise;
  std::string angle = "30";
  std::string write_seeds;
};

// splitmix64: small, fast and good enough to drive mutations.
struct Random {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A number in [0, bound); 0 when bound is 0.
  size_t Below(size_t bound) {
    return bound == 0 ? 0 : static_cast<size_t>(Next() % bound);
  }
  bool OneIn(size_t n) { return Below(n) == 0; }
};

struct Seed {
  std::string name;
  FREE_IMAGE_FORMAT format;
  std::string bytes;
};

// One run of the tool: the input's bytes, the name it gets in the working
// directory, the path and angle on the command line, and whether an older
// filtered.tif is there before the run.
struct Job {
  uint64_t index = 0;
  std::string bytes;
  std::string file_name;
  std::string path_argument;
  std::string angle;
  bool preexisting = false;
  std::string origin;  // the seed and the mutations applied to it
};

enum class Kind {
  kPass,
  kSignal,
  kTimeout,
  kExitStatus,
  kBadOutput,
  kOutputFile
};

struct Outcome {
  Kind kind = Kind::kPass;
  int signal = 0;
  int exit_status = 0;
  double seconds = 0;
  std::string out;
  std::string err;
  std::string problem;
  int messages = 0;
  ToolLine line = ToolLine::kNone;
  OutputFile file = OutputFile::kAbsent;
  std::string format;  // of the input, as the tool detects it
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

std::string FormatName(FREE_IMAGE_FORMAT format) {
  const char* name = FreeImage_GetFormatFromFIF(format);
  return name != nullptr ? name : "unknown";
}

std::vector<std::string> AllFormatNames() {
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(FreeImage_GetFIFCount()));
  for (int i = 0; i < FreeImage_GetFIFCount(); ++i) {
    names.push_back(FormatName(static_cast<FREE_IMAGE_FORMAT>(i)));
  }
  return names;
}

void Quiet(FREE_IMAGE_FORMAT /*format*/, const char* /*message*/) {}

// The text that `work` returns, computed in a child process given `seconds`
// of wall time, so that a reader's crash or endless loop cannot take the
// fuzzer with it. Returns an empty string when the child fails or `work`
// returns one.
std::string InChild(const std::function<std::string()>& work,
                    unsigned seconds) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    alarm(seconds);
    const std::string result = work();
    if (result.empty() ||
        write(pipe_fds[1], result.data(), result.size()) < 0) {
      _exit(1);
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string result;
  char buffer[256];
  ssize_t count = 0;
  while (pid > 0 && (count = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    result.append(buffer, static_cast<size_t>(count));
  }
  close(pipe_fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return {};
  }
  return result;
}

// The format the tool picks for the file at `path`: content first, then the
// name's extension. Some formats' detection runs a decoder (camera raw), so
// it runs in a child; "undetected" when that fails.
std::string DetectedFormat(const fs::path& path) {
  const std::string name = InChild(
      [&path] {
        FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
        if (format == FIF_UNKNOWN) {
          format = FreeImage_GetFIFFromFilename(path.c_str());
        }
        return format == FIF_UNKNOWN ? std::string("unknown")
                                     : FormatName(format);
      },
      10);
  return name.empty() ? "undetected" : name;
}

// Loads the file at `path` as the tool does (format from content, then from
// the name) in a child. Returns a description of the bitmap ("PNG, 13x7, 24
// bits, type 1"), or an empty string when the load failed or crashed.
std::string LoadInChild(const fs::path& path) {
  return InChild(
      [&path] {
        FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
        if (format == FIF_UNKNOWN) {
          format = FreeImage_GetFIFFromFilename(path.c_str());
        }
        FIBITMAP* bitmap = FreeImage_Load(format, path.c_str(), 0);
        if (bitmap == nullptr) return std::string();
        std::string description =
            FormatName(format) + ", " +
            std::to_string(FreeImage_GetWidth(bitmap)) + "x" +
            std::to_string(FreeImage_GetHeight(bitmap)) + ", " +
            std::to_string(FreeImage_GetBPP(bitmap)) + " bits, type " +
            std::to_string(FreeImage_GetImageType(bitmap));
        FreeImage_Unload(bitmap);
        return description;
      },
      20);
}

bool Listed(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Every seed, library-written and hand-made, written to `dir` and checked to
// load from there (in a child); prints one line per seed and leaves out
// those that do not load and those of formats not selected.
std::vector<Seed> MakeSeeds(const Options& options, const fs::path& dir,
                            bool verbose) {
  std::vector<SeedImage> images = LibraryWrittenImages();
  for (auto* more : {LibraryWrittenSizedImages, HandMadeImages}) {
    for (SeedImage& image : more()) images.push_back(std::move(image));
  }
  fs::create_directories(dir);
  std::vector<Seed> seeds;
  std::map<std::string, int> per_format;
  for (SeedImage& image : images) {
    // The JNG writer writes past a heap block when it saves an 8-bit image
    // (Valgrind: two invalid writes inside FreeImage_SaveToMemory); the
    // bytes, and whether they load back, then change from build to build,
    // which would make the seeded sequence of runs differ too.
    if (image.name == "JNG-8") continue;
    const std::string format = FormatName(image.format);
    if ((!options.formats.empty() && !Listed(options.formats, format)) ||
        Listed(options.skip_formats, format)) {
      continue;
    }
    const fs::path path = dir /
                          (image.name + "." + FirstExtension(image.format));
    WriteFile(path, image.bytes);
    const std::string loaded = image.bytes.empty() ? std::string()
                                                   : LoadInChild(path);
    if (verbose) {
      std::printf("seed %-22s %8zu bytes: %s\n", path.filename().c_str(),
                  image.bytes.size(),
                  loaded.empty() ? "does not load, left out" : loaded.c_str());
    }
    if (loaded.empty()) {
      fs::remove(path);
      continue;
    }
    ++per_format[format];
    seeds.push_back({image.name, image.format, std::move(image.bytes)});
  }
  if (verbose) {
    std::printf("%zu seeds in %zu formats\n", seeds.size(), per_format.size());
  }
  return seeds;
}

// A seed of a format drawn uniformly from the seeds' formats, so that
// formats with many seeds are not fuzzed more than the others.
const Seed& PickSeed(Random& random, const std::vector<Seed>& seeds) {
  std::vector<FREE_IMAGE_FORMAT> formats;
  for (const Seed& seed : seeds) {
    if (std::find(formats.begin(), formats.end(), seed.format) ==
        formats.end()) {
      formats.push_back(seed.format);
    }
  }
  const FREE_IMAGE_FORMAT format = formats[random.Below(formats.size())];
  std::vector<const Seed*> candidates;
  for (const Seed& seed : seeds) {
    if (seed.format == format) candidates.push_back(&seed);
  }
  return *candidates[random.Below(candidates.size())];
}

// Interesting values for a 16- or 32-bit field.
uint32_t FieldValue(Random& random, uint32_t old) {
  const uint32_t values[] = {0,           1,           2,           0x7F,
                             0x80,        0xFF,        0x100,       0x7FFF,
                             0x8000,      0xFFFF,      0x10000,     0x7FFFFFFF,
                             0x80000000U, 0xFFFFFFFFU, 0xFFFFFFFEU, 4096};
  switch (random.Below(4)) {
    case 0: return values[random.Below(std::size(values))];
    case 1: return old + static_cast<uint32_t>(random.Below(33)) - 16;
    case 2: return old * static_cast<uint32_t>(2 + random.Below(255));
    default: return static_cast<uint32_t>(random.Next());
  }
}

// An offset biased toward the header, where sizes and counts live.
size_t HeaderOffset(Random& random, size_t size) {
  if (size == 0) return 0;
  return random.OneIn(4) ? random.Below(size)
                         : random.Below(std::min<size_t>(size, 64));
}

// Applies one random mutation to `bytes` and returns its description.
std::string Mutate(Random& random, std::string& bytes,
                   const std::vector<Seed>& seeds) {
  const size_t size = bytes.size();
  switch (random.Below(9)) {
    case 0: {
      const size_t flips = 1 + random.Below(8);
      for (size_t i = 0; i < flips && size > 0; ++i) {
        char& byte = bytes[random.Below(size)];
        byte = static_cast<char>(byte ^ (1 << random.Below(8)));
      }
      return "flip " + std::to_string(flips) + " bits";
    }
    case 1: {
      if (size == 0) return "set nothing";
      const size_t at = HeaderOffset(random, size);
      const unsigned char values[] = {0, 0xFF, 0x7F, 0x80, 1, 0xFE};
      const auto value = random.OneIn(3)
                             ? static_cast<unsigned char>(random.Next())
                             : values[random.Below(std::size(values))];
      bytes[at] = static_cast<char>(value);
      return "set byte " + std::to_string(at) + " to " + std::to_string(value);
    }
    case 2: {
      const size_t at = random.OneIn(2) ? random.Below(size)
                                        : HeaderOffset(random, size);
      bytes.resize(at);
      return "cut at " + std::to_string(at);
    }
    case 3: {
      const size_t at = random.Below(size + 1);
      const size_t length = 1 + random.Below(random.OneIn(4) ? 4096 : 32);
      std::string chunk;
      if (random.OneIn(2) && size > 0) {
        const size_t from = random.Below(size);
        chunk = bytes.substr(from, length);
      } else {
        for (size_t i = 0; i < length; ++i) {
          chunk += static_cast<char>(random.Next());
        }
      }
      bytes.insert(at, chunk);
      return "insert " + std::to_string(chunk.size()) + " bytes at " +
             std::to_string(at);
    }
    case 4: {
      const size_t at = random.Below(size);
      const size_t length = 1 + random.Below(random.OneIn(4) ? 1024 : 16);
      bytes.erase(std::min(at, size), length);
      return "remove " + std::to_string(length) + " bytes at " +
             std::to_string(at);
    }
    case 5:
    case 6: {
      const bool wide = random.OneIn(2);
      const size_t width = wide ? 4 : 2;
      if (size < width) return "no room for a field";
      const size_t at = std::min(HeaderOffset(random, size), size - width);
      const bool big_endian = random.OneIn(2);
      uint32_t old = 0;
      for (size_t i = 0; i < width; ++i) {
        const auto byte = static_cast<unsigned char>(
            bytes[at + (big_endian ? i : width - 1 - i)]);
        old = old << 8 | byte;
      }
      uint32_t value = FieldValue(random, old);
      if (!wide) value &= 0xFFFF;
      for (size_t i = 0; i < width; ++i) {
        const auto byte = static_cast<char>((value >> (8 * i)) & 0xFF);
        bytes[at + (big_endian ? width - 1 - i : i)] = byte;
      }
      return std::string(wide ? "32" : "16") + "-bit " +
             (big_endian ? "big" : "little") + "-endian field at " +
             std::to_string(at) + ": " + std::to_string(old) + " -> " +
             std::to_string(value);
    }
    case 7: {
      const Seed& other = PickSeed(random, seeds);
      const size_t keep = random.Below(size + 1);
      const size_t from = random.Below(other.bytes.size());
      bytes = bytes.substr(0, keep) + other.bytes.substr(from);
      return "splice at " + std::to_string(keep) + " with " + other.name +
             " from " + std::to_string(from);
    }
    default: {
      if (size == 0) return "repeat nothing";
      const size_t at = random.Below(size);
      const size_t length = 1 + random.Below(64);
      const std::string chunk = bytes.substr(at, length);
      const size_t times = 1 + random.Below(16);
      for (size_t i = 0; i < times; ++i) bytes.insert(at, chunk);
      return "repeat " + std::to_string(chunk.size()) + " bytes at " +
             std::to_string(at) + " " + std::to_string(times) + " times";
    }
  }
}

const char* const kAngles[] = {"30",  "-45", "90",    "180", "0",
                               "1d1", "360", "-12.5", "270", "0.0625"};

// Run `index` of the seeded sequence: seeds first, unchanged, then mutants.
Job MakeJob(const Options& options, const std::vector<Seed>& seeds,
            uint64_t index) {
  Random random{options.seed * 0x100000001B3ULL ^ (index + 1) * 0x9E37ULL};
  random.Next();
  Job job;
  job.index = index;
  const bool unchanged = index < seeds.size();
  const Seed& seed = unchanged ? seeds[index] : PickSeed(random, seeds);
  job.bytes = seed.bytes;
  job.origin = seed.name;
  if (!unchanged) {
    const size_t count = 1 + random.Below(3);
    for (size_t i = 0; i < count; ++i) {
      job.origin += "; " + Mutate(random, job.bytes, seeds);
    }
  }
  std::string extension = FirstExtension(seed.format);
  if (!unchanged) {
    if (random.OneIn(10)) {
      extension.clear();
    } else if (random.OneIn(8)) {
      extension = FirstExtension(PickSeed(random, seeds).format);
    }
  }
  job.file_name = extension.empty() ? "input" : "input." + extension;
  switch (unchanged ? 0 : random.Below(6)) {
    case 0:
    case 1:
    case 2:
    case 3: job.path_argument = job.file_name; break;
    case 4: job.path_argument = "./" + job.file_name; break;
    default:
      job.path_argument.clear();  // absolute, filled in by the runner
      break;
  }
  job.angle = unchanged ? "30" : kAngles[random.Below(std::size(kAngles))];
  job.preexisting = unchanged ? index % 2 == 1 : random.OneIn(2);
  return job;
}

// A small TIFF that stands for the filtered.tif of an earlier run.
std::string OlderOutput() {
  FIBITMAP* bitmap = MakePattern(FIT_BITMAP, 3, 2, 24);
  std::string bytes = SaveToBytes(FIF_TIFF, bitmap);
  FreeImage_Unload(bitmap);
  return bytes;
}

// Whether the file at `path` loads (in a child) as a TIFF bitmap of 8 or 24
// bits.
bool IsTiffBitmap(const fs::path& path) {
  return !InChild(
              [&path] {
                if (FreeImage_GetFileType(path.c_str(), 0) != FIF_TIFF) {
                  return std::string();
                }
                FIBITMAP* bitmap = FreeImage_Load(FIF_TIFF, path.c_str(), 0);
                const bool good = bitmap != nullptr &&
                                  FreeImage_GetImageType(bitmap) ==
                                      FIT_BITMAP &&
                                  (FreeImage_GetBPP(bitmap) == 8 ||
                                   FreeImage_GetBPP(bitmap) == 24);
                if (bitmap != nullptr) FreeImage_Unload(bitmap);
                return std::string(good ? "yes" : "");
              },
              60)
              .empty();
}

// A working slot: its own directory and the run going on in it.
struct Slot {
  fs::path dir;
  pid_t pid = -1;
  Clock::time_point start;
  bool timed_out = false;
  Job job;
};

void CleanDirectory(const fs::path& dir) {
  std::error_code error;
  fs::remove_all(dir, error);
  fs::create_directories(dir);
}

// Starts `job` in `slot`: a fresh working directory holding the input (and
// the older filtered.tif if asked), the tool in a process group of its own
// with standard output and error to files beside the directory.
void Start(const Options& options, const std::string& older, Slot& slot,
           Job job) {
  const fs::path cwd = slot.dir / "cwd";
  CleanDirectory(cwd);
  WriteFile(cwd / job.file_name, job.bytes);
  if (job.preexisting) WriteFile(cwd / "filtered.tif", older);
  if (job.path_argument.empty()) {
    job.path_argument = (fs::absolute(cwd) / job.file_name).string();
  }
  const std::string out_path = (slot.dir / "stdout").string();
  const std::string err_path = (slot.dir / "stderr").string();
  const std::string cwd_path = cwd.string();
  const rlim_t memory = static_cast<rlim_t>(options.memory_mb) << 20;
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const rlimit address_space{memory, memory};
    setrlimit(RLIMIT_AS, &address_space);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(cwd_path.c_str()) != 0)
      _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    setenv("LIBC_FATAL_STDERR_", "1", 1);
    char* const argv[] = {const_cast<char*>(options.tool.c_str()),
                          const_cast<char*>(job.path_argument.c_str()),
                          const_cast<char*>(job.angle.c_str()), nullptr};
    execv(options.tool.c_str(), argv);
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);
  slot.pid = pid;
  slot.start = Clock::now();
  slot.timed_out = false;
  slot.job = std::move(job);
}

// Judges the finished run in `slot` from its wait status.
Outcome Judge(const Slot& slot, int status, const std::string& older,
              const std::vector<std::string>& format_names) {
  Outcome outcome;
  outcome.seconds =
      std::chrono::duration<double>(Clock::now() - slot.start).count();
  outcome.out = ReadFile(slot.dir / "stdout");
  outcome.err = ReadFile(slot.dir / "stderr");
  outcome.format = DetectedFormat(slot.dir / "cwd" / slot.job.file_name);
  const fs::path written = slot.dir / "cwd" / "filtered.tif";
  std::error_code error;
  const bool exists = fs::exists(written, error);
  std::string written_bytes;
  if (!exists) {
    outcome.file = OutputFile::kAbsent;
  } else {
    written_bytes = ReadFile(written);
    outcome.file = slot.job.preexisting && written_bytes == older
                       ? OutputFile::kUnchanged
                       : OutputFile::kWritten;
  }
  if (slot.timed_out) {
    outcome.kind = Kind::kTimeout;
    return outcome;
  }
  if (WIFSIGNALED(status)) {
    outcome.kind = Kind::kSignal;
    outcome.signal = WTERMSIG(status);
    return outcome;
  }
  outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (outcome.exit_status != 0) {
    outcome.kind = Kind::kExitStatus;
    return outcome;
  }
  outcome.problem = CheckToolOutput(outcome.out, slot.job.path_argument,
                                    format_names, outcome.line,
                                    outcome.messages);
  if (!outcome.problem.empty()) {
    outcome.kind = Kind::kBadOutput;
    return outcome;
  }
  const bool tiff = outcome.file == OutputFile::kWritten &&
                    IsTiffBitmap(written);
  outcome.problem = CheckOutputFile(outcome.line, outcome.file, tiff);
  if (!outcome.problem.empty()) outcome.kind = Kind::kOutputFile;
  return outcome;
}

// Runs jobs from `next` (which returns false when there are no more) in up
// to `jobs` slots under `root`, killing any run past `timeout` seconds, and
// hands each finished job and its outcome to `done`.
void RunJobs(const Options& options, const fs::path& root,
             const std::function<bool(Job&)>& next,
             const std::function<void(const Job&, const Outcome&)>& done) {
  static const std::string older = OlderOutput();
  static const std::vector<std::string> format_names = AllFormatNames();
  std::vector<Slot> slots(std::max(1U, options.jobs));
  for (size_t i = 0; i < slots.size(); ++i) {
    slots[i].dir = root / ("slot" + std::to_string(i));
  }
  bool more = true;
  for (;;) {
    if (g_stop != 0) {
      for (Slot& slot : slots) {
        if (slot.pid <= 0) continue;
        kill(-slot.pid, SIGKILL);
        waitpid(slot.pid, nullptr, 0);
        slot.pid = -1;
      }
      return;
    }
    bool busy = false;
    for (Slot& slot : slots) {
      if (slot.pid < 0 && more) {
        Job job;
        more = next(job);
        if (more) Start(options, older, slot, std::move(job));
      }
      busy = busy || slot.pid > 0;
    }
    if (!busy && !more) return;
    bool reaped = false;
    for (Slot& slot : slots) {
      if (slot.pid <= 0) continue;
      int status = 0;
      const pid_t got = waitpid(slot.pid, &status, WNOHANG);
      if (got == slot.pid) {
        kill(-slot.pid, SIGKILL);  // whatever the run left behind in its group
        const Outcome outcome = Judge(slot, status, older, format_names);
        slot.pid = -1;
        done(slot.job, outcome);
        reaped = true;
      } else if (!slot.timed_out &&
                 std::chrono::duration<double>(Clock::now() - slot.start)
                         .count() > options.timeout) {
        slot.timed_out = true;
        kill(-slot.pid, SIGKILL);
      }
    }
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string KindName(const Outcome& outcome) {
  switch (outcome.kind) {
    case Kind::kPass: return "pass";
    case Kind::kSignal: {
      const char* name = sigabbrev_np(outcome.signal);
      return std::string("signal SIG") + (name != nullptr ? name : "?");
    }
    case Kind::kTimeout: return "timeout";
    case Kind::kExitStatus:
      return "exit status " + std::to_string(outcome.exit_status);
    case Kind::kBadOutput: return "bad output";
    case Kind::kOutputFile: return "bad filtered.tif";
  }
  return "?";
}

// What tells failures of one kind apart: for a signal, the last line the C
// library or an assertion wrote on standard error (without the program's
// name), for the others their problem text.
std::string Detail(const Outcome& outcome) {
  if (outcome.kind == Kind::kSignal) {
    std::string err = outcome.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) {
      err.pop_back();
    }
    std::string last = err.substr(err.rfind('\n') + 1);
    if (last.compare(0, 9, "spinpix: ") == 0) last = last.substr(9);
    const size_t slash = last.find(": ");
    if (slash != std::string::npos && last.find('/') < slash) {
      last = last.substr(slash + 2);
    }
    return last.substr(0, 100);
  }
  if (outcome.kind == Kind::kBadOutput || outcome.kind == Kind::kOutputFile) {
    return outcome.problem.substr(0, 60);
  }
  return {};
}

std::string Escaped(const std::string& text, size_t limit) {
  std::string escaped;
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
      escaped += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      escaped += hex;
    }
  }
  if (text.size() > limit) escaped += "\n[... cut]";
  return escaped;
}

std::string Describe(const Job& job, const Outcome& outcome,
                     const std::string& format) {
  const char* const lines[] = {"none", "not found", "unsupported",
                               "could not be written"};
  const char* const files[] = {"absent", "unchanged", "written"};
  std::ostringstream text;
  text << "run: " << job.index << "\n"
       << "outcome: " << KindName(outcome) << "\n"
       << "detail: " << Detail(outcome) << "\n"
       << "problem: " << outcome.problem << "\n"
       << "format: " << format << "\n"
       << "origin: " << job.origin << "\n"
       << "command: spinpix '" << job.path_argument << "' " << job.angle << "\n"
       << "input name: " << job.file_name << " (" << job.bytes.size()
       << " bytes)\n"
       << "older filtered.tif: " << (job.preexisting ? "yes" : "no") << "\n"
       << "seconds: " << outcome.seconds << "\n"
       << "tool line: " << lines[static_cast<int>(outcome.line)] << "\n"
       << "filtered.tif: " << files[static_cast<int>(outcome.file)] << "\n"
       << "--- stdout\n"
       << Escaped(outcome.out, 4096) << "\n--- stderr\n"
       << Escaped(outcome.err, 4096) << "\n";
  return text.str();
}

struct Tally {
  uint64_t runs = 0;
  uint64_t failures = 0;
  std::map<std::string, uint64_t> by_format;
  std::map<std::string, uint64_t> failures_by_key;  // kind | detail | format
  std::map<std::string, uint64_t> lines;
};

int Fuzz(const Options& options) {
  const std::vector<Seed> seeds = MakeSeeds(options, options.out / "seeds",
                                            true);
  if (seeds.empty()) {
    std::fprintf(stderr, "no seeds\n");
    return 2;
  }
  const fs::path failures = options.out / "failures";
  fs::create_directories(failures);
  const auto start = Clock::now();
  uint64_t issued = 0;
  Tally tally;
  const auto next = [&](Job& job) {
    const double elapsed =
        std::chrono::duration<double>(Clock::now() - start).count();
    if (options.seconds > 0
            ? elapsed >= options.seconds && issued >= seeds.size()
            : issued >= seeds.size() + options.runs) {
      return false;
    }
    job = MakeJob(options, seeds, issued++);
    return true;
  };
  const auto done = [&](const Job& job, const Outcome& outcome) {
    const std::string format = outcome.format;
    ++tally.runs;
    ++tally.by_format[format];
    const char* const lines[] = {"silent or messages only", "not found",
                                 "unsupported", "could not be written"};
    ++tally.lines[outcome.kind == Kind::kPass
                      ? lines[static_cast<int>(outcome.line)]
                      : "failed"];
    if (outcome.kind == Kind::kPass) return;
    ++tally.failures;
    const std::string key = KindName(outcome) + " | " + Detail(outcome) +
                            " | " + format;
    const uint64_t seen = ++tally.failures_by_key[key];
    if (seen <= options.keep) {
      std::string tag = KindName(outcome);
      std::replace(tag.begin(), tag.end(), ' ', '-');
      const std::string base = tag + "-" + format + "-" +
                               std::to_string(job.index);
      const std::string extension = fs::path(job.file_name).extension();
      WriteFile(failures / (base + extension), job.bytes);
      WriteFile(failures / (base + ".txt"), Describe(job, outcome, format));
    }
    std::printf("run %llu: %s (%s, %s)\n",
                static_cast<unsigned long long>(job.index),
                KindName(outcome).c_str(), format.c_str(), job.origin.c_str());
    std::fflush(stdout);
  };
  RunJobs(options, options.out / "work", next, done);
  const double elapsed =
      std::chrono::duration<double>(Clock::now() - start).count();

  std::printf(
      "\n== summary%s: %llu runs (%zu seeds unchanged), seed %llu, "
      "%u at a time, %.1f s\n",
      g_stop != 0 ? " (stopped)" : "",
      static_cast<unsigned long long>(tally.runs), seeds.size(),
      static_cast<unsigned long long>(options.seed), options.jobs, elapsed);
  std::printf("outcomes:\n");
  for (const auto& [line, count] : tally.lines) {
    std::printf("  %8llu  %s\n", static_cast<unsigned long long>(count),
                line.c_str());
  }
  std::printf("runs by format (as the tool detects it):\n");
  for (const auto& [format, count] : tally.by_format) {
    std::printf("  %8llu  %s\n", static_cast<unsigned long long>(count),
                format.c_str());
  }
  std::printf("failures: %llu\n",
              static_cast<unsigned long long>(tally.failures));
  for (const auto& [key, count] : tally.failures_by_key) {
    std::printf("  %8llu  %s\n", static_cast<unsigned long long>(count),
                key.c_str());
  }
  if (tally.failures > 0) {
    std::printf("failing inputs in %s\n", failures.string().c_str());
  }
  return tally.failures == 0 ? 0 : 1;
}

// The outcome of running the tool once on `bytes` named `name`.
Outcome RunOnce(const Options& options, const std::string& bytes,
                const std::string& name, const fs::path& root) {
  Job job;
  job.bytes = bytes;
  job.file_name = name;
  job.path_argument = name;
  job.angle = options.angle;
  Outcome result;
  bool given = false;
  Options single = options;
  single.jobs = 1;
  RunJobs(
      single, root,
      [&](Job& next) {
        if (given) return false;
        next = job;
        given = true;
        return true;
      },
      [&](const Job&, const Outcome& outcome) { result = outcome; });
  return result;
}

std::string FailureKey(const Outcome& outcome) {
  return KindName(outcome) + " | " + Detail(outcome);
}

// Shrinks the file while the tool keeps failing on it with the same kind
// and detail: removes chunks of halving size, trying up to `jobs` removals
// at a time and keeping the first (lowest offset) that still fails alike.
int Minimise(const Options& options) {
  const fs::path input = options.minimise;
  std::string bytes = ReadFile(input);
  const std::string name = "input" + input.extension().string();
  const fs::path root = options.out / "minimise";
  const Outcome first = RunOnce(options, bytes, name, root);
  if (first.kind == Kind::kPass) {
    std::printf("%s: the tool does not fail on it\n", input.c_str());
    return 1;
  }
  const std::string key = FailureKey(first);
  std::printf("%s: %zu bytes, %s\n", input.c_str(), bytes.size(), key.c_str());
  for (size_t chunk = std::max<size_t>(1, bytes.size() / 2); chunk >= 1;
       chunk /= 2) {
    size_t at = 0;
    while (at < bytes.size()) {
      std::vector<std::string> candidates;
      std::vector<size_t> offsets;
      for (size_t k = 0; k < std::max(1U, options.jobs) && at < bytes.size();
           ++k, at += chunk) {
        std::string candidate = bytes;
        candidate.erase(at, chunk);
        candidates.push_back(std::move(candidate));
        offsets.push_back(at);
      }
      std::vector<Outcome> outcomes(candidates.size());
      size_t given = 0;
      RunJobs(
          options, root,
          [&](Job& job) {
            if (given == candidates.size()) return false;
            job = Job{};
            job.index = given;
            job.bytes = candidates[given];
            job.file_name = name;
            job.path_argument = name;
            job.angle = options.angle;
            ++given;
            return true;
          },
          [&](const Job& job, const Outcome& outcome) {
            outcomes[job.index] = outcome;
          });
      for (size_t k = 0; k < candidates.size(); ++k) {
        if (outcomes[k].kind != Kind::kPass && FailureKey(outcomes[k]) == key) {
          bytes = candidates[k];
          at = offsets[k];
          std::printf("  %zu bytes\n", bytes.size());
          std::fflush(stdout);
          break;
        }
      }
    }
    if (chunk == 1) break;
  }
  const fs::path result = options.out / (input.filename().string() + ".min");
  WriteFile(result, bytes);
  const Outcome last = RunOnce(options, bytes, name, root);
  std::printf("%s: %zu bytes, %s\n", result.c_str(), bytes.size(),
              FailureKey(last).c_str());
  return 0;
}

int WriteSeeds(const Options& options) {
  return MakeSeeds(options, options.write_seeds, true).empty() ? 1 : 0;
}

[[noreturn]] void Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --tool PATH [--out DIR] [--runs N | --seconds T] "
               "[--seed S] [-j N]\n"
               "          [--timeout SECONDS] [--memory-mb M] [--keep K] "
               "[--formats A,B] [--skip-formats A,B]\n"
               "       %s --tool PATH --minimise FILE [--angle A] "
               "[--timeout SECONDS] [-j N] [--out DIR]\n"
               "       %s --write-seeds DIR [--formats A,B]\n",
               program, program, program);
  std::exit(2);
}

// A whole non-negative number, or exits through Usage.
uint64_t ParseCount(const char* program, const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') {
    Usage(program);
  }
  return value;
}

double ParseSeconds(const char* program, const char* text) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value > 0) || value > 1e7) {
    Usage(program);
  }
  return value;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) Usage(argv[0]);
    const char* value = argv[++i];
    if (arg == "--tool") {
      options.tool = fs::absolute(value).string();
    } else if (arg == "--out") {
      options.out = value;
    } else if (arg == "--runs") {
      options.runs = ParseCount(argv[0], value);
    } else if (arg == "--seconds") {
      options.seconds = ParseSeconds(argv[0], value);
    } else if (arg == "--seed") {
      options.seed = ParseCount(argv[0], value);
    } else if (arg == "-j") {
      options.jobs = static_cast<unsigned>(
          std::clamp<uint64_t>(ParseCount(argv[0], value), 1, 256));
    } else if (arg == "--timeout") {
      options.timeout = ParseSeconds(argv[0], value);
    } else if (arg == "--memory-mb") {
      options.memory_mb = std::clamp<uint64_t>(ParseCount(argv[0], value), 16,
                                               uint64_t{1} << 20);
    } else if (arg == "--keep") {
      options.keep = static_cast<unsigned>(
          std::min<uint64_t>(ParseCount(argv[0], value), 1U << 20));
    } else if (arg == "--formats") {
      options.formats = SplitList(value);
    } else if (arg == "--skip-formats") {
      options.skip_formats = SplitList(value);
    } else if (arg == "--minimise") {
      options.minimise = value;
    } else if (arg == "--angle") {
      options.angle = value;
    } else if (arg == "--write-seeds") {
      options.write_seeds = value;
    } else {
      Usage(argv[0]);
    }
  }
  if (options.write_seeds.empty() && options.tool.empty()) Usage(argv[0]);
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  FreeImage_SetOutputMessage(Quiet);
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  std::signal(SIGINT, RequestStop);
  std::signal(SIGTERM, RequestStop);
  if (!options.write_seeds.empty()) return WriteSeeds(options);
  if (!options.minimise.empty()) return Minimise(options);
  return Fuzz(options);
}
