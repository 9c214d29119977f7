// SPDX-License-Identifier: MIT
#include "header_facts.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// ---- Reading -------------------------------------------------------------

// Sequential reads over a ByteSource through a buffer of its own, for the
// walks that go byte by byte (JPEG's markers, GIF's blocks).
class Cursor {
 public:
  // Keeps a reference to `source`, so the ByteSource must outlive the cursor. `at` may lie past
  // the end: Next then returns -1.
  Cursor(const ByteSource& source, uint64_t at) : source_(source), at_(at) {}

  uint64_t at() const { return at_; }
  // Moves without reading. A skip past the end stops at size + 1, so a huge length cannot wrap the
  // position: in a source of 100 bytes at 90, Skip(10) gives 100 and Skip(11) gives 101, and Next
  // returns -1 at both.
  void Skip(uint64_t bytes) {
    at_ = bytes > source_.size - std::min(at_, source_.size) ? source_.size + 1
                                                             : at_ + bytes;
  }

  // The next byte, or -1 at the end.
  int Next() {
    // The buffer holds the bytes from start_ up to start_ + filled_. filled_ starts at 0, so the
    // first call loads, and so does the first one after a Skip that leaves the buffered range.
    if (at_ < start_ || at_ >= start_ + filled_) {
      if (at_ >= source_.size) return -1;
      start_ = at_;
      // Cut to what is left of the source, because read_at either delivers the full size or fails:
      // without the cut, the last bytes of a source could not be read.
      filled_ = static_cast<size_t>(
          std::min<uint64_t>(sizeof buffer_, source_.size - at_));
      if (!source_.read_at(source_.source, start_, buffer_, filled_)) {
        // Forgets the buffer, whose contents are unknown after a failed read. The position has not
        // moved, so the caller sees the same -1 as at the end.
        filled_ = 0;
        return -1;
      }
    }
    return buffer_[at_++ - start_];
  }

  // The next `size` bytes into `out`; false at the end.
  bool Take(unsigned char* out, size_t size) {
    // On failure `out` may be partly written and the cursor has moved on, so callers give up
    // instead of trying again.
    for (size_t i = 0; i < size; ++i) {
      const int c = Next();
      if (c < 0) return false;
      out[i] = static_cast<unsigned char>(c);
    }
    return true;
  }

 private:
  const ByteSource& source_;
  uint64_t at_;
  uint64_t start_ = 0;
  size_t filled_ = 0;
  unsigned char buffer_[4096] = {};
};

// The one bounds check in front of read_at for reads at a given offset. Subtracting instead of
// adding offset and size keeps a large offset from wrapping: with 100 bytes, offset 90 and size
// 11, 11 <= 10 is false.
bool ReadAt(const ByteSource& source, uint64_t offset, void* buffer,
            size_t size) {
  return offset <= source.size && size <= source.size - offset &&
         source.read_at(source.source, offset, buffer, size);
}

uint32_t Big16(const unsigned char* p) { return uint32_t{p[0]} << 8 | p[1]; }
// Each byte is widened to uint32_t before its shift. As an int, a top byte of 0x80 or more shifted
// by 24 would reach the sign bit.
uint32_t Big32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
         p[3];
}
uint32_t Little16(const unsigned char* p) { return uint32_t{p[1]} << 8 | p[0]; }
uint32_t Little32(const unsigned char* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 |
         p[0];
}

// ---- Signatures ----------------------------------------------------------

FREE_IMAGE_FORMAT FormatOfSignature(const unsigned char* head, size_t size) {
  // `size` is below 8 for a very short file, so the length is tested before the comparison and
  // bytes of `head` that were not read are never looked at.
  const auto starts = [&](const char* signature, size_t length) {
    return size >= length && std::memcmp(head, signature, length) == 0;
  };
  if (starts("BM", 2)) return FIF_BMP;
  if (starts("\x89PNG\r\n\x1a\n", 8)) return FIF_PNG;
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return FIF_GIF;
  if (starts("8BPS", 4)) return FIF_PSD;
  if (starts("\xFF\xD8", 2)) return FIF_JPEG;
  // These signatures contain a zero byte, so they are compared by length and not as C strings.
  const char little_tiff[] = {'I', 'I', '*', '\0'};
  const char big_tiff[] = {'M', 'M', '\0', '*'};
  if (starts(little_tiff, 4) || starts(big_tiff, 4)) return FIF_TIFF;
  return FIF_UNKNOWN;
}

// ---- BMP -----------------------------------------------------------------

