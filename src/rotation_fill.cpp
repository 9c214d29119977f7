#include "rotation_fill.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(SPINPIX_SCALAR_FILL)
#include <immintrin.h>
#define SPINPIX_HAVE_AVX2_PATH 1
#endif

namespace {

using BYTE = uint8_t;

// The inverse mapping of one destination pixel, in the defined order of
// operations. dx = k - cxd and dy = r - cyd are exact in double, and so is
// every intermediate whole-number step, so dx can be formed directly rather
// than stepped; the truncated coordinates stay below 2^34 in magnitude, which
// makes the int64 conversions defined.
struct Mapping {
  double c, s;
  double cxs, cys, cxd, cyd;
  int64_t source_width, source_height;
};

struct RowTerms {
  double dys, dyc;
};

RowTerms TermsOfRow(const Mapping& m, uint32_t r) {
  const double dy = r - m.cyd;
  return {dy * m.s, dy * m.c};
}

int64_t SourceColumn(const Mapping& m, const RowTerms& row, uint32_t k) {
  const double dx = k - m.cxd;
  return static_cast<int64_t>((dx * m.c + row.dys) + m.cxs);
}

int64_t SourceRow(const Mapping& m, const RowTerms& row, uint32_t k) {
  const double dx = k - m.cxd;
  return static_cast<int64_t>((row.dyc - dx * m.s) + m.cys);
}

// Half-open run [begin, end) of destination columns.
struct Run {
  uint32_t begin, end;
};

// The columns of [0, n) where `holds` is true, given that it holds on a
// prefix or on a suffix of them: the source column and row are each
// monotonic in k (a product with a constant, a sum with a constant and a
// truncation all preserve order under rounding), so every bound test is.
template <typename Predicate>
Run RunWhere(uint32_t n, Predicate holds) {
  const bool first = holds(0u);
  const bool last = holds(n - 1);
  if (first == last) return first ? Run{0, n} : Run{0, 0};
  // Binary search for the first column where the answer differs from
  // column 0's; lo keeps column 0's answer, hi the other.
  uint32_t lo = 0;
  uint32_t hi = n - 1;
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    (holds(mid) == first ? lo : hi) = mid;
  }
  return first ? Run{0, hi} : Run{hi, n};
}

// The columns of destination row `row` that map inside the source: one run,
// as the intersection of the four monotonic bound tests.
Run InsideRun(const Mapping& m, const RowTerms& row, uint32_t n) {
  const Run runs[4] = {
      RunWhere(n, [&](uint32_t k) { return SourceColumn(m, row, k) >= 0; }),
      RunWhere(
          n,
          [&](uint32_t k) { return SourceColumn(m, row, k) < m.source_width; }),
      RunWhere(n, [&](uint32_t k) { return SourceRow(m, row, k) >= 0; }),
      RunWhere(
          n,
          [&](uint32_t k) { return SourceRow(m, row, k) < m.source_height; }),
  };
  Run run{0, n};
  for (const Run& r : runs) {
    run.begin = std::max(run.begin, r.begin);
    run.end = std::min(run.end, r.end);
  }
  if (run.begin >= run.end) return Run{0, 0};
  return run;
}

struct Buffers {
  const BYTE* source;
  size_t source_pitch;
  // Offset up to which a four-byte load at a pixel's start stays inside the
  // source buffer.
  size_t source_wide_limit;
  BYTE* dest;
  size_t dest_pitch;
};

// Copies one pixel from source offset `offset` to `out`. A three-byte pixel
// moves as four bytes when the fourth byte is still inside the source and
// its destination byte is rewritten afterwards by the next pixel of the run.
template <size_t kBytesPerPixel>
inline void CopyPixel(const Buffers& b, size_t offset, BYTE* out,
                      bool next_follows) {
  const BYTE* in = b.source + offset;
  if (kBytesPerPixel == 3 && next_follows && offset < b.source_wide_limit) {
    std::memcpy(out, in, 4);
  } else {
    std::memcpy(out, in, kBytesPerPixel);
  }
}

// Copies destination columns [run.begin, run.end) of row r, all of which map
// inside the source. dx is formed from k for each pixel, so no addition
// chain runs through the loop.
template <size_t kBytesPerPixel>
void CopyInsidePlain(const Mapping& m, const Buffers& b, uint32_t r,
                     const RowTerms& row, Run run) {
  BYTE* out = b.dest + r * b.dest_pitch + run.begin * kBytesPerPixel;
  for (uint32_t k = run.begin; k < run.end; ++k, out += kBytesPerPixel) {
    const double dx = k - m.cxd;
    const auto sx = static_cast<int64_t>((dx * m.c + row.dys) + m.cxs);
    const auto sy = static_cast<int64_t>((row.dyc - dx * m.s) + m.cys);
    const size_t offset = static_cast<size_t>(sy) * b.source_pitch +
                          static_cast<size_t>(sx) * kBytesPerPixel;
    CopyPixel<kBytesPerPixel>(b, offset, out, k + 1 < run.end);
  }
}

