// SPDX-License-Identifier: MIT
#include "rotation_fill.h"

#include <algorithm>
#include <cmath>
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

// The mapping of a destination of `dest_width` x `dest_height` onto a source
// of `source_width` x `source_height` turned by (c, s): centres at half the
// sides.
Mapping MappingOf(double c, double s, uint32_t source_width,
                  uint32_t source_height, uint32_t dest_width,
                  uint32_t dest_height) {
  return {c,
          s,
          source_width * 0.5,
          source_height * 0.5,
          dest_width * 0.5,
          dest_height * 0.5,
          source_width,
          source_height};
}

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

// The terms of the mapping that are the same for every pixel of a row, in
// all four lanes.
struct RowLanes {
  __m256d c, s, dys, dyc, cxs, cys;
};

__attribute__((target("avx2"))) inline RowLanes LanesOf(const Mapping& m,
                                                        const RowTerms& row) {
  return {_mm256_set1_pd(m.c),     _mm256_set1_pd(m.s),
          _mm256_set1_pd(row.dys), _mm256_set1_pd(row.dyc),
          _mm256_set1_pd(m.cxs),   _mm256_set1_pd(m.cys)};
}

__attribute__((target("avx2"))) inline Coordinates4 Map4(__m256d dx,
                                                         const RowLanes& l) {
  const __m256d x = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, l.c), l.dys),
                                  l.cxs);
  const __m256d y = _mm256_add_pd(_mm256_sub_pd(l.dyc, _mm256_mul_pd(dx, l.s)),
                                  l.cys);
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
  const RowLanes lanes = LanesOf(m, row);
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
    const Coordinates4 lo = Map4(dx, lanes);
    const Coordinates4 hi = Map4(_mm256_add_pd(dx, four), lanes);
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
                                                    const Buffers& buffers,
                                                    uint32_t r,
                                                    const RowTerms& row,
                                                    Run run) {
  // A copy that the pixel stores cannot alias, so that its fields stay in
  // registers through the copy loop.
  const Buffers b = buffers;
  BYTE* out = b.dest + r * b.dest_pitch + run.begin * kBytesPerPixel;
  const RowLanes lanes = LanesOf(m, row);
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
      const Coordinates4 p = Map4(dx, lanes);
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

// Near a quarter or half turn the mapping of a destination tile is, but for
// a few seams, a plain copy (near 0 and 180 degrees: each source column
// follows the destination column, each source row the destination row) or
// a transposed one (near 90 and 270 degrees: source column from the
// destination row, source row from the destination column). The fill finds
// blocks where that holds exactly and moves them whole.
//
// Why a detected block is exact. For a fixed destination row the source
// column and row are each monotonic in k (see RunWhere); for a fixed
// destination column they are each monotonic in r as well, by the same
// argument: dy = r - cyd is exact, dy * s and dy * c are products with a
// constant, and the sums with constants, their rounding and the truncation
// all keep the order. So when a coordinate has the same value at the two
// ends of a block's row, it has that value all along the row, and when it
// has the same value at the two ends of a block's column, all down the
// column. A coordinate that lies below 0 at both ends, or at or above the
// side at both ends, lies outside all the way between. The fill checks, with
// the per-pixel formula itself, that one coordinate is constant along every
// row of the block and the other along every column. Then pixel (k, r) of the
// block takes source pixel (u(k), v(r)) (plain) or (v(r), u(k)) (transposed)
// for the values u and v found at the ends, and nothing else is assumed: the
// copies below follow those values wherever they step by one, and break
// where they stay or jump.

// Up to this size of the smaller of |c| and |s| the fill works in blocks:
// the coordinate that is to be constant along a block's side then moves by
// at most one pixel in 1024, so that most blocks pass their checks.
constexpr double kLargestNearTurnTerm = 1.0 / 1024;

enum class BlockMode { kNone, kPlain, kTransposed };

// Columns of a tile in the plain block mode: its rows are plain copies, so
// the tile can be wide, and the copies long.
constexpr uint32_t kPlainTileColumns = 1024;

// Rows and columns of a tile in the transposed block mode. A band of the
// destination reads a strip of the source as wide as the band is high, down
// all the source rows, and writes a strip of the destination as wide as the
// tile. Measured on 4000 x 3000 and 8000 x 6000 images, 384 x 512 moved them
// fastest: wider tiles give longer runs of destination bytes and of source
// rows, and 256 x 256 took a quarter longer.
constexpr uint32_t kTransposedBandRows = 384;
constexpr uint32_t kTransposedTileColumns = 512;

constexpr uint32_t kMostBlockColumns = std::max(
    {kTileColumns, kPlainTileColumns, kTransposedTileColumns});

BlockMode BlockModeOf(double c, double s) {
  const double small = std::min(std::fabs(c), std::fabs(s));
  if (!(small <= kLargestNearTurnTerm)) return BlockMode::kNone;
  return std::fabs(s) <= std::fabs(c) ? BlockMode::kPlain
                                      : BlockMode::kTransposed;
}

// A destination block: columns [k0, k1) of rows [r0, r1).
struct Block {
  uint32_t k0, k1, r0, r1;
};

// Destination indices [begin, end) whose source coordinate is first + step
// times the distance from begin, with step 1 or -1.
struct Piece {
  uint32_t begin, end;
  int64_t first;
  int step;
};

// Splits the values v[0, n) of destination indices base, base + 1, ... into
// pieces along which each value is the previous one plus or minus one,
// leaving out the indices whose value is outside [0, side). Returns the
// number of pieces written to `pieces` (at most n).
size_t SplitIntoPieces(const int64_t* v, uint32_t base, uint32_t n,
                       int64_t side, Piece* pieces) {
  size_t count = 0;
  uint32_t i = 0;
  while (i < n) {
    if (v[i] < 0 || v[i] >= side) {
      ++i;
      continue;
    }
    uint32_t j = i + 1;
    int step = 1;
    if (j < n && v[j] >= 0 && v[j] < side &&
        (v[j] - v[i] == 1 || v[j] - v[i] == -1)) {
      step = static_cast<int>(v[j] - v[i]);
      while (j < n && v[j] - v[j - 1] == step && v[j] >= 0 && v[j] < side) {
        ++j;
      }
    }
    pieces[count++] = Piece{base + i, base + j, v[i], step};
    i = j;
  }
  return count;
}

// Copies `n` source pixels of a row, from pixel `x` stepping by `step` (1
// or -1), to consecutive destination pixels at `out`.
template <size_t kBytesPerPixel>
void CopyAlongRowPlain(const Buffers& b, const BYTE* row, int64_t x, int step,
                       BYTE* out, uint32_t n) {
  if (step == 1) {
    std::memcpy(out, row + static_cast<size_t>(x) * kBytesPerPixel,
                size_t{n} * kBytesPerPixel);
    return;
  }
  const size_t row_offset = static_cast<size_t>(row - b.source);
  for (uint32_t j = 0; j < n; ++j, out += kBytesPerPixel) {
    const size_t offset = row_offset +
                          static_cast<size_t>(x - j) * kBytesPerPixel;
    CopyPixel<kBytesPerPixel>(b, offset, out, j + 1 < n);
  }
}

// Source rows that the plain transposed copy reads together before it moves
// on down the destination rows: in a large image each source row lies on a
// page of its own.
constexpr uint32_t kTransposedSpan = 16;

// Copies a transposed block: for i < rows and j < columns, the pixel at
// out + i * dest_pitch + j * bytes takes source pixel
// (x + x_step * i, y + y_step * j), with steps of 1 or -1. Every one of
// those source pixels exists.
template <size_t kBytesPerPixel>
void CopyTransposedPlain(const Buffers& b, BYTE* out, int64_t x, int x_step,
                         int64_t y, int y_step, uint32_t rows,
                         uint32_t columns) {
  const auto pitch = static_cast<ptrdiff_t>(b.source_pitch);
  const ptrdiff_t in_step = y_step * pitch;
  for (uint32_t i0 = 0; i0 < rows; i0 += kTransposedSpan) {
    const uint32_t i1 = std::min(rows, i0 + kTransposedSpan);
    for (uint32_t j0 = 0; j0 < columns; j0 += kTransposedSpan) {
      const uint32_t j1 = std::min(columns, j0 + kTransposedSpan);
      const ptrdiff_t first_row = static_cast<ptrdiff_t>(y) +
                                  ptrdiff_t{y_step} * j0;
      BYTE* row_out = out + i0 * b.dest_pitch + j0 * kBytesPerPixel;
      for (uint32_t i = i0; i < i1; ++i, row_out += b.dest_pitch) {
        const int64_t column = x + int64_t{x_step} * i;
        ptrdiff_t offset = first_row * pitch +
                           static_cast<ptrdiff_t>(column) * kBytesPerPixel;
        BYTE* o = row_out;
        for (uint32_t j = j0; j < j1; ++j, o += kBytesPerPixel) {
          CopyPixel<kBytesPerPixel>(b, static_cast<size_t>(offset), o,
                                    j + 1 < columns);
          offset += in_step;
        }
      }
    }
  }
}

#ifdef SPINPIX_HAVE_AVX2_PATH

// The 16 bytes at `low` in the low 128-bit lane, those at `high` in the
// high one.
__attribute__((target("avx2"))) inline __m256i LoadLanes(const BYTE* low,
                                                         const BYTE* high) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

// Transposes the 16 x 16 bytes of each 128-bit lane of v[0..15] (row i of a
// lane in v[i]): four rounds of interleaving v[i] with v[i + 8] turn
// (register, byte) into (byte, register).
__attribute__((target("avx2"))) inline void Transpose16x16Lanes(__m256i* v) {
  for (int round = 0; round < 4; ++round) {
    __m256i t[16];
    for (size_t i = 0; i < 8; ++i) {
      t[2 * i] = _mm256_unpacklo_epi8(v[i], v[i + 8]);
      t[2 * i + 1] = _mm256_unpackhi_epi8(v[i], v[i + 8]);
    }
    for (int i = 0; i < 16; ++i) v[i] = t[i];
  }
}

// CopyTransposedPlain for one-byte pixels, 16 rows by 32 columns at a time
// through an in-register transpose of two 16 x 16 blocks.
__attribute__((target("avx2"))) void CopyTransposedBytes(
    const Buffers& b, BYTE* out, int64_t x, int x_step, int64_t y, int y_step,
    uint32_t rows, uint32_t columns) {
  const auto pitch = static_cast<ptrdiff_t>(b.source_pitch);
  const ptrdiff_t step = y_step * pitch;
  uint32_t j = 0;
  for (; columns - j >= 32; j += 32) {
    const BYTE* in_rows =
        b.source + (static_cast<ptrdiff_t>(y) + ptrdiff_t{y_step} * j) * pitch;
    uint32_t i = 0;
    for (; rows - i >= 16; i += 16) {
      // Source columns of the 16 destination rows, lowest first.
      const int64_t first = x + int64_t{x_step} * i;
      const BYTE* in = in_rows + (x_step > 0 ? first : first - 15);
      __m256i v[16];
      for (int q = 0; q < 16; ++q) {
        v[q] = LoadLanes(in + q * step, in + (q + 16) * step);
      }
      Transpose16x16Lanes(v);
      BYTE* o = out + i * b.dest_pitch + j;
      for (int q = 0; q < 16; ++q) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + q * b.dest_pitch),
                            v[x_step > 0 ? q : 15 - q]);
      }
    }
    if (i < rows) {
      CopyTransposedPlain<1>(b, out + i * b.dest_pitch + j,
                             x + int64_t{x_step} * i, x_step,
                             y + int64_t{y_step} * j, y_step, rows - i, 32);
    }
  }
  if (j < columns) {
    // The upper halves of the vector registers are cleared by hand before
    // this call to code without AVX: GCC 12 leaves out its own vzeroupper
    // when the call becomes a tail call, and with the upper halves still in
    // use every SSE instruction after it, here and in the rest of the fill,
    // ran two to three times slower on AMD Zen 5.
    _mm256_zeroupper();
    CopyTransposedPlain<1>(b, out + j, x, x_step, y + int64_t{y_step} * j,
                           y_step, rows, columns - j);
  }
}