bool ReadBmp(const ByteSource& source, HeaderFacts& facts) {
  // Room for the 14-byte file header and the info header up to its compression field at offset 30.
  // It is read in steps, since the info header's size at offset 14 decides the layout: a 12-byte
  // one ends at 26, and asking for all 34 bytes at once would refuse a file that stops there.
  unsigned char header[34];
  if (!ReadAt(source, 0, header, 18)) return false;
  if (Little32(header + 14) == 12) {
    if (!ReadAt(source, 18, header + 18, 8)) return false;
    facts.width = Little16(header + 18);
    facts.height = Little16(header + 20);
    facts.depth = Little16(header + 24);
    facts.coding = 0;
    return true;
  }
  if (Little32(header + 14) < 40 || !ReadAt(source, 18, header + 18, 16)) {
    return false;
  }
  // A negative height marks rows stored from the top down; only its magnitude is kept. The
  // subtraction is unsigned because negating the smallest int32_t would overflow: 0xFFFFFE20
  // (-480) gives 480, and 0x80000000 gives 2147483648.
  const auto height = static_cast<int32_t>(Little32(header + 22));
  facts.width = Little32(header + 18);
  facts.height = height < 0 ? 0u - static_cast<uint32_t>(height)
                            : static_cast<uint32_t>(height);
  facts.depth = Little16(header + 28);
  facts.coding = Little32(header + 30);
  return true;
}

// ---- PNG -----------------------------------------------------------------

