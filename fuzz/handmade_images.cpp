// SPDX-License-Identifier: MIT
// Seed files for the formats the image library reads but cannot write, put
// together from each format's published layout. Pixels follow the same
// pattern as MakePattern's where the format stores plain bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "seed_images.h"

namespace {

constexpr size_t kWidth = 13;
constexpr size_t kHeight = 7;

BYTE PatternByte(size_t i, size_t y) {
  return static_cast<BYTE>((i * 37 + y * 11) ^ (i * y));
}

void Put8(std::string& out, unsigned value) {
  out += static_cast<char>(value & 0xFF);
}
void PutBE16(std::string& out, unsigned value) {
  Put8(out, value >> 8);
  Put8(out, value);
}
void PutBE32(std::string& out, uint32_t value) {
  PutBE16(out, value >> 16);
  PutBE16(out, value & 0xFFFF);
}
void PutLE16(std::string& out, unsigned value) {
  Put8(out, value);
  Put8(out, value >> 8);
}
void PutLE32(std::string& out, uint32_t value) {
  PutLE16(out, value & 0xFFFF);
  PutLE16(out, value >> 16);
}

uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (const char c : bytes) {
    crc ^= static_cast<BYTE>(c);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
  }
  return ~crc;
}

// A PNG-style chunk: big-endian length, type, data, CRC of type and data.
std::string PngChunk(const std::string& type, const std::string& data) {
  std::string chunk;
  PutBE32(chunk, static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  chunk += body;
  PutBE32(chunk, Crc32(body));
  return chunk;
}

// An IFF chunk: type, big-endian length, data, a pad byte to even length.
std::string IffChunk(const std::string& type, const std::string& data) {
  std::string chunk = type;
  PutBE32(chunk, static_cast<uint32_t>(data.size()));
  chunk += data;
  if (data.size() % 2 != 0) chunk += '\0';
  return chunk;
}

// C64 Koala Painter: load address 0x6000, 8000 bytes of bitmap, 1000 of
// screen memory, 1000 of colour memory, one background colour.
std::string Koala() {
  std::string out;
  PutLE16(out, 0x6000);
  for (size_t i = 0; i < 10001; ++i) Put8(out, PatternByte(i, i / 40));
  return out;
}

// An ILBM with `planes` bit planes (8: colour-mapped with a CMAP, 24: true
// colour), uncompressed rows of one word per plane.
std::string Ilbm(int planes) {
  std::string header;
  PutBE16(header, kWidth);
  PutBE16(header, kHeight);
  PutBE16(header, 0);
  PutBE16(header, 0);
  Put8(header, planes);
  Put8(header, 0);  // no mask
  Put8(header, 0);  // no compression
  Put8(header, 0);
  PutBE16(header, 0);
  Put8(header, 1);
  Put8(header, 1);
  PutBE16(header, kWidth);
  PutBE16(header, kHeight);
  std::string body;
  const size_t row_bytes = (kWidth + 15) / 16 * 2;
  for (size_t y = 0; y < kHeight; ++y) {
    for (int plane = 0; plane < planes; ++plane) {
      for (size_t i = 0; i < row_bytes; ++i) {
        Put8(body, PatternByte(i + plane, y));
      }
    }
  }
  std::string form = "ILBM" + IffChunk("BMHD", header);
  if (planes <= 8) {
    std::string map;
    for (unsigned i = 0; i < (1U << planes); ++i) {
      Put8(map, i);
      Put8(map, 255 - i);
      Put8(map, i * 3);
    }
    form += IffChunk("CMAP", map);
  }
  form += IffChunk("BODY", body);
  return IffChunk("FORM", form);
}

// An MNG holding one PNG image: signature, MHDR, the chunks of the PNG that
// the library writes (without its signature), MEND.
std::string Mng() {
  FIBITMAP* bitmap = MakePattern(FIT_BITMAP, static_cast<int>(kWidth),
                                 static_cast<int>(kHeight), 24);
  const std::string png = SaveToBytes(FIF_PNG, bitmap);
  FreeImage_Unload(bitmap);
  if (png.size() <= 8) return {};
  std::string header;
  for (const uint32_t value :
       {uint32_t{kWidth}, uint32_t{kHeight}, uint32_t{1}, uint32_t{1},
        uint32_t{1}, uint32_t{1}, uint32_t{1}}) {
    PutBE32(header, value);
  }
  return std::string("\x8AMNG\r\n\x1A\n", 8) + PngChunk("MHDR", header) +
         png.substr(8) + PngChunk("MEND", "");
}

// Kodak Photo CD: the "PCD_IPI" mark at 0x800, then the 768 x 512 base
// image at 0x30000 in pairs of luma rows followed by one row each of the two
// chroma planes at half resolution, and 2 KiB of padding: without it the
// file has a size by which the camera-raw decoder claims it.
std::string PhotoCd() {
  std::string out(0x30000, '\0');
  out.replace(0x800, 7, "PCD_IPI");
  for (size_t pair = 0; pair < 256; ++pair) {
    for (size_t i = 0; i < 768 * 2 + 384 * 2; ++i) {
      Put8(out, PatternByte(i, pair) / 2 + 64);
    }
  }
  out.resize(out.size() + 0x800, '\0');
  return out;
}

// ZSoft PCX version 5, RLE, one 8-bit plane with the 256-colour palette at
// the end (`planes` 1) or three 8-bit planes (`planes` 3).
std::string Pcx(int planes) {
  const size_t line_bytes = (kWidth + 1) / 2 * 2;
  std::string out;
  Put8(out, 0x0A);
  Put8(out, 5);
  Put8(out, 1);
  Put8(out, 8);
  for (const unsigned value :
       {0U, 0U, unsigned{kWidth - 1}, unsigned{kHeight - 1}, 72U, 72U}) {
    PutLE16(out, value);
  }
  for (size_t i = 0; i < 48; ++i) Put8(out, i * 5);
  Put8(out, 0);
  Put8(out, planes);
  PutLE16(out, line_bytes);
  PutLE16(out, 1);
  PutLE16(out, 0);
  PutLE16(out, 0);
  out.resize(128, '\0');
  for (size_t y = 0; y < kHeight; ++y) {
    for (int plane = 0; plane < planes; ++plane) {
      for (size_t i = 0; i < line_bytes; ++i) {
        const BYTE value = PatternByte(i + plane, y);
        if (value >= 0xC0) Put8(out, 0xC1);
        Put8(out, value);
      }
    }
  }
  if (planes == 1) {
    Put8(out, 0x0C);
    for (unsigned i = 0; i < 256; ++i) {
      Put8(out, i);
      Put8(out, 255 - i);
      Put8(out, i / 2);
    }
  }
  return out;
}

// Sun raster, standard (uncompressed) type: 8 bits with an RGB colour map
// of 255 entries (the reader refuses a map of 256), or 24 bits without one;
// rows padded to 16 bits.
std::string SunRaster(int depth) {
  const size_t row_bytes = (kWidth * depth / 8 + 1) / 2 * 2;
  std::string out;
  PutBE32(out, 0x59A66A95);
  PutBE32(out, kWidth);
  PutBE32(out, kHeight);
  PutBE32(out, depth);
  PutBE32(out, static_cast<uint32_t>(row_bytes * kHeight));
  PutBE32(out, 1);
  PutBE32(out, depth == 8 ? 1 : 0);
  PutBE32(out, depth == 8 ? 765 : 0);
  if (depth == 8) {
    for (int channel = 0; channel < 3; ++channel) {
      for (unsigned i = 0; i < 255; ++i) Put8(out, i ^ (channel * 0x55));
    }
  }
  for (size_t y = 0; y < kHeight; ++y) {
    for (size_t i = 0; i < row_bytes; ++i) Put8(out, PatternByte(i, y));
  }
  return out;
}

// Dr. Halo CUT: width, height, a reserved word, then per row a byte count
// and RLE codes (a literal run of 13 bytes, then the end-of-row code 0).
std::string DrHalo() {
  std::string out;
  PutLE16(out, kWidth);
  PutLE16(out, kHeight);
  PutLE16(out, 0);
  for (size_t y = 0; y < kHeight; ++y) {
    PutLE16(out, kWidth + 2);
    Put8(out, kWidth);
    for (size_t i = 0; i < kWidth; ++i) Put8(out, PatternByte(i, y) & 0x7F);
    Put8(out, 0);
  }
  return out;
}

// X BitMap: C source text with the width, the height and the bits, least
// significant bit first, rows padded to whole bytes.
std::string XBitmap() {
  std::string out =
      "#define seed_width 13\n#define seed_height 7\n"
      "static unsigned char seed_bits[] = {\n";
  const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < 2 * kHeight; ++i) {
    const BYTE value = PatternByte(i, i / 2);
    out += "0x";
    out += digits[value >> 4];
    out += digits[value & 0xF];
    out += i + 1 < 2 * kHeight ? ", " : "};\n";
  }
  return out;
}