// CopyTransposedPlain for three-byte pixels, four destination rows by eight
// columns at a time: the pixels of four source columns in eight source rows
// (one 16-byte load per row) are spread to 32-bit slots, transposed as 4 x 4
// words in each 128-bit lane, packed back to three bytes and stored as 24
// bytes of each destination row. Each store writes 8 bytes more, which the
// next group rewrites; a row's last pixels, and groups whose loads would
// reach past the source buffer, are copied one by one.
__attribute__((target("avx2"))) void CopyTransposedTriples(
    const Buffers& b, BYTE* out, int64_t x, int x_step, int64_t y, int y_step,
    uint32_t rows, uint32_t columns) {
  const auto pitch = static_cast<ptrdiff_t>(b.source_pitch);
  const ptrdiff_t in_step = y_step * pitch;
  const __m256i spread = _mm256_setr_epi8(
      0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
      0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i pack = _mm256_setr_epi8(
      0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,  //
      0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  const int64_t last_row = std::max(y, y + int64_t{y_step} * (columns - 1));
  uint32_t i = 0;
  for (; rows - i >= 4; i += 4) {
    const int64_t first = x + int64_t{x_step} * i;
    const int64_t low = x_step > 0 ? first : first - 3;
    const size_t end = static_cast<size_t>(last_row) * b.source_pitch +
                       static_cast<size_t>(low) * 3 + 16;
    if (end > b.source_wide_limit + 3) break;
    BYTE* o[4];
    for (int q = 0; q < 4; ++q) {
      o[x_step > 0 ? q : 3 - q] = out + (i + q) * b.dest_pitch;
    }
    const BYTE* in = b.source + static_cast<ptrdiff_t>(y) * pitch + low * 3;
    uint32_t j = 0;
    for (; j + 11 <= columns; j += 8, in += 8 * in_step) {
      __m256i w[4];
      for (int q = 0; q < 4; ++q) {
        w[q] = _mm256_shuffle_epi8(
            LoadLanes(in + q * in_step, in + (q + 4) * in_step), spread);
      }
      const __m256i t0 = _mm256_unpacklo_epi32(w[0], w[1]);
      const __m256i t1 = _mm256_unpackhi_epi32(w[0], w[1]);
      const __m256i t2 = _mm256_unpacklo_epi32(w[2], w[3]);
      const __m256i t3 = _mm256_unpackhi_epi32(w[2], w[3]);
      const __m256i d[4] = {
          _mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
          _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3)};
      for (int q = 0; q < 4; ++q) {
        const __m256i packed = _mm256_permutevar8x32_epi32(
            _mm256_shuffle_epi8(d[q], pack), join);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o[q] + size_t{3} * j),
                            packed);
      }
    }
    if (j < columns) {
      CopyTransposedPlain<3>(b, out + i * b.dest_pitch + size_t{3} * j, first,
                             x_step, y + int64_t{y_step} * j, y_step, 4,
                             columns - j);
    }
  }
  if (i < rows) {
    _mm256_zeroupper();  // as in CopyTransposedBytes
    CopyTransposedPlain<3>(b, out + i * b.dest_pitch, x + int64_t{x_step} * i,
                           x_step, y, y_step, rows - i, columns);
  }
}