bool ReadPng(const ByteSource& source, HeaderFacts& facts) {
  // The 8-byte signature, the first chunk's length and type, and the 13 bytes of IHDR data, which
  // start at offset 16.
  unsigned char chunk[8 + 8 + 13];
  if (!ReadAt(source, 0, chunk, sizeof chunk) || Big32(chunk + 8) != 13 ||
      std::memcmp(chunk + 12, "IHDR", 4) != 0) {
    return false;
  }
  facts.width = Big32(chunk + 16);
  facts.height = Big32(chunk + 20);
  facts.depth = chunk[24];
  facts.colour = chunk[25];
  const uint32_t depth = facts.depth;
  // Only the bit depths that PNG allows for the colour type count as whole. The fields above are
  // already filled in when this returns false.
  switch (facts.colour) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 ||
             depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

// ---- GIF -----------------------------------------------------------------

// Skips sub-blocks up to and including the empty one that ends them.
bool SkipSubBlocks(Cursor& cursor) {
  // Each round consumes at least the length byte, and a block that claims to run past the end
  // makes the next read return -1, so the loop ends on any input.
  while (true) {
    const int length = cursor.Next();
    if (length < 0) return false;
    if (length == 0) return true;
    cursor.Skip(static_cast<uint64_t>(length));
  }
}

bool ReadGif(const ByteSource& source, HeaderFacts& facts) {
  unsigned char screen[13];
  if (!ReadAt(source, 0, screen, sizeof screen)) return false;
  Cursor cursor(source, sizeof screen);
  // Bit 7 says that a global colour table follows, of 3 * 2^(n + 1) bytes with n in the low three
  // bits: 0x80 skips 6 bytes, 0x87 skips 768.
  if ((screen[10] & 0x80) != 0)
    cursor.Skip(uint64_t{3} << ((screen[10] & 7) + 1));
  while (true) {
    const int introducer = cursor.Next();
    if (introducer == 0x21) {
      // An extension is one label byte and then sub-blocks. The label must be taken first, or it
      // would be read as a block length.
      if (cursor.Next() < 0 || !SkipSubBlocks(cursor)) return false;
      continue;
    }
    // The trailer, the end of the input and any unknown byte all mean that no image was found.
    if (introducer != 0x2C) return false;
    unsigned char descriptor[8];
    if (!cursor.Take(descriptor, sizeof descriptor)) return false;
    // After left and top, 2 bytes each. This is the size of the first image, which can differ from
    // that of the logical screen in `screen`.
    facts.width = Little16(descriptor + 4);
    facts.height = Little16(descriptor + 6);
    return true;
  }
}

// ---- PSD -----------------------------------------------------------------

bool ReadPsd(const ByteSource& source, HeaderFacts& facts) {
  unsigned char header[26];
  if (!ReadAt(source, 0, header, sizeof header)) return false;
  const uint32_t version = Big16(header + 4);
  if (version != 1 && version != 2) return false;
  facts.channels = Big16(header + 12);
  facts.height = Big32(header + 14);
  facts.width = Big32(header + 18);
  facts.depth = Big16(header + 22);
  facts.colour = Big16(header + 24);
  // The colour mode data, the image resources and the layers, each after
  // its length (of 8 bytes for the layers of a large document).
  uint64_t at = sizeof header;
  for (int section = 0; section < 3; ++section) {
    unsigned char length[8];
    // Only the third section, the layers, has the wide length, and only in version 2.
    const size_t width = section == 2 && version == 2 ? 8 : 4;
    if (!ReadAt(source, at, length, width)) return false;
    const uint64_t bytes = width == 8 ? uint64_t{Big32(length)} << 32 |
                                            Big32(length + 4)
                                      : Big32(length);
    at += width;
    // Checked before adding, so `at` never passes the end of the source and a forged 64-bit length
    // cannot wrap it back to an earlier offset.
    if (bytes > source.size - std::min(at, source.size)) return false;
    at += bytes;
  }
  unsigned char compression[2];
  if (!ReadAt(source, at, compression, 2)) return false;
  facts.coding = Big16(compression);
  return true;
}

// ---- JPEG ----------------------------------------------------------------
//
// Markers are found as libjpeg finds them: after SOI (which must be the
// first two bytes, and comes once), any bytes before an 0xFF are skipped,
// as are 0xFF fill bytes, and an 0xFF 0x00 pair is data; RSTn and TEM have
// no length; every other marker's segment is skipped by its length until a
// start of frame. A scan or the end of the image before it: no frame.

bool IsFrameMarker(int marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
         marker != 0xCC;
}

// The next marker's code, or -1 at the end of the input.
int NextMarker(Cursor& cursor) {
  while (true) {
    // First on to an 0xFF, then past the whole run of them. A zero after the run is data and the
    // search starts over: 12 FF FF 00 FF C0 returns 0xC0. The -1 of the end leaves both loops and
    // is returned as it is.
    int c = cursor.Next();
    while (c >= 0 && c != 0xFF) c = cursor.Next();
    while (c == 0xFF) c = cursor.Next();
    if (c != 0) return c;
  }
}

bool ReadFrame(Cursor& cursor, int marker, HeaderFacts& facts) {
  // The segment's length, the precision, height, width and the number of components; the cursor
  // stands just after the marker.
  unsigned char frame[8];
  if (!cursor.Take(frame, sizeof frame)) return false;
  // Set before the checks below, so that JpegFrameMarker, which asks for a coding and not for
  // whole facts, still gets the marker of a frame refused here.
  facts.coding = static_cast<uint32_t>(marker);
  facts.depth = frame[2];
  facts.height = Big16(frame + 3);
  facts.width = Big16(frame + 5);
  facts.channels = frame[7];
  // The length counts itself and 3 bytes per component, 17 for three components. The limit of 4
  // also bounds the index into `sampling` below.
  if (Big16(frame) != 8 + 3 * facts.channels || facts.channels == 0 ||
      facts.channels > 4 || facts.width == 0 || facts.height == 0) {
    return false;
  }
  for (uint32_t i = 0; i < facts.channels; ++i) {
    unsigned char component[3];
    if (!cursor.Take(component, sizeof component)) return false;
    // Horizontal factor in the high half, vertical in the low: 0x21 is 2 by 1.
    const int h = component[1] >> 4;
    const int v = component[1] & 15;
    if (h < 1 || h > 4 || v < 1 || v > 4) return false;
    facts.sampling[i] = {static_cast<uint8_t>(h), static_cast<uint8_t>(v)};
  }
  return true;
}

bool ReadJpeg(const ByteSource& source, HeaderFacts& facts) {
  // Starts behind the two SOI bytes that the signature check has matched; a further SOI ends the
  // search below.
  Cursor cursor(source, 2);
  while (true) {
    const int marker = NextMarker(cursor);
    if (marker < 0 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA) {
      return false;
    }
    if (IsFrameMarker(marker)) return ReadFrame(cursor, marker, facts);
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
    unsigned char length[2];
    if (!cursor.Take(length, 2) || Big16(length) < 2) return false;
    // The length includes its own two bytes, already taken. The test for less than 2 keeps this
    // unsigned subtraction from wrapping.
    cursor.Skip(Big16(length) - 2);
  }
}

// ---- TIFF ----------------------------------------------------------------

struct TiffOrder {
  bool little;
  uint32_t U16(const unsigned char* p) const {
    return little ? Little16(p) : Big16(p);
  }
  uint32_t U32(const unsigned char* p) const {
    return little ? Little32(p) : Big32(p);
  }
};

// One entry of an image file directory: its type, count and the bytes of
// its value or offset.
struct TiffEntry {
  uint32_t type = 0;
  uint32_t count = 0;
  // Kept as raw bytes, because the type and count decide whether they are the values themselves or
  // an offset to them.
  unsigned char value[4] = {};
};

// The values (SHORT or LONG) of `entry`, at most kMostTiffStriles; false
// when another type, too many or not all inside the file.
bool TiffValues(const ByteSource& source, TiffOrder order,
                const TiffEntry& entry, std::vector<uint32_t>& values) {
  const size_t size = entry.type == 3 ? 2 : entry.type == 4 ? 4 : 0;
  // Refuses before anything is allocated, so a forged count cannot ask for a huge vector. An entry
  // left at its defaults has type 0 and is refused here too, which is how a missing tag is
  // noticed.
  if (size == 0 || entry.count == 0 || entry.count > kMostTiffStriles) {
    return false;
  }
  std::vector<unsigned char> bytes(size * entry.count);
  // Values of up to 4 bytes sit in the entry itself: two SHORTs do, three (6 bytes) are at the
  // offset.
  if (bytes.size() <= 4) {
    std::memcpy(bytes.data(), entry.value, bytes.size());
  } else if (!ReadAt(source, order.U32(entry.value), bytes.data(),
                     bytes.size())) {
    return false;
  }
  values.resize(entry.count);
  for (size_t i = 0; i < entry.count; ++i) {
    values[i] = size == 2 ? order.U16(&bytes[i * 2]) : order.U32(&bytes[i * 4]);
  }
  return true;
}

// The strips or tiles of `offsets` and `counts`: the bytes of the file
// they cover, each once.
TiffStriles Striles(const std::vector<uint32_t>& offsets,
                    const std::vector<uint32_t>& counts, uint64_t file_size) {
  TiffStriles striles;
  striles.count = static_cast<uint32_t>(offsets.size());
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(offsets.size());
  // Needs `counts` to be as long as `offsets`; ReadTiff checks that. Ranges are cut at the end of
  // the file, and the sum is made in 64 bits so that offset plus count cannot wrap.
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (counts[i] == 0) striles.any_empty = true;
    const uint64_t start = std::min<uint64_t>(offsets[i], file_size);
    const uint64_t end = std::min<uint64_t>(uint64_t{offsets[i]} + counts[i],
                                            file_size);
    if (end > start) ranges.emplace_back(start, end);
  }
  std::sort(ranges.begin(), ranges.end());
  // A sweep over the sorted ranges, adding only what lies beyond covered_to. For 10-50, 30-60 and
  // 40-45 it adds 40, 10 and 0. The max keeps the short last range from pulling covered_to back to
  // 45, which would count bytes again in a later range.
  uint64_t covered_to = 0;
  for (const auto& [start, end] : ranges) {
    const uint64_t from = std::max(start, covered_to);
    if (end > from) striles.stored_bytes += end - from;
    covered_to = std::max(covered_to, end);
  }
  return striles;
}