// DirectDraw surface: "DDS ", the 124-byte header, then either uncompressed
// 24-bit rows (B, G, R) or DXT1 blocks for a 16 x 8 texture.
std::string DirectDraw(bool dxt1) {
  const uint32_t width = dxt1 ? 16 : kWidth;
  const uint32_t height = dxt1 ? 8 : kHeight;
  const uint32_t data_size = dxt1 ? (width / 4) * (height / 4) * 8
                                  : width * 3 * height;
  std::string out = "DDS ";
  PutLE32(out, 124);
  PutLE32(out, dxt1 ? 0x81007 : 0x100F);
  PutLE32(out, height);
  PutLE32(out, width);
  PutLE32(out, dxt1 ? data_size : width * 3);
  PutLE32(out, 0);
  PutLE32(out, 0);
  for (int i = 0; i < 11; ++i) PutLE32(out, 0);
  PutLE32(out, 32);
  PutLE32(out, dxt1 ? 0x4 : 0x40);
  out += dxt1 ? std::string("DXT1") : std::string(4, '\0');
  PutLE32(out, dxt1 ? 0 : 24);
  PutLE32(out, dxt1 ? 0 : 0xFF0000);
  PutLE32(out, dxt1 ? 0 : 0xFF00);
  PutLE32(out, dxt1 ? 0 : 0xFF);
  PutLE32(out, 0);
  PutLE32(out, 0x1000);
  for (int i = 0; i < 4; ++i) PutLE32(out, 0);
  for (size_t i = 0; i < data_size; ++i) Put8(out, PatternByte(i, i / 39));
  return out;
}

