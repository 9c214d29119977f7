// SPDX-License-Identifier: MIT
// Benchmarks of the rotation: the tool's fill and RotateNearest against the
// plain reference fill of the tests, with a memset of the destination as the
// floor. Every case reports destination pixels as items, so items per second
// compare directly across kinds; bench/summarize.py turns the JSON output
// into per-pixel times and ratios.
//
// clang-tidy's analyser takes the loop variable of the library's
// `for (auto _ : state)` idiom for a dead store; those lines say NOLINT.

#include <FreeImage.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "reference_rotation.h"
#include "rotation.h"

namespace {

struct BitmapDeleter {
  void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using BitmapPtr = std::unique_ptr<FIBITMAP, BitmapDeleter>;

struct Shape {
  int width, height, bpp;
};

// The source of the current shape; kept between cases of one shape since
// making an 8000 x 6000 image takes longer than measuring it.
FIBITMAP* Source(const Shape& shape) {
  static BitmapPtr cached;
  static Shape cached_shape{0, 0, 0};
  if (cached && cached_shape.width == shape.width &&
      cached_shape.height == shape.height && cached_shape.bpp == shape.bpp) {
    return cached.get();
  }
  cached.reset();
  cached.reset(FreeImage_Allocate(shape.width, shape.height, shape.bpp));
  if (!cached) return nullptr;
  cached_shape = shape;
  uint64_t state = 0x9E3779B97F4A7C15u;
  const size_t bytes = static_cast<size_t>(FreeImage_GetPitch(cached.get())) *
                       shape.height;
  BYTE* bits = FreeImage_GetBits(cached.get());
  for (size_t i = 0; i < bytes; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    bits[i] = static_cast<BYTE>(state >> 24);
  }
  if (shape.bpp == 8) {
    RGBQUAD* palette = FreeImage_GetPalette(cached.get());
    for (int i = 0; i < 256; ++i) {
      const auto grey = static_cast<BYTE>(i);
      palette[i] = RGBQUAD{grey, grey, grey, 0};
    }
  }
  return cached.get();
}

// A destination of the turned size, allocated as the tool allocates it.
BitmapPtr AllocateDestination(FIBITMAP* source, double degrees) {
  uint32_t width = 0;
  uint32_t height = 0;
  ComputeRotatedExtent(source, degrees, width, height);
  return BitmapPtr(
      FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height),
                         static_cast<int>(FreeImage_GetBPP(source)), 0, 0, 0));
}

// The first byte of destination pixel (k, r) as the definition gives it,
// worked out on its own: each case compares the pixel it produced with it.
int ExpectedByte(FIBITMAP* source, double degrees, uint32_t out_w,
                 uint32_t out_h, uint32_t k, uint32_t r) {
  const double theta = degrees * -0.017453292519943295;
  double c = 0.0;
  double s = 0.0;
  ReferenceCosineSine(theta, c, s);
  const double w = FreeImage_GetWidth(source);
  const double h = FreeImage_GetHeight(source);
  const double dx = k - out_w * 0.5;
  const double dy = r - out_h * 0.5;
  const double sx = std::trunc((dx * c + dy * s) + w * 0.5);
  const double sy = std::trunc((dy * c - dx * s) + h * 0.5);
  if (sx < 0 || sy < 0 || sx >= w || sy >= h) return 0xFF;
  return FreeImage_GetBits(
      source)[static_cast<size_t>(sy) * FreeImage_GetPitch(source) +
              static_cast<size_t>(sx) * (FreeImage_GetBPP(source) / 8)];
}

// Samples a pixel near the destination's centre, where the picture is.
struct Sample {
  uint32_t k, r;
  int expected;

  Sample(FIBITMAP* source, double degrees, FIBITMAP* destination)
      : k(FreeImage_GetWidth(destination) / 3),
        r(FreeImage_GetHeight(destination) / 2),
        expected(ExpectedByte(source, degrees, FreeImage_GetWidth(destination),
                              FreeImage_GetHeight(destination), k, r)) {}

  bool Matches(FIBITMAP* destination) const {
    const BYTE* bits = FreeImage_GetBits(destination);
    benchmark::DoNotOptimize(bits);
    return bits[static_cast<size_t>(r) * FreeImage_GetPitch(destination) +
                static_cast<size_t>(k) * (FreeImage_GetBPP(destination) / 8)] ==
           expected;
  }
};

int64_t PixelsOf(FIBITMAP* bitmap) {
  return static_cast<int64_t>(FreeImage_GetWidth(bitmap)) *
         FreeImage_GetHeight(bitmap);
}

void Finish(benchmark::State& state, int64_t pixels) {
  state.SetItemsProcessed(state.iterations() * pixels);
}