// CopyAlongRowPlain for one-byte pixels stepping by -1, 32 at a time.
__attribute__((target("avx2"))) void CopyBackwardBytes(const BYTE* row,
                                                       int64_t x, BYTE* out,
                                                       uint32_t n) {
  const __m256i reverse = _mm256_setr_epi8(
      15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,  //
      15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  uint32_t j = 0;
  for (; n - j >= 32; j += 32) {
    const __m256i v = _mm256_loadu_si256(
        reinterpret_cast<const __m256i*>(row + (x - j - 31)));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(out + j),
        _mm256_shuffle_epi8(_mm256_permute4x64_epi64(v, 0x4E), reverse));
  }
  for (; j < n; ++j) out[j] = row[x - j];
}

// CopyAlongRowPlain for three-byte pixels stepping by -1, 16 at a time: the
// 48 bytes of source pixels x - 15 to x, read as overlapping 16-byte loads,
// reversed pixel by pixel with byte shuffles. Output vector o takes bytes
// of two loads, at offsets kFrom[o] and kFrom[o] + 2 into the 48 bytes.
__attribute__((target("avx2"))) void CopyBackwardTriples(const Buffers& b,
                                                         const BYTE* row,
                                                         int64_t x, BYTE* out,
                                                         uint32_t n) {
  constexpr int kFrom[3] = {30, 15, 0};
  const __m128i first[3] = {
      _mm_setr_epi8(15, -1, -1, 12, 13, 14, 9, 10, 11, 6, 7, 8, 3, 4, 5, 0),
      _mm_setr_epi8(-1, -1, 12, 13, 14, 9, 10, 11, 6, 7, 8, 3, 4, 5, 0, 1),
      _mm_setr_epi8(-1, 12, 13, 14, 9, 10, 11, 6, 7, 8, 3, 4, 5, 0, 1, 2)};
  const __m128i second[3] = {_mm_setr_epi8(-1, 14, 15, -1, -1, -1, -1, -1, -1,
                                           -1, -1, -1, -1, -1, -1, -1),
                             _mm_setr_epi8(14, 15, -1, -1, -1, -1, -1, -1, -1,
                                           -1, -1, -1, -1, -1, -1, -1),
                             _mm_setr_epi8(15, -1, -1, -1, -1, -1, -1, -1, -1,
                                           -1, -1, -1, -1, -1, -1, -1)};
  uint32_t j = 0;
  for (; n - j >= 16; j += 16) {
    const BYTE* in = row + (x - j - 15) * 3;
    for (size_t o = 0; o < 3; ++o) {
      const __m128i u = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(in + kFrom[o]));
      const __m128i v = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(in + kFrom[o] + 2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + size_t{3} * j + 16 * o),
                       _mm_or_si128(_mm_shuffle_epi8(u, first[o]),
                                    _mm_shuffle_epi8(v, second[o])));
    }
  }
  if (j < n) {
    CopyAlongRowPlain<3>(b, row, x - j, -1, out + size_t{3} * j, n - j);
  }
}
#endif