// SGI image, verbatim storage, one byte per channel: `channels` 1 (grey) or
// 3 (RGB), each channel's rows bottom first.
std::string SiliconGraphics(int channels) {
  std::string out;
  PutBE16(out, 474);
  Put8(out, 0);
  Put8(out, 1);
  PutBE16(out, channels == 1 ? 2 : 3);
  PutBE16(out, kWidth);
  PutBE16(out, kHeight);
  PutBE16(out, channels);
  PutBE32(out, 0);
  PutBE32(out, 255);
  PutBE32(out, 0);
  out += "seed";
  out.resize(108, '\0');
  PutBE32(out, 0);
  out.resize(512, '\0');
  for (int channel = 0; channel < channels; ++channel) {
    for (size_t y = 0; y < kHeight; ++y) {
      for (size_t i = 0; i < kWidth; ++i)
        Put8(out, PatternByte(i + channel, y));
    }
  }
  return out;
}

// A rectangle as QuickDraw stores it: top, left, bottom, right.
void PutRect(std::string& out, unsigned height, unsigned width) {
  PutBE16(out, 0);
  PutBE16(out, 0);
  PutBE16(out, height);
  PutBE16(out, width);
}

// QuickDraw PICT version 2: the 512-byte file header, the picture size and
// frame, the version and extended-header opcodes, then one pixel-map opcode
// and the end opcode. `direct` picks DirectBitsRect (0x009A) with 32-bit
// pixels stored as three planes of red, green and blue per row (pack type 4),
// otherwise PackBitsRect (0x0098) with an 8-bit colour table. Each row is
// one byte count and one PackBits literal run.
std::string Pict(bool direct) {
  std::string picture;
  PutBE16(picture, 0);  // size, filled in below
  PutRect(picture, kHeight, kWidth);
  PutBE16(picture, 0x0011);
  PutBE16(picture, 0x02FF);
  PutBE16(picture, 0x0C00);
  PutBE16(picture, 0xFFFE);
  PutBE16(picture, 0);
  PutBE32(picture, 0x00480000);
  PutBE32(picture, 0x00480000);
  PutRect(picture, kHeight, kWidth);
  PutBE32(picture, 0);
  PutBE16(picture, 0x001E);  // default highlight
  PutBE16(picture, 0x0001);  // clip region: a rectangle
  PutBE16(picture, 10);
  PutRect(picture, kHeight, kWidth);

  const unsigned row_bytes = direct ? kWidth * 4 : kWidth + 1;
  PutBE16(picture, direct ? 0x009A : 0x0098);
  if (direct) PutBE32(picture, 0x000000FF);  // base address
  PutBE16(picture, 0x8000 | row_bytes);
  PutRect(picture, kHeight, kWidth);
  PutBE16(picture, 0);               // pixel-map version
  PutBE16(picture, direct ? 4 : 0);  // pack type
  PutBE32(picture, 0);               // pack size
  PutBE32(picture, 0x00480000);
  PutBE32(picture, 0x00480000);
  PutBE16(picture, direct ? 16 : 0);  // pixel type
  PutBE16(picture, direct ? 32 : 8);  // pixel size
  PutBE16(picture, direct ? 3 : 1);   // components
  PutBE16(picture, 8);                // component size
  PutBE32(picture, 0);
  PutBE32(picture, 0);
  PutBE32(picture, 0);
  if (!direct) {
    PutBE32(picture, 0);  // colour table seed
    PutBE16(picture, 0);  // flags
    PutBE16(picture, 255);
    for (unsigned i = 0; i < 256; ++i) {
      PutBE16(picture, i);
      PutBE16(picture, i * 0x101);
      PutBE16(picture, (255 - i) * 0x101);
      PutBE16(picture, (i * 7 & 0xFF) * 0x101);
    }
  }
  PutRect(picture, kHeight, kWidth);  // source
  PutRect(picture, kHeight, kWidth);  // destination
  PutBE16(picture, 0);                // transfer mode: copy
  const unsigned packed_bytes = direct ? kWidth * 3 : row_bytes;
  for (size_t y = 0; y < kHeight; ++y) {
    Put8(picture, packed_bytes + 1);
    Put8(picture, packed_bytes - 1);
    for (size_t i = 0; i < packed_bytes; ++i) Put8(picture, PatternByte(i, y));
  }
  if (picture.size() % 2 != 0) Put8(picture, 0);
  PutBE16(picture, 0x00FF);
  picture[0] = static_cast<char>((picture.size() >> 8) & 0xFF);
  picture[1] = static_cast<char>(picture.size() & 0xFF);
  return std::string(512, '\0') + picture;
}