using RotateFunction = FIBITMAP* (*)(FIBITMAP*, double);

// The plain reference fill behind the same allocation as RotateNearest's.
FIBITMAP* ReferenceRotate(FIBITMAP* source, double degrees) {
  BitmapPtr rotated = AllocateDestination(source, degrees);
  if (rotated) ReferenceFill(source, rotated.get(), degrees);
  return rotated.release();
}

// A whole rotation, allocation and release included.
void BM_RotateWith(benchmark::State& state, Shape shape, double degrees,
                   RotateFunction rotate) {
  FIBITMAP* source = Source(shape);
  BitmapPtr probe = AllocateDestination(source, degrees);
  const Sample sample(source, degrees, probe.get());
  const int64_t pixels = PixelsOf(probe.get());
  probe.reset();
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    BitmapPtr rotated(rotate(source, degrees));
    if (!rotated || !sample.Matches(rotated.get())) {
      state.SkipWithError("wrong pixel");
      break;
    }
    benchmark::ClobberMemory();
  }
  Finish(state, pixels);
}

// RotateNearest as the tool calls it.
void BM_RotateNearest(benchmark::State& state, Shape shape, double degrees) {
  BM_RotateWith(state, shape, degrees, RotateNearest);
}

void BM_ReferenceRotate(benchmark::State& state, Shape shape, double degrees) {
  BM_RotateWith(state, shape, degrees, ReferenceRotate);
}

// The bytes of a bitmap's pixel buffer, row padding included.
size_t BufferBytes(FIBITMAP* bitmap) {
  return static_cast<size_t>(FreeImage_GetPitch(bitmap)) *
         FreeImage_GetHeight(bitmap);
}

using FillFunction = void (*)(FIBITMAP*, FIBITMAP*, double);

// A fill alone, into a destination allocated and touched beforehand.
void BM_FillInto(benchmark::State& state, Shape shape, double degrees,
                 FillFunction fill) {
  FIBITMAP* source = Source(shape);
  BitmapPtr destination = AllocateDestination(source, degrees);
  const Sample sample(source, degrees, destination.get());
  BYTE* bits = FreeImage_GetBits(destination.get());
  const size_t bytes = BufferBytes(destination.get());
  std::memset(bits, 0x5A, bytes);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    fill(source, destination.get(), degrees);
    if (!sample.Matches(destination.get())) {
      state.SkipWithError("wrong pixel");
      break;
    }
    benchmark::ClobberMemory();
  }
  Finish(state, PixelsOf(destination.get()));
}

void BM_Fill(benchmark::State& state, Shape shape, double degrees) {
  BM_FillInto(state, shape, degrees, FillRotatedPixels);
}

void BM_ReferenceFill(benchmark::State& state, Shape shape, double degrees) {
  BM_FillInto(state, shape, degrees, ReferenceFill);
}

// memset of the whole destination buffer: the floor for any fill.
void BM_Memset(benchmark::State& state, Shape shape, double degrees) {
  FIBITMAP* source = Source(shape);
  BitmapPtr destination = AllocateDestination(source, degrees);
  BYTE* bits = FreeImage_GetBits(destination.get());
  const size_t bytes = BufferBytes(destination.get());
  std::memset(bits, 0x5A, bytes);
  int round = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
    const int value = 0xF0 + (round++ & 0x0F);
    std::memset(bits, value, bytes);
    benchmark::DoNotOptimize(bits);
    if (bits[bytes / 2] != value) {
      state.SkipWithError("memset lost");
      break;
    }
    benchmark::ClobberMemory();
  }
  Finish(state, PixelsOf(destination.get()));
}

}  // namespace

int main(int argc, char** argv) {
  const Shape sizes[] = {{1000, 750, 0}, {4000, 3000, 0}, {8000, 6000, 0}};
  const double angles[] = {0, 3.7, 30, 45, 90, 180, 270};
  struct Kind {
    const char* name;
    void (*function)(benchmark::State&, Shape, double);
  };
  const Kind kinds[] = {{"RotateNearest", BM_RotateNearest},
                        {"ReferenceRotate", BM_ReferenceRotate},
                        {"Fill", BM_Fill},
                        {"ReferenceFill", BM_ReferenceFill},
                        {"Memset", BM_Memset}};
  for (const Shape& size : sizes) {
    for (int bpp : {8, 24}) {
      const Shape shape{size.width, size.height, bpp};
      for (double degrees : angles) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, "/%dx%d/%dbit/%g", shape.width,
                      shape.height, bpp, degrees);
        for (const Kind& kind : kinds) {
          benchmark::RegisterBenchmark(
              (std::string(kind.name) + suffix).c_str(), kind.function, shape,
              degrees)
              ->Unit(benchmark::kMillisecond)
              ->UseRealTime();
        }
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