template <size_t kBytesPerPixel>
void CopyAlongRow(const Buffers& b, const BYTE* row, int64_t x, int step,
                  BYTE* out, uint32_t n) {
#ifdef SPINPIX_HAVE_AVX2_PATH
  if (step == -1 && HasAvx2()) {
    if (kBytesPerPixel == 1) {
      CopyBackwardBytes(row, x, out, n);
    } else {
      CopyBackwardTriples(b, row, x, out, n);
    }
    return;
  }
#endif
  CopyAlongRowPlain<kBytesPerPixel>(b, row, x, step, out, n);
}

template <size_t kBytesPerPixel>
void CopyTransposed(const Buffers& b, BYTE* out, int64_t x, int x_step,
                    int64_t y, int y_step, uint32_t rows, uint32_t columns) {
#ifdef SPINPIX_HAVE_AVX2_PATH
  if (kBytesPerPixel == 1 && HasAvx2()) {
    CopyTransposedBytes(b, out, x, x_step, y, y_step, rows, columns);
    return;
  }
  if (kBytesPerPixel == 3 && HasAvx2()) {
    CopyTransposedTriples(b, out, x, x_step, y, y_step, rows, columns);
    return;
  }
#endif
  CopyTransposedPlain<kBytesPerPixel>(b, out, x, x_step, y, y_step, rows,
                                      columns);
}