// A headerless 640 x 480 8-bit Bayer frame, which the camera-raw decoder
// recognises by its size alone.
std::string HeaderlessRaw() {
  std::string out;
  out.reserve(size_t{640} * 480);
  for (size_t y = 0; y < 480; ++y) {
    for (size_t x = 0; x < 640; ++x) Put8(out, PatternByte(x, y) / 2 + 32);
  }
  return out;
}

}  // namespace

std::vector<SeedImage> HandMadeImages() {
  return {{"KOALA", FIF_KOALA, Koala()},
          {"IFF-8", FIF_LBM, Ilbm(8)},
          {"IFF-24", FIF_LBM, Ilbm(24)},
          {"MNG-24", FIF_MNG, Mng()},
          {"PCD", FIF_PCD, PhotoCd()},
          {"PCX-8", FIF_PCX, Pcx(1)},
          {"PCX-24", FIF_PCX, Pcx(3)},
          {"RAS-8", FIF_RAS, SunRaster(8)},
          {"RAS-24", FIF_RAS, SunRaster(24)},
          {"CUT", FIF_CUT, DrHalo()},
          {"XBM", FIF_XBM, XBitmap()},
          {"DDS-24", FIF_DDS, DirectDraw(false)},
          {"DDS-dxt1", FIF_DDS, DirectDraw(true)},
          {"SGI-8", FIF_SGI, SiliconGraphics(1)},
          {"SGI-24", FIF_SGI, SiliconGraphics(3)},
          {"PICT-8", FIF_PICT, Pict(false)},
          {"PICT-32", FIF_PICT, Pict(true)},
          {"RAW", FIF_RAW, HeaderlessRaw()}};
}