#ifdef SPINPIX_HAVE_AVX2_PATH

// Source coordinates of the four pixels whose dx values `dx` holds, as
// int32: the same products and sums in the same order as the scalar form,
// each rounded on its own (only AVX2 is enabled here, no fused
// multiply-add). Inside a run every coordinate lies in (-1, side) with
// side <= INT_MAX, so truncating to int32 equals the int64 truncation.
struct Coordinates4 {
  __m128i x, y;
};

__attribute__((target("avx2"))) inline Coordinates4 Map4(__m256d dx, __m256d c,
                                                         __m256d s, __m256d dys,
                                                         __m256d dyc,
                                                         __m256d cxs,
                                                         __m256d cys) {
  const __m256d x = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, c), dys),
                                  cxs);
  const __m256d y = _mm256_add_pd(_mm256_sub_pd(dyc, _mm256_mul_pd(dx, s)),
                                  cys);
  return {_mm256_cvttpd_epi32(x), _mm256_cvttpd_epi32(y)};
}

// CopyInsidePlain for one-byte pixels, eight at a time: coordinates four by
// four, source offsets in int32, the eight bytes fetched with one gather of
// four-byte words and packed. (Measured faster than separate loads for
// one-byte pixels, slower for three-byte ones.) REQUIRES: the source buffer
// is smaller than 2^31 bytes.
__attribute__((target("avx2"))) void CopyInsideGathered(const Mapping& m,
                                                        const Buffers& b,
                                                        uint32_t r,
                                                        const RowTerms& row,
                                                        Run run) {
  BYTE* out = b.dest + r * b.dest_pitch + run.begin;
  const __m256d c = _mm256_set1_pd(m.c);
  const __m256d s = _mm256_set1_pd(m.s);
  const __m256d cxs = _mm256_set1_pd(m.cxs);
  const __m256d cys = _mm256_set1_pd(m.cys);
  const __m256d dys = _mm256_set1_pd(row.dys);
  const __m256d dyc = _mm256_set1_pd(row.dyc);
  const __m256d four = _mm256_set1_pd(4.0);
  const __m256d eight = _mm256_set1_pd(8.0);
  const __m256i pitch = _mm256_set1_epi32(static_cast<int>(b.source_pitch));
  // A gathered word must end inside the source: offsets below the limit.
  const __m256i limit = _mm256_set1_epi32(
      static_cast<int>(b.source_wide_limit));
  const int* source = reinterpret_cast<const int*>(b.source);
  // Byte 0 of each word, packed to the front of each 128-bit lane.
  const __m256i pack = _mm256_setr_epi8(
      0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
      0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  uint32_t k = run.begin;
  const double dx0 = k - m.cxd;
  // dx0 plus whole numbers below 2^34 is exact: equal to k + i - cxd.
  __m256d dx = _mm256_set_pd(dx0 + 3.0, dx0 + 2.0, dx0 + 1.0, dx0);
  for (; run.end - k >= 8; k += 8, out += 8) {
    const Coordinates4 lo = Map4(dx, c, s, dys, dyc, cxs, cys);
    const Coordinates4 hi = Map4(_mm256_add_pd(dx, four), c, s, dys, dyc, cxs,
                                 cys);
    dx = _mm256_add_pd(dx, eight);
    const __m256i sx = _mm256_set_m128i(hi.x, lo.x);
    const __m256i sy = _mm256_set_m128i(hi.y, lo.y);
    const __m256i offset = _mm256_add_epi32(_mm256_mullo_epi32(sy, pitch), sx);
    if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(limit, offset)) != -1) {
      break;  // near the end of the source: finished one by one below
    }
    const __m256i words = _mm256_i32gather_epi32(source, offset, 1);
    const __m256i packed = _mm256_shuffle_epi8(words, pack);
    const auto low = static_cast<uint32_t>(_mm256_extract_epi32(packed, 0));
    const auto high = static_cast<uint32_t>(_mm256_extract_epi32(packed, 4));
    const uint64_t bytes = low | (uint64_t{high} << 32);
    std::memcpy(out, &bytes, 8);
  }
  CopyInsidePlain<1>(m, b, r, row, Run{k, run.end});
}

// Pixels whose source offsets are worked out together before they are
// copied.
constexpr uint32_t kChunk = 64;