// What a band of destination rows shares with its blocks: the rows' terms
// and inside runs, indexed from the band's first row.
struct Band {
  uint32_t r0;
  const RowTerms* terms;
  const Run* inside;
};

// A coordinate with every value below 0 taken as -1 and every value at or
// above the side as the side: the ends of a row or column agree on this
// when the coordinate is constant between them or outside all the way.
int64_t Clamped(int64_t v, int64_t side) {
  return v < 0 ? -1 : (v > side ? side : v);
}

// Blocks waiting to be checked, at most one per halving level and one more.
constexpr int kBlockStack = 40;

// Blocks of fewer pixels than this that fail a check are filled pixel by
// pixel.
constexpr uint32_t kSmallestSplitBlock = 64;

// Fills the pixels of `tile` that map inside the source, in `mode`: the
// tile, and then each half of a block that fails a check, is checked as
// described above and moved whole when it passes. A block fails on the
// coordinate that should be constant down its columns (then its rows are
// halved) or on the one that should be constant along its rows (then its
// columns are halved); a block of one row, or of one column, cannot fail on
// that side, so the halving ends. Small blocks that fail go pixel by pixel.
template <size_t kBytesPerPixel>
void FillTileByBlocks(const Mapping& m, const Buffers& b, const Band& band,
                      BlockMode mode, Block tile) {
  const bool transposed = mode == BlockMode::kTransposed;
  // u: the coordinate constant down a column; v: along a row.
  const int64_t u_side = transposed ? m.source_height : m.source_width;
  const int64_t v_side = transposed ? m.source_width : m.source_height;
  const auto u_at = [&](uint32_t k, uint32_t r) {
    const RowTerms& t = band.terms[r - band.r0];
    return transposed ? SourceRow(m, t, k) : SourceColumn(m, t, k);
  };
  const auto v_at = [&](uint32_t k, uint32_t r) {
    const RowTerms& t = band.terms[r - band.r0];
    return transposed ? SourceColumn(m, t, k) : SourceRow(m, t, k);
  };
  int64_t u[kMostBlockColumns] = {};
  int64_t v[std::max(kTileRows, kTransposedBandRows)] = {};
  Piece column_pieces[kMostBlockColumns];
  Piece row_pieces[std::max(kTileRows, kTransposedBandRows)];
  Block stack[kBlockStack];
  int depth = 0;
  stack[depth++] = tile;
  while (depth > 0) {
    const Block blk = stack[--depth];
    if (blk.k0 >= blk.k1 || blk.r0 >= blk.r1) continue;
    const uint32_t columns = blk.k1 - blk.k0;
    const uint32_t rows = blk.r1 - blk.r0;
    bool columns_hold = true;
    for (uint32_t k = blk.k0; k < blk.k1; ++k) {
      const int64_t top = Clamped(u_at(k, blk.r0), u_side);
      u[k - blk.k0] = top;
      if (rows > 1 && top != Clamped(u_at(k, blk.r1 - 1), u_side)) {
        columns_hold = false;
        break;
      }
    }
    bool rows_hold = columns_hold;
    for (uint32_t r = blk.r0; rows_hold && r < blk.r1; ++r) {
      const int64_t left = Clamped(v_at(blk.k0, r), v_side);
      v[r - blk.r0] = left;
      if (columns > 1 && left != Clamped(v_at(blk.k1 - 1, r), v_side)) {
        rows_hold = false;
      }
    }
    if (!rows_hold) {
      if (columns * rows < kSmallestSplitBlock || depth + 2 > kBlockStack) {
        for (uint32_t r = blk.r0; r < blk.r1; ++r) {
          const Run& inside = band.inside[r - band.r0];
          const Run run{std::max(blk.k0, inside.begin),
                        std::min(blk.k1, inside.end)};
          if (run.begin < run.end) {
            CopyInside<kBytesPerPixel>(m, b, r, band.terms[r - band.r0], run);
          }
        }
      } else if (!columns_hold) {
        const uint32_t mid = blk.r0 + rows / 2;
        stack[depth++] = Block{blk.k0, blk.k1, mid, blk.r1};
        stack[depth++] = Block{blk.k0, blk.k1, blk.r0, mid};
      } else {
        const uint32_t mid = blk.k0 + columns / 2;
        stack[depth++] = Block{mid, blk.k1, blk.r0, blk.r1};
        stack[depth++] = Block{blk.k0, mid, blk.r0, blk.r1};
      }
      continue;
    }
    const size_t column_count = SplitIntoPieces(u, blk.k0, columns, u_side,
                                                column_pieces);
    if (column_count == 0) continue;
    if (!transposed) {
      for (uint32_t r = blk.r0; r < blk.r1; ++r) {
        const int64_t y = v[r - blk.r0];
        if (y < 0 || y >= v_side) continue;
        const BYTE* row = b.source + static_cast<size_t>(y) * b.source_pitch;
        BYTE* out = b.dest + r * b.dest_pitch;
        for (size_t p = 0; p < column_count; ++p) {
          const Piece& piece = column_pieces[p];
          CopyAlongRow<kBytesPerPixel>(b, row, piece.first, piece.step,
                                       out + piece.begin * kBytesPerPixel,
                                       piece.end - piece.begin);
        }
      }
      continue;
    }
    const size_t row_count = SplitIntoPieces(v, blk.r0, rows, v_side,
                                             row_pieces);
    for (size_t q = 0; q < row_count; ++q) {
      const Piece& rp = row_pieces[q];
      for (size_t p = 0; p < column_count; ++p) {
        const Piece& cp = column_pieces[p];
        CopyTransposed<kBytesPerPixel>(
            b, b.dest + rp.begin * b.dest_pitch + cp.begin * kBytesPerPixel,
            rp.first, rp.step, cp.first, cp.step, rp.end - rp.begin,
            cp.end - cp.begin);
      }
    }
  }
}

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

