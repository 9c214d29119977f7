// SPDX-License-Identifier: MIT
#include "read_bounds.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "row_pitch.h"

namespace {

// Processor time a read may take, by format: `base` seconds for any file
// plus `per_mib` seconds for every MiB of it. Ten times (or more) the
// slowest read measured of the largest image each format holds, up to
// 8000 x 6000, photo-like and of one flat colour (bench/read_rates.sh;
// the figures are in docs/performance.md): JPEG 2000 takes 1.1 s for a
// flat image in 1 KiB, PNG 0.9 s in 160 KiB, EXR 3.3 s for floating-point
// pixels in 2.7 MiB, IFF 2.0 s in 2.2 MiB, JPEG 0.7 s in 0.5 MiB (header read
// included); every other format is cheaper per byte. Formats that could
// not be measured (camera raw, Photo CD, JPEG XR) get JPEG 2000's bound.
struct CpuBound {
  uint64_t base, per_mib;
};

constexpr CpuBound kEveryOtherFormat = {3, 2};
constexpr CpuBound kUnmeasured = {15, 4};

CpuBound BoundOf(FREE_IMAGE_FORMAT format) {
  switch (format) {
    case FIF_J2K:
    case FIF_JP2:
    case FIF_RAW:
    case FIF_PCD:
    case FIF_JXR:
    case FIF_UNKNOWN: return kUnmeasured;
    case FIF_PNG:
    case FIF_MNG: return {12, 2};
    case FIF_EXR:
    case FIF_JPEG:
    case FIF_IFF:
    case FIF_WEBP: return {3, 20};
    default: return kEveryOtherFormat;
  }
}

// Far beyond any legitimate read, and small enough for any rlim_t.
constexpr uint64_t kLargestCpuSeconds = uint64_t{1} << 32;

uint64_t Seconds(CpuBound bound, uint64_t file_bytes) {
  const uint64_t mib = file_bytes >> 20;
  const uint64_t rest = file_bytes & ((uint64_t{1} << 20) - 1);
  if (mib >= kLargestCpuSeconds / bound.per_mib) return kLargestCpuSeconds;
  return bound.base + mib * bound.per_mib + (rest * bound.per_mib >> 20);
}

// ---- What a file's bytes can hold ----------------------------------------
//
// Bytes of pixels, as the library lays them out, per byte of file, at most,
// before the margin. "Widened" is what the library adds: it stores rows
// padded to 4 bytes, and widens some pixels (a 1-bit palette PNG with
// transparency to 8 bits, 2-bit TIFF and PCX pixels to 8, a YCbCr TIFF to
// RGB), never by more than 8 times. kUnbounded marks a format or coding in
// which a small file can legitimately decode to any size of image:
// - BMP run-length coding (RLE4, RLE8): a delta code skips up to 255
//   columns and rows in 4 bytes and the end-of-bitmap code leaves the rest
//   of the picture unwritten; other BMP codings (JPEG, PNG inside) are
//   refused by the library anyway.
// - TIFF: CCITT codings (a blank fax row of any width costs a bit or less
//   in two-dimensional coding), JPEG (whose stream may be arithmetic-coded),
//   LZMA, ZSTD, WebP, JBIG and JPEG 2000 inside (range and arithmetic coders
//   spend less than a bit on a long run), codings this table does not know,
//   and sparse files whose strips or tiles of no bytes read as blank.
// - JPEG: arithmetic coding (start-of-frame 0xC9 to 0xCF) codes a block of
//   one colour in a fraction of a bit; a file whose frame marker could not
//   be found is treated alike.
// - JPEG 2000 (J2K, JP2): an arithmetic coder, and code blocks left out
//   (all-zero bit planes are skipped) cost nothing.
// - WebP: lossy macroblocks are skipped by a boolean arithmetic coder, and
//   a lossless prefix code with a single symbol takes no bits at all.
// - EXR: its codings stack (run lengths then deflate in RLE, DWA), which
//   multiplies their ratios.
// - HDR: Radiance's original run-length code multiplies a repeat count by
//   256 with each further repeat pixel.
// - MNG, JNG, PICT, camera RAW, JPEG XR: containers or codecs of many kinds
//   (PNG, JPEG, QuickTime and vendors' codings) whose limits are not worked
//   out here.
constexpr uint64_t kUnbounded = 0;

// Deflate emits at most 258 bytes for a length code of 1 bit and a distance
// code of 1 bit: 1032 to 1.
constexpr uint64_t kDeflate = 1032;
// LZW (GIF, TIFF): a code of 12 bits stands for a string of at most 4094
// bytes once the table is full, and for shorter ones before: 2730 to 1.
constexpr uint64_t kLzw = 2730;
// PackBits, ByteRun1 (TIFF, PSD, IFF): 128 bytes from a count and a value.
constexpr uint64_t kPackBits = 64;

uint64_t TiffBytesPerFileByte(uint32_t compression) {
  switch (compression) {
    case 1: return 8;                  // none
    case 5: return 8 * kLzw;           // LZW
    case 8:                            // Adobe deflate
    case 32946: return 8 * kDeflate;   // deflate
    case 32773: return 8 * kPackBits;  // PackBits
    default: return kUnbounded;
  }
}

uint64_t BytesPerFileByte(FREE_IMAGE_FORMAT format, uint32_t coding) {
  switch (format) {
    // Pixels as stored, rows padded to 4 bytes in the file too; a 12-byte
    // header has no compression field and is read as uncompressed.
    case FIF_BMP: return coding == 0 || coding == 3 ? 1 : kUnbounded;
    // Uncompressed samples, each at least a bit (raw PBM) or a character
    // (plain PNM, XPM, XBM); a one-pixel row of a byte becomes 4.
    case FIF_PBM:
    case FIF_PBMRAW:
    case FIF_PGM:
    case FIF_PGMRAW:
    case FIF_PPM:
    case FIF_PPMRAW:
    case FIF_WBMP:
    case FIF_XBM:
    case FIF_XPM: return 4;
    // Floating-point samples as stored.
    case FIF_PFM: return 2;
    // DXT1 gives 16 pixels of 4 bytes from 8 bytes, DXT3 and DXT5 from 16;
    // Photo CD's base image and Koala's 320 x 200 are of fixed sizes, far
    // below the allowance.
    case FIF_DDS:
    case FIF_PCD:
    case FIF_KOALA: return 8;
    // Deflate, then pixels widened up to 8 times; an icon holds PNG or
    // uncompressed BMP images, a PSD raw, PackBits or deflate (ZIP) data.
    case FIF_PNG:
    case FIF_ICO:
    case FIF_PSD: return 8 * kDeflate;
    // LZW of 8-bit indices; a one-pixel row becomes 4 bytes.
    case FIF_GIF: return 4 * kLzw;
    case FIF_TIFF: return TiffBytesPerFileByte(coding);
    // A TGA run packet of 2 to 5 bytes gives 128 pixels of at most 4
    // bytes; a PCX run, 63 bytes from 2, of pixels up to 2 bits widened to 8.
    case FIF_TARGA:
    case FIF_PCX: return 256;
    // Sun raster: 256 bytes from a 3-byte run, widened.
    case FIF_RAS: return 1024;
    // Dr. Halo and SGI: 127 samples from a count and a value, widened; IFF:
    // ByteRun1 of bit planes, each plane's bit widened to a byte.
    case FIF_CUT:
    case FIF_SGI: return 256;
    case FIF_IFF: return 8 * kPackBits;
    // Huffman coding: at least one bit per 8 x 8 block of each component;
    // with the luminance sampled 4 x 4 times as densely as two chroma
    // components, 16 blocks and 2 more cover 1024 pixels of up to 4 bytes.
    case FIF_JPEG:
      return coding == 0xC0 || coding == 0xC1 || coding == 0xC2 ? 2048
                                                                : kUnbounded;
    default: return kUnbounded;
  }
}

// ---- What a header says of its pixels ------------------------------------

// `ratio` bytes of pixels per byte of `stored` bytes, with the margin of a
// quarter (rounded up), plus kDecodedBytesAllowance; UINT64_MAX for an
// unbounded ratio or beyond 2^52 bytes, which bounds nothing a machine has.
uint64_t WithMargin(uint64_t ratio, uint64_t stored) {
  if (ratio == kUnbounded) return UINT64_MAX;
  const uint64_t per_byte = ratio + (ratio + 3) / 4;
  if (stored > (uint64_t{1} << 52) / per_byte) return UINT64_MAX;
  return stored * per_byte + kDecodedBytesAllowance;
}

// PNG: the inflated rows hold a filter byte and the packed samples of each
// row; the library widens 1-, 2- and 4-bit samples to 8 bits, turns grey
// with alpha and colour with a transparent colour to RGBA, grey of 16 bits
// with a transparent grey to RGBA of 16 bits, and pads rows to 4 bytes.
// Bytes of pitch per inflated byte of a row of width w, at most:
// - 1 bit: pad4(w) / (ceil(w / 8) + 1) <= 8 (w + 3) / (w + 8) < 8;
// - 2 bits: pad4(w) / (ceil(w / 4) + 1) < 4;
// - 4 bits: pad4(w) / (ceil(w / 2) + 1) <= 2 (w = 1: 4 from 2);
// - 8 bits: grey pad4(w) / (w + 1) <= 2 (w = 1), grey and alpha to RGBA
//   4w / (2w + 1) < 2, colour 4w / (3w + 1) at most;
// - 16 bits: grey with a transparent grey to RGBA of 16 bits,
//   8w / (2w + 1) < 4; every other layout less.
uint64_t PngWidening(uint32_t depth) {
  switch (depth) {
    case 1: return 8;
    case 2:
    case 16: return 4;
    default: return 2;
  }
}

// PSD: raw samples are at least a bit per pixel per channel, and the
// library's bitmap holds at most 4 bytes per pixel of 8-bit samples (and 4
// times the stored bytes of 16- and 32-bit ones): at most 32 bytes of
// pitch per stored byte, rows included. PackBits gives 128 bytes from 2;
// ZIP, which the library does not read, and codings not known keep the
// deflate bound with eightfold widening.
uint64_t PsdBytesPerFileByte(uint32_t compression) {
  switch (compression) {
    case 0: return 32;
    case 1: return 32 * kPackBits;
    default: return 8 * kDeflate;
  }
}

// Blocks of 8 x 8 samples of one component of a `width` x `height` frame,
// sampled `h` x `v` of the largest factors `h_max` x `v_max`, as a scan of
// that component alone codes them (an interleaved scan codes more).
uint64_t ComponentBlocks(uint64_t width, uint64_t height, uint32_t h,
                         uint32_t v, uint32_t h_max, uint32_t v_max) {
  const uint64_t columns = (width * h + h_max - 1) / h_max;
  const uint64_t rows = (height * v + v_max - 1) / v_max;
  return ((columns + 7) / 8) * ((rows + 7) / 8);
}

// floor(a x b / c) for c > 0, or UINT64_MAX where that does not fit in 64
// bits: the product is formed in two 64-bit halves, from 32-bit ones, and
// divided bit by bit, so that no target needs a 128-bit type.
uint64_t MulDivCapped(uint64_t a, uint64_t b, uint64_t c) {
  constexpr uint64_t kLow32 = 0xFFFFFFFF;
  const uint64_t low_low = (a & kLow32) * (b & kLow32);
  const uint64_t high_low = (a >> 32) * (b & kLow32);
  const uint64_t low_high = (a & kLow32) * (b >> 32);
  const uint64_t high_high = (a >> 32) * (b >> 32);
  const uint64_t cross = (low_low >> 32) + (high_low & kLow32) + low_high;
  const uint64_t high = high_high + (high_low >> 32) + (cross >> 32);
  const uint64_t low = cross << 32 | (low_low & kLow32);
  if (high >= c) return UINT64_MAX;
  uint64_t quotient = 0;
  uint64_t remainder = high;
  for (int bit = 63; bit >= 0; --bit) {
    const bool carry = (remainder >> 63) != 0;
    remainder = remainder << 1 | (low >> bit & 1);
    quotient <<= 1;
    if (carry || remainder >= c) {
      remainder -= c;
      quotient |= 1;
    }
  }
  return quotient;
}

// JPEG (Huffman coding, sequential or progressive). Every block of every
// component costs at least one bit: its DC difference has a Huffman code
// of 1 to 16 bits in the first scan that codes it. A frame of W x H, with
// components sampled h_i x v_i of the largest h_max x v_max, has at least
// B = sum over i of ceil(ceil(W h_i / h_max) / 8) ceil(ceil(H v_i / v_max) / 8)
// blocks, so its file holds at least B / 8 bytes, and the library makes
// pitch(W) x H bytes of pixels of it (8 bits for one component, 24 for
// three; 32 are taken for four, as CMYK may be kept). A progressive decode
// also holds every block's 64 coefficients of 2 bytes, each component's
// blocks rounded up to whole MCUs.
// The densest layout: per MCU of 8 h_max x 8 v_max pixels, 3 bytes each,
// the fewest blocks; with h_max = v_max = 4, Y 4 x 1, Cb 1 x 4 and Cr 1 x 1
// take 9 blocks (one component 4 x 4 alone takes 16), so 32 x 32 x 3 = 3072
// bytes from 9 bits: 2,730.7 bytes of pixels per byte of file, reached at
// widths of a multiple of 32. The bound scales the frame's bytes by the
// file's bits over B: a file of fewer bits than blocks is refused.
uint64_t JpegBound(const HeaderFacts& facts, uint64_t file_bytes) {
  uint32_t h_max = 1;
  uint32_t v_max = 1;
  for (uint32_t i = 0; i < facts.channels; ++i) {
    h_max = std::max<uint32_t>(h_max, facts.sampling[i].h);
    v_max = std::max<uint32_t>(v_max, facts.sampling[i].v);
  }
  const bool progressive = facts.coding == 0xC2;
  uint64_t blocks = 0;
  uint64_t coefficients = 0;
  for (uint32_t i = 0; i < facts.channels; ++i) {
    const uint32_t h = facts.channels == 1 ? 1 : facts.sampling[i].h;
    const uint32_t v = facts.channels == 1 ? 1 : facts.sampling[i].v;
    const uint32_t hm = facts.channels == 1 ? 1 : h_max;
    const uint32_t vm = facts.channels == 1 ? 1 : v_max;
    blocks += ComponentBlocks(facts.width, facts.height, h, v, hm, vm);
    const uint64_t mcu_width = uint64_t{8} * hm;
    const uint64_t mcu_height = uint64_t{8} * vm;
    const uint64_t mcu_columns = (facts.width + mcu_width - 1) / mcu_width;
    const uint64_t mcu_rows = (facts.height + mcu_height - 1) / mcu_height;
    coefficients += mcu_columns * h * mcu_rows * v * 128;
  }
  const uint32_t bpp = facts.channels == 1 ? 8 : facts.channels == 3 ? 24 : 32;
  const uint64_t pixels = RowPitch(uint64_t{facts.width}, uint64_t{bpp}) *
                          facts.height;
  const uint64_t held = pixels + (progressive ? coefficients : 0);
  if (blocks == 0) return UINT64_MAX;
  // held x (8 x file bytes) / blocks, with the margin of a quarter.
  const uint64_t scaled = MulDivCapped(held * 10, file_bytes, blocks);
  if (scaled > (uint64_t{1} << 52)) return UINT64_MAX;
  return scaled + kDecodedBytesAllowance;
}

// GIF: LZW's ratio of 8-bit indices, each row padded to 4 bytes: pad4(w) /
// w for the first image's width w (4 for one column, 1 from 4 columns on
// at multiples of 4).
uint64_t GifBound(const HeaderFacts& facts, uint64_t file_bytes) {
  const uint64_t width = std::max<uint32_t>(facts.width, 1);
  const uint64_t pitch = RowPitch(width, uint64_t{8});
  const uint64_t bound = WithMargin(kLzw, file_bytes);
  if (bound == UINT64_MAX) return bound;
  const uint64_t pixels = bound - kDecodedBytesAllowance;
  return pixels / width * pitch + (pixels % width) * pitch / width +
         kDecodedBytesAllowance;
}

// The bound of a header read whole.
uint64_t BoundOfWhole(const HeaderFacts& facts, uint64_t file_bytes) {
  switch (facts.format) {
    case FIF_BMP:
      return WithMargin(BytesPerFileByte(FIF_BMP, facts.coding), file_bytes);
    case FIF_PNG:
      return WithMargin(kDeflate * PngWidening(facts.depth), file_bytes);
    case FIF_GIF: return GifBound(facts, file_bytes);
    case FIF_PSD:
      return WithMargin(PsdBytesPerFileByte(facts.coding), file_bytes);
    case FIF_JPEG:
      return facts.coding == 0xC0 || facts.coding == 0xC1 ||
                     facts.coding == 0xC2
                 ? JpegBound(facts, file_bytes)
                 : UINT64_MAX;
    case FIF_TIFF:
      if (facts.striles.any_empty) return UINT64_MAX;
      return WithMargin(TiffBytesPerFileByte(facts.coding),
                        facts.striles.stored_bytes);
    default: return UINT64_MAX;
  }
}

// Reads the whole file at `path` into `text`; false when it cannot be
// opened or read. At most 4 MiB are kept, which no file read here reaches.
bool ReadWholeFile(const std::string& path, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text.clear();
  char buffer[4096];
  bool ok = true;
  while (text.size() < (size_t{4} << 20)) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return ok;
}

// Parses `text` as a decimal number of at most 64 bits, with at most one
// trailing newline and nothing else; false for anything else.
bool ParseNumber(const std::string& text, uint64_t& value) {
  size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  if (end == 0) return false;
  uint64_t number = 0;
  for (size_t i = 0; i < end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  value = number;
  return true;
}

// Finds the line of `text` that starts with `name` followed by a blank and
// reads the number after it ("MemAvailable:    123 kB", "inactive_file 42").
bool FindStatField(const std::string& text, const char* name, uint64_t& value) {
  const size_t length = std::strlen(name);
  for (size_t line = 0; line < text.size();) {
    size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    if (text.compare(line, length, name) == 0 && line + length < end &&
        (text[line + length] == ' ' || text[line + length] == '\t')) {
      const size_t digits = text.find_first_not_of(" \t", line + length);
      const size_t stop = std::min(text.find_first_not_of("0123456789", digits),
                                   end);
      return digits < end && (stop == end || text[stop] == ' ') &&
             ParseNumber(text.substr(digits, stop - digits), value);
    }
    line = end + 1;
  }
  return false;
}

// The pieces of `line` between the `separator`s.
std::vector<std::string> SplitFields(const std::string& line, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t end = line.find(separator, start);
    fields.push_back(line.substr(start, end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

// Undoes mountinfo's octal escapes ("\040" for a space) in a path field.
std::string Unescape(const std::string& field) {
  std::string path;
  for (size_t i = 0; i < field.size(); ++i) {
    const auto is_octal = [&](size_t at) {
      return at < field.size() && field[at] >= '0' && field[at] <= '7';
    };
    if (field[i] == '\\' && is_octal(i + 1) && is_octal(i + 2) &&
        is_octal(i + 3)) {
      path += static_cast<char>((field[i + 1] - '0') * 64 +
                                (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      path += field[i];
    }
  }
  return path;
}

// The files that give a memory cgroup's limit, usage and statistics, and
// the statistic that counts the page cache the kernel drops first.
struct CgroupFiles {
  const char* limit;
  const char* usage;
  const char* reclaimable;
};

constexpr CgroupFiles kVersion2 = {"memory.max", "memory.current",
                                   "inactive_file"};
constexpr CgroupFiles kVersion1 = {
    "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"};

// Limits from here up limit nothing: cgroup v1 writes "no limit" as the
// largest page count in bytes, just below 2^63.
constexpr uint64_t kNoLimit = uint64_t{1} << 62;

// The room left in the cgroup at `dir`: its limit less what it uses, 0 when
// it uses more; UINT64_MAX when it has no limit or a file is missing or
// malformed. The usage and statistics are read only under a limit.
uint64_t RoomInCgroup(const std::string& dir, const CgroupFiles& files) {
  std::string text;
  uint64_t limit = 0;
  uint64_t usage = 0;
  if (!ReadWholeFile(dir + "/" + files.limit, text) ||
      !ParseNumber(text, limit) || limit >= kNoLimit ||
      !ReadWholeFile(dir + "/" + files.usage, text) ||
      !ParseNumber(text, usage)) {
    return UINT64_MAX;
  }
  uint64_t reclaimable = 0;
  if (ReadWholeFile(dir + "/memory.stat", text) &&
      FindStatField(text, files.reclaimable, reclaimable)) {
    usage -= std::min(usage, reclaimable);
  }
  return limit > usage ? limit - usage : 0;
}

// True when `path`, a cgroup path, has no "." or ".." component (a cgroup
// outside the process's cgroup namespace shows as "/../...").
bool IsPlainCgroupPath(const std::string& path) {
  for (const std::string& part : SplitFields(path, '/')) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

// A memory cgroup's directory and the files that describe it there.
struct CgroupLevel {
  std::string dir;
  const CgroupFiles* files;
};

// Appends to `levels` the cgroups from `cgroup` (the process's cgroup in the
// hierarchy mounted with root `root` at `mount_point`) up to the mount
// point; nothing when the cgroup is not below the mount's root.
void AppendLevels(const std::string& cgroup, const std::string& root,
                  const std::string& mount_point, const CgroupFiles& files,
                  std::vector<CgroupLevel>& levels) {
  if (cgroup.empty() || cgroup[0] != '/' || !IsPlainCgroupPath(cgroup)) return;
  std::string below;
  if (root == "/") {
    below = cgroup;
  } else if (cgroup.compare(0, root.size(), root) == 0 &&
             (cgroup.size() == root.size() || cgroup[root.size()] == '/')) {
    below = cgroup.substr(root.size());
  } else {
    return;
  }
  while (!below.empty() && below.back() == '/') below.pop_back();
  while (true) {
    levels.push_back({mount_point + below, &files});
    if (below.empty()) return;
    below.erase(below.rfind('/'));
  }
}

// The memory cgroups above a process whose /proc/self/cgroup reads
// `memberships` and /proc/self/mountinfo `mounts`, the mount points taken
// below `mount_root`.
std::vector<CgroupLevel> MemoryCgroupLevels(const std::string& memberships,
                                            const std::string& mounts,
                                            const std::string& mount_root) {
  // "hierarchy:controllers:path"; cgroup v2's line has hierarchy 0 and no
  // controllers.
  std::string version2;
  std::string version1;
  for (const std::string& line : SplitFields(memberships, '\n')) {
    const size_t first = line.find(':');
    const size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      version2 = path;
    }
    for (const std::string& controller : SplitFields(controllers, ',')) {
      if (controller == "memory") version1 = path;
    }
  }
  // "id parent major:minor root mount-point options [optional...] - type
  // source super-options".
  std::vector<CgroupLevel> levels;
  for (const std::string& line : SplitFields(mounts, '\n')) {
    const std::vector<std::string> fields = SplitFields(line, ' ');
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 3 >= fields.size()) continue;
    const std::string& type = fields[dash + 1];
    const std::string root = Unescape(fields[3]);
    const std::string mount_point = mount_root + Unescape(fields[4]);
    if (type == "cgroup2") {
      AppendLevels(version2, root, mount_point, kVersion2, levels);
    } else if (type == "cgroup") {
      for (const std::string& option : SplitFields(fields[dash + 3], ',')) {
        if (option == "memory") {
          AppendLevels(version1, root, mount_point, kVersion1, levels);
        }
      }
    }
  }
  return levels;
}

std::vector<CgroupLevel> ReadMemoryCgroupLevels(const std::string& proc_dir,
                                                const std::string& mount_root) {
  std::string memberships;
  std::string mounts;
  if (!ReadWholeFile(proc_dir + "/self/cgroup", memberships) ||
      !ReadWholeFile(proc_dir + "/self/mountinfo", mounts)) {
    return {};
  }
  return MemoryCgroupLevels(memberships, mounts, mount_root);
}

// The smallest of MemAvailable in <proc_dir>/meminfo and the room in each
// of `levels`.
size_t SmallestRoom(const std::string& proc_dir,
                    const std::vector<CgroupLevel>& levels) {
  uint64_t budget = UINT64_MAX;
  std::string text;
  uint64_t kib = 0;
  if (ReadWholeFile(proc_dir + "/meminfo", text) &&
      FindStatField(text, "MemAvailable:", kib) && kib <= UINT64_MAX / 1024) {
    budget = kib * 1024;
  }
  for (const CgroupLevel& level : levels) {
    budget = std::min(budget, RoomInCgroup(level.dir, *level.files));
  }
  return budget >= SIZE_MAX ? SIZE_MAX : static_cast<size_t>(budget);
}

}  // namespace

uint64_t ReadCpuSeconds(FREE_IMAGE_FORMAT format, uint64_t file_bytes) {
  return Seconds(BoundOf(format), file_bytes);
}

uint64_t LargestReadCpuSeconds(uint64_t file_bytes) {
  uint64_t largest = 0;
  for (const CpuBound bound :
       {kEveryOtherFormat, kUnmeasured, BoundOf(FIF_PNG), BoundOf(FIF_EXR)}) {
    largest = std::max(largest, Seconds(bound, file_bytes));
  }
  return largest;
}

uint64_t ReaderWallSeconds(uint64_t cpu_seconds) {
  // A reader on a machine whose every core is busy gets about half of one;
  // the 10 s are for a slow disk or network file system, whose waits
  // processor time does not count.
  return std::min<uint64_t>(cpu_seconds, UINT64_MAX / 4) * 2 + 10;
}

uint64_t DecodedBytesBound(FREE_IMAGE_FORMAT format, uint32_t coding,
                           uint64_t file_bytes) {
  const uint64_t ratio = BytesPerFileByte(format, coding);
  if (ratio == kUnbounded) return UINT64_MAX;
  // The ratio with its margin of a quarter (rounded up); beyond 2^52 bytes
  // it bounds nothing a machine has.
  const uint64_t per_byte = ratio + (ratio + 3) / 4;
  if (file_bytes > (uint64_t{1} << 52) / per_byte) return UINT64_MAX;
  return file_bytes * per_byte + kDecodedBytesAllowance;
}

uint64_t DecodedBytesBoundOf(const HeaderFacts& facts, uint64_t file_bytes) {
  if (facts.whole) return BoundOfWhole(facts, file_bytes);
  switch (facts.format) {
    // A damaged header: the format's ratio, as before, so that such a
    // file fails as it always has (BMP's compression unknown: unbounded).
    case FIF_BMP: return DecodedBytesBound(FIF_BMP, kUnknownCoding, file_bytes);
    case FIF_PNG:
    case FIF_GIF:
    case FIF_PSD: return DecodedBytesBound(facts.format, 0, file_bytes);
    // A frame not found before the first scan is one libjpeg cannot find
    // either, and it decodes nothing; a frame of more than four
    // components, or of factors out of range, keeps the format's ratio.
    case FIF_JPEG:
      return facts.coding == 0
                 ? kDecodedBytesAllowance
                 : DecodedBytesBound(FIF_JPEG, facts.coding, file_bytes);
    // Too many tags or strips to look through, or a layout not read here:
    // the ratio of its compression over the whole file, as before.
    case FIF_TIFF: return DecodedBytesBound(FIF_TIFF, facts.coding, file_bytes);
    default: return UINT64_MAX;
  }
}

size_t AvailableMemoryBytes(const std::string& proc_dir,
                            const std::string& mount_root) {
  return SmallestRoom(proc_dir, ReadMemoryCgroupLevels(proc_dir, mount_root));
}

size_t AvailableMemoryBytes() {
  // A process stays in its cgroups, and they stay where they are mounted:
  // looked up once, the limits and usage at every call.
  static const std::vector<CgroupLevel> levels = ReadMemoryCgroupLevels("/proc",
                                                                        "");
  return SmallestRoom("/proc", levels);
}

bool FitsInAvailableMemory(size_t bytes) {
  // A block of up to 1 MiB is as small as those the library and the C
  // library take without asking: not worth reading the system's figures
  // for (some 50 microseconds), and no figure would refuse it usefully.
  return bytes <= (size_t{1} << 20) || bytes <= AvailableMemoryBytes();
}

uint64_t CurrentAddressSpaceBytes() {
  std::string text;
  if (!ReadWholeFile("/proc/self/statm", text)) return 0;
  char* end = nullptr;
  const unsigned long long pages = std::strtoull(text.c_str(), &end, 10);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (end == text.c_str() || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}