// As CopyInsidePlain, four pixels' coordinates at a time with Map4, their
// source offsets in int64 kept for a chunk of pixels and then copied. The
// last group of four may reach past the run: those lanes are worked out but
// never used. REQUIRES: the source pitch is below 2^32.
template <size_t kBytesPerPixel>
__attribute__((target("avx2"))) void CopyInsideAvx2(const Mapping& m,
                                                    const Buffers& b,
                                                    uint32_t r,
                                                    const RowTerms& row,
                                                    Run run) {
  BYTE* out = b.dest + r * b.dest_pitch + run.begin * kBytesPerPixel;
  const __m256d c = _mm256_set1_pd(m.c);
  const __m256d s = _mm256_set1_pd(m.s);
  const __m256d cxs = _mm256_set1_pd(m.cxs);
  const __m256d cys = _mm256_set1_pd(m.cys);
  const __m256d dys = _mm256_set1_pd(row.dys);
  const __m256d dyc = _mm256_set1_pd(row.dyc);
  const __m256d four = _mm256_set1_pd(4.0);
  const __m256i pitch = _mm256_set1_epi64x(
      static_cast<int64_t>(b.source_pitch));
  alignas(32) uint64_t offsets[kChunk];
  for (uint32_t k = run.begin; k < run.end; k += kChunk) {
    const uint32_t n = std::min(kChunk, run.end - k);
    const double dx0 = k - m.cxd;
    // dx0 plus whole numbers below 2^34 is exact: equal to k + i - cxd.
    __m256d dx = _mm256_set_pd(dx0 + 3.0, dx0 + 2.0, dx0 + 1.0, dx0);
    for (uint32_t j = 0; j < n; j += 4) {
      const Coordinates4 p = Map4(dx, c, s, dys, dyc, cxs, cys);
      const __m256i sx = _mm256_cvtepu32_epi64(p.x);
      const __m256i sy = _mm256_cvtepu32_epi64(p.y);
      __m256i offset = _mm256_mul_epu32(sy, pitch);
      if (kBytesPerPixel == 3) {
        offset = _mm256_add_epi64(
            offset, _mm256_add_epi64(_mm256_slli_epi64(sx, 1), sx));
      } else {
        offset = _mm256_add_epi64(offset, sx);
      }
      _mm256_store_si256(reinterpret_cast<__m256i*>(offsets + j), offset);
      dx = _mm256_add_pd(dx, four);
    }
    const uint32_t last = k + n == run.end ? n - 1 : n;
    for (uint32_t j = 0; j < last; ++j, out += kBytesPerPixel) {
      CopyPixel<kBytesPerPixel>(b, offsets[j], out, true);
    }
    if (last < n) {
      CopyPixel<kBytesPerPixel>(b, offsets[last], out, false);
      out += kBytesPerPixel;
    }
  }
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

template <size_t kBytesPerPixel>
void CopyInside(const Mapping& m, const Buffers& b, uint32_t r,
                const RowTerms& row, Run run) {
#ifdef SPINPIX_HAVE_AVX2_PATH
  if (HasAvx2()) {
    if (kBytesPerPixel == 1 && b.source_wide_limit + 3 < (size_t{1} << 31)) {
      CopyInsideGathered(m, b, r, row, run);
      return;
    }
    if (kBytesPerPixel == 3 && b.source_pitch < (size_t{1} << 32)) {
      CopyInsideAvx2<kBytesPerPixel>(m, b, r, row, run);
      return;
    }
  }
#endif
  CopyInsidePlain<kBytesPerPixel>(m, b, r, row, run);
}

// Destination tile: rows per band and columns per tile. A turned walk reads
// the source along a slanted line; a tile keeps the lines that neighbouring
// rows share in cache and their pages in the TLB.
constexpr uint32_t kTileRows = 128;
constexpr uint32_t kTileColumns = 128;

// Brings the source lines of the next tile towards the cache while the
// current one is copied: the reads of a turned tile jump between source rows
// faster than the hardware's stream detection follows. The region is the
// bounding box of the tile's turned corners, clipped to the source; it only
// steers prefetches, never which pixel is read.
class TilePrefetcher {
 public:
  TilePrefetcher(const Mapping& m, const Buffers& b, size_t bytes_per_pixel)
      : m_(m), b_(b), bytes_per_pixel_(bytes_per_pixel) {}

  // Aims at destination columns [k0, k1) of rows [r0, r1) and spreads the
  // prefetches over `steps` calls of Step.
  void Aim(uint32_t k0, uint32_t k1, uint32_t r0, uint32_t r1, uint32_t steps) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    double min_x = kInf, max_x = -kInf, min_y = kInf, max_y = -kInf;
    for (const uint32_t k : {k0, k1}) {
      for (const uint32_t r : {r0, r1}) {
        const double dx = k - m_.cxd;
        const double dy = r - m_.cyd;
        const double x = (dx * m_.c + dy * m_.s) + m_.cxs;
        const double y = (dy * m_.c - dx * m_.s) + m_.cys;
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
      }
    }
    y_ = static_cast<int64_t>(std::max(0.0, min_y));
    y_end_ = static_cast<int64_t>(
        std::min(static_cast<double>(m_.source_height), max_y + 1.0));
    const auto x_begin = static_cast<int64_t>(std::max(0.0, min_x));
    const auto x_end = static_cast<int64_t>(
        std::min(static_cast<double>(m_.source_width), max_x + 1.0));
    if (y_ >= y_end_ || x_begin >= x_end) {
      y_ = y_end_ = 0;
      per_step_ = 0;
      return;
    }
    x_begin_ = static_cast<size_t>(x_begin) * bytes_per_pixel_;
    x_end_ = static_cast<size_t>(x_end) * bytes_per_pixel_;
    x_ = x_begin_;
    const size_t lines = static_cast<size_t>(y_end_ - y_) *
                         ((x_end_ - x_begin_) / 64 + 2);
    per_step_ = lines / steps + 1;
  }

  void Step() {
    for (size_t i = 0; i < per_step_ && y_ < y_end_; ++i) {
      __builtin_prefetch(b_.source + static_cast<size_t>(y_) * b_.source_pitch +
                             std::min(x_, x_end_ - 1),
                         0, 2);
      x_ += 64;
      if (x_ >= x_end_ + 63) {
        ++y_;
        x_ = x_begin_;
      }
    }
  }

 private:
  const Mapping& m_;
  const Buffers& b_;
  size_t bytes_per_pixel_;
  int64_t y_ = 0, y_end_ = 0;
  size_t x_begin_ = 0, x_end_ = 0, x_ = 0;
  size_t per_step_ = 0;
};