// Works out the terms and inside runs of destination rows [r0, r0 + rows)
// into terms[i] and inside[i] for row r0 + i, and, with `paint`, writes the
// background on either side of each run.
template <size_t kBytesPerPixel>
inline void StartBand(const Mapping& m, const Buffers& b, uint32_t dest_width,
                      uint32_t r0, uint32_t rows, RowTerms* terms, Run* inside,
                      bool paint) {
  for (uint32_t i = 0; i < rows; ++i) {
    const uint32_t r = r0 + i;
    terms[i] = TermsOfRow(m, r);
    inside[i] = InsideRun(m, terms[i], dest_width);
    if (!paint) continue;
    BYTE* out = b.dest + r * b.dest_pitch;
    if (inside[i].begin == inside[i].end) {
      std::memset(out, 0xFF, dest_width * kBytesPerPixel);
      continue;
    }
    std::memset(out, 0xFF, inside[i].begin * kBytesPerPixel);
    std::memset(out + inside[i].end * kBytesPerPixel, 0xFF,
                (dest_width - inside[i].end) * kBytesPerPixel);
  }
}

// FillRows near a quarter or half turn: bands of rows, their background
// written first, then the tiles of each band by blocks. Kept out of line:
// inlined into FillRows, it left the loop over turned rows 10 to 15% slower
// at 8 bits.
template <size_t kBytesPerPixel>
__attribute__((noinline)) void FillRowsByBlocks(const Mapping& m,
                                                const Buffers& b,
                                                uint32_t dest_width,
                                                uint32_t dest_height,
                                                BlockMode mode, bool paint) {
  const uint32_t band_rows = mode == BlockMode::kTransposed
                                 ? kTransposedBandRows
                                 : kTileRows;
  const uint32_t columns = mode == BlockMode::kPlain ? kPlainTileColumns
                                                     : kTransposedTileColumns;
  RowTerms terms[std::max(kTileRows, kTransposedBandRows)];
  Run inside[std::max(kTileRows, kTransposedBandRows)];
  for (uint32_t r0 = 0; r0 < dest_height; r0 += band_rows) {
    const uint32_t rows = std::min(band_rows, dest_height - r0);
    StartBand<kBytesPerPixel>(m, b, dest_width, r0, rows, terms, inside, paint);
    for (uint32_t k0 = 0; k0 < dest_width; k0 += columns) {
      const uint32_t k1 = k0 + std::min(columns, dest_width - k0);
      FillTileByBlocks<kBytesPerPixel>(m, b, Band{r0, terms, inside}, mode,
                                       Block{k0, k1, r0, r0 + rows});
    }
  }
}

