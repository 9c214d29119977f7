// SPDX-License-Identifier: MIT
// What reading in a confined child costs: LoadImageFile (fork, confinement,
// the read in the child, the answer rebuilt here) beside ReadImageFile, the
// same read in this process. Case 0 reads a 64 x 48 PNG made here, case 1
// the PNG named on the command line (bench/end_to_end.sh passes the
// generated 8000 x 6000 photo); each case's label gives the image's size.
//
//   read_bench [google-benchmark flags] [PNG]
//
// clang-tidy's analyser takes the loop variable of the library's
// `for (auto _ : state)` idiom for a dead store; those lines say NOLINT.

#include <FreeImage.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "bitmap_memory.h"
#include "confined_read.h"
#include "image_io.h"

namespace {

// The files of cases 0 and 1; case 1's is empty without an argument.
std::string g_files[2];

// Reads case `state.range(0)`'s file with `read` once per iteration and
// checks that it gives a bitmap of the file's width.
template <typename Read>
void MeasureRead(benchmark::State& state, Read read) {
  const std::string& path = g_files[state.range(0)];
  FIBITMAP* probe = path.empty() ? nullptr
                                 : FreeImage_Load(FIF_PNG, path.c_str(),
                                                  FIF_LOAD_NOPIXELS);
  if (probe == nullptr) {
    state.SkipWithError("no PNG to read");
    return;
  }
  const unsigned width = FreeImage_GetWidth(probe);
  state.SetLabel(std::to_string(width) + "x" +
                 std::to_string(FreeImage_GetHeight(probe)));
  FreeImage_Unload(probe);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    FIBITMAP* bitmap = read(path.c_str());
    const bool read_whole = bitmap != nullptr &&
                            FreeImage_GetWidth(bitmap) == width;
    ReleaseBitmap(bitmap);
    if (!read_whole) {
      state.SkipWithError("read failed");
      break;
    }
  }
}

// Real time: the child's work is not this process's processor time.
void BM_ReadInProcess(benchmark::State& state) {
  MeasureRead(state, [](const char* path) {
    return ReadImageFile(path, 0, nullptr, nullptr);
  });
}
BENCHMARK(BM_ReadInProcess)
    ->DenseRange(0, 1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ReadConfined(benchmark::State& state) {
  MeasureRead(state, [](const char* path) { return LoadImageFile(path, 0); });
}
BENCHMARK(BM_ReadConfined)
    ->DenseRange(0, 1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char dir[] = "/tmp/spinpix-read-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 2;
  g_files[0] = std::string(dir) + "/small.png";
  FIBITMAP* image = FreeImage_Allocate(64, 48, 24);
  BYTE* bits = FreeImage_GetBits(image);
  for (unsigned i = 0; i < FreeImage_GetPitch(image) * 48; ++i) {
    bits[i] = static_cast<BYTE>(i * 7 + i / 192);
  }
  const bool saved = FreeImage_Save(FIF_PNG, image, g_files[0].c_str(), 0);
  FreeImage_Unload(image);
  if (argc > 1) g_files[1] = argv[1];
  if (saved) benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(g_files[0].c_str());
  rmdir(dir);
  return saved ? 0 : 2;
}