template <size_t kBytesPerPixel>
void FillRows(const BYTE* source_bits, size_t source_pitch,
              uint32_t source_width, uint32_t source_height, BYTE* dest_bits,
              size_t dest_pitch, uint32_t dest_width, uint32_t dest_height,
              double c, double s) {
  const Mapping m{c,
                  s,
                  source_width * 0.5,
                  source_height * 0.5,
                  dest_width * 0.5,
                  dest_height * 0.5,
                  source_width,
                  source_height};
  const size_t source_bytes = source_pitch * source_height;
  const Buffers b{source_bits, source_pitch,
                  source_bytes >= 4 ? source_bytes - 3 : 0, dest_bits,
                  dest_pitch};
  TilePrefetcher prefetcher(m, b, kBytesPerPixel);
  RowTerms terms[kTileRows];
  Run inside[kTileRows];
  for (uint32_t r0 = 0; r0 < dest_height; r0 += kTileRows) {
    const uint32_t rows = std::min(kTileRows, dest_height - r0);
    for (uint32_t i = 0; i < rows; ++i) {
      const uint32_t r = r0 + i;
      terms[i] = TermsOfRow(m, r);
      inside[i] = InsideRun(m, terms[i], dest_width);
      BYTE* out = dest_bits + r * dest_pitch;
      if (inside[i].begin == inside[i].end) {
        std::memset(out, 0xFF, dest_width * kBytesPerPixel);
        continue;
      }
      std::memset(out, 0xFF, inside[i].begin * kBytesPerPixel);
      std::memset(out + inside[i].end * kBytesPerPixel, 0xFF,
                  (dest_width - inside[i].end) * kBytesPerPixel);
    }
    for (uint32_t k0 = 0; k0 < dest_width; k0 += kTileColumns) {
      const uint32_t k1 = k0 + std::min(kTileColumns, dest_width - k0);
      if (k1 < dest_width) {
        prefetcher.Aim(k1, std::min(dest_width, k1 + kTileColumns), r0,
                       r0 + rows, rows);
      } else {
        prefetcher.Aim(0, std::min(dest_width, kTileColumns), r0 + rows,
                       std::min(dest_height, r0 + rows + kTileRows), rows);
      }
      for (uint32_t i = 0; i < rows; ++i) {
        const Run run{std::max(k0, inside[i].begin),
                      std::min(k1, inside[i].end)};
        if (run.begin < run.end) {
          CopyInside<kBytesPerPixel>(m, b, r0 + i, terms[i], run);
        }
        prefetcher.Step();
      }
    }
  }
}
}  // namespace

void FillRotatedRows(size_t bytes_per_pixel, const uint8_t* source_bits,
                     size_t source_pitch, uint32_t source_width,
                     uint32_t source_height, uint8_t* dest_bits,
                     size_t dest_pitch, uint32_t dest_width,
                     uint32_t dest_height, double c, double s) {
  if (dest_width == 0 || dest_height == 0) return;
  if (bytes_per_pixel == 1) {
    FillRows<1>(source_bits, source_pitch, source_width, source_height,
                dest_bits, dest_pitch, dest_width, dest_height, c, s);
  } else {
    FillRows<3>(source_bits, source_pitch, source_width, source_height,
                dest_bits, dest_pitch, dest_width, dest_height, c, s);
  }
}