// The most entries of the first directory looked through.
constexpr uint32_t kMostTiffEntries = 1024;

bool ReadTiff(const ByteSource& source, HeaderFacts& facts) {
  unsigned char header[8];
  if (!ReadAt(source, 0, header, sizeof header)) return false;
  const TiffOrder order{header[0] == 'I'};
  const uint32_t directory = order.U32(header + 4);
  unsigned char count_bytes[2];
  if (!ReadAt(source, directory, count_bytes, 2)) return false;
  // Of a directory of more entries, the first are looked through (the
  // tags come in ascending order, Compression among the first), but the
  // facts are not whole.
  const uint32_t listed = order.U16(count_bytes);
  const uint32_t entries = std::min(listed, kMostTiffEntries);
  if (entries == 0) return false;
  std::vector<unsigned char> table(size_t{12} * entries);
  if (!ReadAt(source, uint64_t{directory} + 2, table.data(), table.size())) {
    return false;
  }
  // The value TIFF defines for a file without a Compression tag: not compressed.
  facts.coding = 1;
  TiffEntry offsets_entry;
  TiffEntry counts_entry;
  for (uint32_t i = 0; i < entries; ++i) {
    const unsigned char* raw = &table[size_t{12} * i];
    TiffEntry entry;
    entry.type = order.U16(raw + 2);
    entry.count = order.U32(raw + 4);
    std::memcpy(entry.value, raw + 8, 4);
    // A SHORT fills the first two of the four value bytes. Read as a LONG, the big-endian bytes 00
    // 05 00 00 would give 327680 instead of 5.
    const uint32_t scalar = entry.type == 3 ? order.U16(entry.value)
                                            : order.U32(entry.value);
    switch (order.U16(raw)) {
      case 256: facts.width = scalar; break;
      case 257: facts.height = scalar; break;
      case 259: facts.coding = scalar; break;
      // Strips and tiles are recorded alike, so the rest need not know which the file uses.
      case 273:
      case 324: offsets_entry = entry; break;
      case 279:
      case 325: counts_entry = entry; break;
      default: break;
    }
  }
  // Refused only after the loop, so that the size and coding found among the first entries are
  // still reported.
  if (listed > kMostTiffEntries) return false;
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> counts;
  if (!TiffValues(source, order, offsets_entry, offsets) ||
      !TiffValues(source, order, counts_entry, counts) ||
      offsets.size() != counts.size() || offsets.empty()) {
    return false;
  }
  facts.striles = Striles(offsets, counts, source.size);
  return true;
}

