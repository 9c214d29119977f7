// What reading in a confined child costs: LoadImageFile (fork, confinement,
// the read in the child, the answer rebuilt here) beside ReadImageFile, the
// same read in this process. Cases: a 64 x 48 PNG made here, and each PNG
// named on the command line.
//
//   read_bench [google-benchmark flags] [PNG...]
//
// clang-tidy's analyser takes the loop variable of the library's
// `for (auto _ : state)` idiom for a dead store; those lines say NOLINT.

#include <FreeImage.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image_io.h"

namespace {

// Reads `path` with `read` once per iteration, with the messages the
// confined read prints out of the way, and checks the width read.
template <typename Read>
void MeasureRead(benchmark::State& state, const std::string& path,
                 unsigned width, Read read) {
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    FIBITMAP* bitmap = read(path.c_str());
    if (bitmap == nullptr || FreeImage_GetWidth(bitmap) != width) {
      state.SkipWithError("read failed");
      if (bitmap != nullptr) FreeImage_Unload(bitmap);
      break;
    }
    FreeImage_Unload(bitmap);
  }
}

FIBITMAP* ReadConfined(const char* path) { return LoadImageFile(path, 0); }

FIBITMAP* ReadHere(const char* path) {
  return ReadImageFile(path, 0, nullptr, nullptr);
}

void Register(const std::string& path) {
  FIBITMAP* probe = FreeImage_Load(FIF_PNG, path.c_str(), FIF_LOAD_NOPIXELS);
  if (probe == nullptr) {
    std::fprintf(stderr, "read_bench: %s is not a PNG\n", path.c_str());
    std::exit(2);
  }
  const unsigned width = FreeImage_GetWidth(probe);
  const std::string size = std::to_string(width) + "x" +
                           std::to_string(FreeImage_GetHeight(probe));
  FreeImage_Unload(probe);
  // Whole reads of large files take seconds: measured in real time, since
  // the child's work is not this process's processor time.
  benchmark::RegisterBenchmark(("Read/in_process/" + size).c_str(),
                               [=](benchmark::State& state) {
                                 MeasureRead(state, path, width, ReadHere);
                               })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("Read/confined/" + size).c_str(),
                               [=](benchmark::State& state) {
                                 MeasureRead(state, path, width, ReadConfined);
                               })
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char dir[] = "/tmp/spinpix-read-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 2;
  const std::string small = std::string(dir) + "/small.png";
  FIBITMAP* image = FreeImage_Allocate(64, 48, 24);
  BYTE* bits = FreeImage_GetBits(image);
  for (unsigned i = 0; i < FreeImage_GetPitch(image) * 48; ++i) {
    bits[i] = static_cast<BYTE>(i * 7 + i / 192);
  }
  const bool saved = FreeImage_Save(FIF_PNG, image, small.c_str(), 0);
  FreeImage_Unload(image);
  if (!saved) return 2;
  Register(small);
  for (int i = 1; i < argc; ++i) Register(argv[i]);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(small.c_str());
  rmdir(dir);
  return 0;
}