// FillRows with FillPart::kBackground: the background alone, row by row.
template <size_t kBytesPerPixel>
void PaintBackground(const Mapping& m, const Buffers& b, uint32_t dest_width,
                     uint32_t first_row, uint32_t end_row) {
  RowTerms terms[kTileRows];
  Run inside[kTileRows];
  for (uint32_t r0 = first_row; r0 < end_row; r0 += kTileRows) {
    const uint32_t rows = std::min(kTileRows, end_row - r0);
    StartBand<kBytesPerPixel>(m, b, dest_width, r0, rows, terms, inside, true);
  }
}

template <size_t kBytesPerPixel>
void FillRows(const BYTE* source_bits, size_t source_pitch,
              uint32_t source_width, uint32_t source_height, BYTE* dest_bits,
              size_t dest_pitch, uint32_t dest_width, uint32_t dest_height,
              double c, double s, FillPart part) {
  const Mapping m = MappingOf(c, s, source_width, source_height, dest_width,
                              dest_height);
  const size_t source_bytes = source_pitch * source_height;
  const Buffers b{source_bits, source_pitch,
                  source_bytes >= 4 ? source_bytes - 3 : 0, dest_bits,
                  dest_pitch};
  if (part == FillPart::kBackground) {
    PaintBackground<kBytesPerPixel>(m, b, dest_width, 0, dest_height);
    return;
  }
  const bool paint = part == FillPart::kAll;
  const BlockMode mode = BlockModeOf(c, s);
  if (mode != BlockMode::kNone) {
    FillRowsByBlocks<kBytesPerPixel>(m, b, dest_width, dest_height, mode,
                                     paint);
    return;
  }
  TilePrefetcher prefetcher(m, b, kBytesPerPixel);
  RowTerms terms[kTileRows];
  Run inside[kTileRows];
  for (uint32_t r0 = 0; r0 < dest_height; r0 += kTileRows) {
    const uint32_t rows = std::min(kTileRows, dest_height - r0);
    StartBand<kBytesPerPixel>(m, b, dest_width, r0, rows, terms, inside, paint);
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
template <size_t kBytesPerPixel>
void PaintRows(uint32_t source_width, uint32_t source_height, BYTE* dest_bits,
               size_t dest_pitch, uint32_t dest_width, uint32_t dest_height,
               double c, double s, uint32_t first_row, uint32_t end_row) {
  const Mapping m = MappingOf(c, s, source_width, source_height, dest_width,
                              dest_height);
  const Buffers b{nullptr, 0, 0, dest_bits, dest_pitch};
  PaintBackground<kBytesPerPixel>(m, b, dest_width, first_row,
                                  std::min(end_row, dest_height));
}

}  // namespace

void PaintRotatedBackground(size_t bytes_per_pixel, uint32_t source_width,
                            uint32_t source_height, uint8_t* dest_bits,
                            size_t dest_pitch, uint32_t dest_width,
                            uint32_t dest_height, double c, double s,
                            uint32_t first_row, uint32_t end_row) {
  if (dest_width == 0 || first_row >= end_row) return;
  if (bytes_per_pixel == 1) {
    PaintRows<1>(source_width, source_height, dest_bits, dest_pitch, dest_width,
                 dest_height, c, s, first_row, end_row);
  } else {
    PaintRows<3>(source_width, source_height, dest_bits, dest_pitch, dest_width,
                 dest_height, c, s, first_row, end_row);
  }
}

void FillRotatedRows(size_t bytes_per_pixel, const uint8_t* source_bits,
                     size_t source_pitch, uint32_t source_width,
                     uint32_t source_height, uint8_t* dest_bits,
                     size_t dest_pitch, uint32_t dest_width,
                     uint32_t dest_height, double c, double s, FillPart part) {
  if (dest_width == 0 || dest_height == 0) return;
  if (bytes_per_pixel == 1) {
    FillRows<1>(source_bits, source_pitch, source_width, source_height,
                dest_bits, dest_pitch, dest_width, dest_height, c, s, part);
  } else {
    FillRows<3>(source_bits, source_pitch, source_width, source_height,
                dest_bits, dest_pitch, dest_width, dest_height, c, s, part);
  }
}