// ---- Sources -------------------------------------------------------------

struct Memory {
  const unsigned char* bytes;
};

// Checks no bounds itself: ReadAt and Cursor::Next keep offset and size within the source before
// they call it.
bool ReadMemory(const void* source, uint64_t offset, void* buffer,
                size_t size) {
  std::memcpy(buffer, static_cast<const Memory*>(source)->bytes + offset, size);
  return true;
}

bool ReadDescriptor(const void* source, uint64_t offset, void* buffer,
                    size_t size) {
  const int fd = *static_cast<const int*>(source);
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    // pread leaves the descriptor's own position alone. It may return fewer bytes than asked,
    // hence the loop; 0 means that the file ended before `size` bytes.
    const ssize_t got = pread(fd, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

bool ReadStream(const void* source, uint64_t offset, void* buffer,
                size_t size) {
  auto* file = const_cast<std::FILE*>(static_cast<const std::FILE*>(source));
  // An offset beyond INT64_MAX would turn negative as an off_t. Unlike ReadDescriptor, this moves
  // the stream's position.
  return offset <= static_cast<uint64_t>(INT64_MAX) &&
         fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 &&
         std::fread(buffer, 1, size, file) == size;
}

// Facts stay at their defaults when the signature is not that of `format`. Once it matches, the
// format is reported even if the header cannot be read to the end, with `whole` false.
HeaderFacts ReadAs(FREE_IMAGE_FORMAT format, const ByteSource& source) {
  HeaderFacts facts;
  unsigned char head[8];
  const size_t got = static_cast<size_t>(std::min<uint64_t>(source.size, 8));
  if (!ReadAt(source, 0, head, got) || FormatOfSignature(head, got) != format) {
    return facts;
  }
  facts.format = format;
  switch (format) {
    case FIF_BMP: facts.whole = ReadBmp(source, facts); break;
    case FIF_PNG: facts.whole = ReadPng(source, facts); break;
    case FIF_GIF: facts.whole = ReadGif(source, facts); break;
    case FIF_PSD: facts.whole = ReadPsd(source, facts); break;
    case FIF_JPEG: facts.whole = ReadJpeg(source, facts); break;
    case FIF_TIFF: facts.whole = ReadTiff(source, facts); break;
    default: facts.format = FIF_UNKNOWN; break;
  }
  return facts;
}

}  // namespace

HeaderFacts ReadHeaderFacts(const ByteSource& source) {
  unsigned char head[8];
  // An empty or short source gives fewer than 8 bytes, and FormatOfSignature then matches only
  // signatures that fit in them.
  const size_t got = static_cast<size_t>(std::min<uint64_t>(source.size, 8));
  if (!ReadAt(source, 0, head, got)) return HeaderFacts{};
  const FREE_IMAGE_FORMAT format = FormatOfSignature(head, got);
  if (format == FIF_UNKNOWN) return HeaderFacts{};
  return ReadAs(format, source);
}

HeaderFacts ReadHeaderFacts(const unsigned char* bytes, size_t size) {
  // Lives on the stack until the call below has returned, which is as long as the ByteSource
  // pointing to it is used.
  const Memory memory = {bytes};
  return ReadHeaderFacts(ByteSource{ReadMemory, &memory, size});
}

HeaderFacts ReadHeaderFactsAt(int fd, uint64_t size) {
  return ReadHeaderFacts(ByteSource{ReadDescriptor, &fd, size});
}

HeaderFacts ReadHeaderFactsOf(std::FILE* file, uint64_t size) {
  return ReadHeaderFacts(ByteSource{ReadStream, file, size});
}

// For a caller that expects one format: bytes with another format's signature give default facts
// instead of being read as what they are.
HeaderFacts ReadHeaderFactsAs(FREE_IMAGE_FORMAT format,
                              const unsigned char* bytes, size_t size) {
  const Memory memory = {bytes};
  return ReadAs(format, ByteSource{ReadMemory, &memory, size});
}
