// SPDX-License-Identifier: MIT
// Measures what a legitimate read costs in CPU time, format by format, to
// size a CPU-time limit for reading untrusted files. For every format the
// image library reads, it writes the largest picture the format holds (up to
// 8000 x 6000) in two contents, photo-like and flat, through the library
// where the library writes that format and by hand from the format's layout
// where it does not, then loads each file several times with
// FreeImage_Load and default flags, and a header-only load where the format
// has one. Prints a Markdown table on standard output, progress and library
// messages on standard error, and writes the rows as TSV.
//
//   read_rates [--size WxH] [--runs N] DATA_DIR OUT.tsv [FORMAT...]
//
// --size lowers the largest picture (default 8000x6000); --runs sets the
// loads per file (default 5, 3 when one load takes over 2 s of CPU). The
// FORMAT names (as FreeImage_GetFormatFromFIF gives them, any case) choose
// a subset. Files are written in DATA_DIR and removed after they are read.

#include <FreeImage.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "synthetic_image.h"

namespace {

using Bytes = std::vector<uint8_t>;

void PutBe16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutBe32(Bytes& out, uint32_t v) {
  PutBe16(out, v >> 16);
  PutBe16(out, v & 0xFFFFu);
}

void PutLe16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutLe32(Bytes& out, uint32_t v) {
  PutLe16(out, v & 0xFFFFu);
  PutLe16(out, v >> 16);
}

void PutText(Bytes& out, const char* text) {
  out.insert(out.end(), text, text + std::strlen(text));
}

void PutZeros(Bytes& out, size_t count) { out.resize(out.size() + count, 0); }

// Appends n bytes of data in PackBits (ByteRun1) form: a count byte c, then
// c + 1 literal bytes for c < 128, or one byte repeated 257 - c times.
void PutPackBits(Bytes& out, const uint8_t* data, size_t n) {
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 128 && data[i + run] == data[i]) ++run;
    if (run >= 3) {
      out.push_back(static_cast<uint8_t>(257 - run));
      out.push_back(data[i]);
      i += run;
      continue;
    }
    size_t literal = 0;
    while (i + literal < n && literal < 128) {
      const size_t at = i + literal;
      if (at + 2 < n && data[at] == data[at + 1] && data[at] == data[at + 2]) {
        break;
      }
      ++literal;
    }
    out.push_back(static_cast<uint8_t>(literal - 1));
    out.insert(out.end(), data + i, data + i + literal);
    i += literal;
  }
}

uint32_t Crc32(const uint8_t* data, size_t n) {
  static uint32_t table[256];
  if (table[1] == 0) {
    for (uint32_t k = 0; k < 256; ++k) {
      uint32_t c = k;
      for (int bit = 0; bit < 8; ++bit) {
        c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      table[k] = c;
    }
  }
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFu;
}

// Appends a PNG/MNG chunk: length, type, data and CRC.
void PutChunk(Bytes& out, const char* type, const Bytes& data) {
  PutBe32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  PutText(out, type);
  out.insert(out.end(), data.begin(), data.end());
  PutBe32(out, Crc32(out.data() + start, out.size() - start));
}

// One pixel of a 24-bit bitmap, with rows counted from the top.
struct Rgb {
  uint8_t r, g, b;
};

Rgb PixelAt(FIBITMAP* bitmap, int x, int y) {
  const BYTE* row = FreeImage_GetScanLine(
      bitmap, static_cast<int>(FreeImage_GetHeight(bitmap)) - 1 - y);
  const BYTE* p = row + 3 * static_cast<size_t>(x);
  return {p[FI_RGBA_RED], p[FI_RGBA_GREEN], p[FI_RGBA_BLUE]};
}

uint8_t GreyOf(Rgb c) {
  return static_cast<uint8_t>((77u * c.r + 150u * c.g + 29u * c.b) >> 8);
}

int WidthOf(FIBITMAP* b) { return static_cast<int>(FreeImage_GetWidth(b)); }
int HeightOf(FIBITMAP* b) { return static_cast<int>(FreeImage_GetHeight(b)); }

// The hand-made writers below take a 24-bit bitmap and return the bytes of
// a valid file of their format holding it (reduced to grey or to one bit
// where the format needs it), or nothing when the picture does not fit.

// X bitmap: C source text, one bit per pixel, set for dark pixels.
Bytes MakeXbm(FIBITMAP* rgb) {
  const int w = WidthOf(rgb), h = HeightOf(rgb);
  Bytes out;
  char line[96];
  std::snprintf(line, sizeof line,
                "#define image_width %d\n#define image_height %d\n"
                "static unsigned char image_bits[] = {\n",
                w, h);
  PutText(out, line);
  const int row_bytes = (w + 7) / 8;
  for (int y = 0; y < h; ++y) {
    for (int xb = 0; xb < row_bytes; ++xb) {
      unsigned value = 0;
      for (int bit = 0; bit < 8 && 8 * xb + bit < w; ++bit) {
        if (GreyOf(PixelAt(rgb, 8 * xb + bit, y)) < 128) value |= 1u << bit;
      }
      const bool last = y == h - 1 && xb == row_bytes - 1;
      std::snprintf(line, sizeof line, "0x%02x%s", value, last ? "};\n" : ",");
      PutText(out, line);
      if (xb % 12 == 11) out.push_back('\n');
    }
  }
  return out;
}

// Macintosh PICT version 2: one DirectBitsRect of 32-bit pixels with
// component-wise PackBits rows (packType 4), the layout Mac programs wrote.
Bytes MakePict(FIBITMAP* rgb) {
  const int w = WidthOf(rgb), h = HeightOf(rgb);
  if (w * 4 >= 0x4000 * 2 || h > 0x7FFF) return {};
  Bytes out;
  PutZeros(out, 512);
  const auto rect = [&out, w, h]() {
    PutBe16(out, 0);
    PutBe16(out, 0);
    PutBe16(out, static_cast<uint32_t>(h));
    PutBe16(out, static_cast<uint32_t>(w));
  };
  PutBe16(out, 0);  // picture size: only its low 16 bits, unused
  rect();
  PutBe16(out, 0x0011);
  PutBe16(out, 0x02FF);
  PutBe16(out, 0x0C00);  // header: extended version 2, 72 dpi
  PutBe16(out, 0xFFFE);
  PutBe16(out, 0);
  PutBe32(out, 0x00480000);
  PutBe32(out, 0x00480000);
  rect();
  PutBe32(out, 0);
  PutBe16(out, 0x0001);  // clip region: the frame
  PutBe16(out, 10);
  rect();
  PutBe16(out, 0x009A);  // DirectBitsRect
  PutBe32(out, 0x000000FF);
  const uint32_t row_bytes = 4 * static_cast<uint32_t>(w);
  PutBe16(out, row_bytes | 0x8000u);
  rect();
  PutBe16(out, 0);  // pmVersion
  PutBe16(out, 4);  // packType: PackBits per component
  PutBe32(out, 0);
  PutBe32(out, 0x00480000);
  PutBe32(out, 0x00480000);
  PutBe16(out, 16);  // RGBDirect
  PutBe16(out, 32);
  PutBe16(out, 3);
  PutBe16(out, 8);
  PutBe32(out, 0);
  PutBe32(out, 0);
  PutBe32(out, 0);
  rect();
  rect();
  PutBe16(out, 0);  // srcCopy
  Bytes planes(3 * static_cast<size_t>(w));
  Bytes packed;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = PixelAt(rgb, x, y);
      planes[static_cast<size_t>(x)] = c.r;
      planes[static_cast<size_t>(w) + x] = c.g;
      planes[2 * static_cast<size_t>(w) + x] = c.b;
    }
    packed.clear();
    PutPackBits(packed, planes.data(), planes.size());
    if (row_bytes > 250) {
      PutBe16(out, static_cast<uint32_t>(packed.size()));
    } else {
      out.push_back(static_cast<uint8_t>(packed.size()));
    }
    out.insert(out.end(), packed.begin(), packed.end());
  }
  if (out.size() % 2 != 0) out.push_back(0);
  PutBe16(out, 0x00FF);
  return out;
}

// Sun raster, 24 bits (BGR), standard (type 1) or run-length (type 2).
Bytes MakeRas(FIBITMAP* rgb, bool rle) {
  const int w = WidthOf(rgb), h = HeightOf(rgb);
  const size_t row_bytes = (3 * static_cast<size_t>(w) + 1) / 2 * 2;
  Bytes pixels;
  pixels.reserve(row_bytes * static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = PixelAt(rgb, x, y);
      pixels.push_back(c.b);
      pixels.push_back(c.g);
      pixels.push_back(c.r);
    }
    if (row_bytes > 3 * static_cast<size_t>(w)) pixels.push_back(0);
  }
  Bytes data;
  if (!rle) {
    data.swap(pixels);
  } else {
    for (size_t i = 0; i < pixels.size();) {
      size_t run = 1;
      while (i + run < pixels.size() && run < 256 &&
             pixels[i + run] == pixels[i])
        ++run;
      if (run >= 3 || pixels[i] == 0x80) {
        data.push_back(0x80);
        data.push_back(static_cast<uint8_t>(run - 1));
        if (run > 1 || pixels[i] != 0x80) data.push_back(pixels[i]);
        i += run;
      } else {
        data.push_back(pixels[i]);
        ++i;
      }
    }
  }
  Bytes out;
  PutBe32(out, 0x59A66A95u);
  PutBe32(out, static_cast<uint32_t>(w));
  PutBe32(out, static_cast<uint32_t>(h));
  PutBe32(out, 24);
  PutBe32(out, static_cast<uint32_t>(data.size()));
  PutBe32(out, rle ? 2 : 1);
  PutBe32(out, 0);
  PutBe32(out, 0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Appends `line` run-length coded as SGI RLE and Dr. Halo CUT code it, then
// the closing 0: a byte repeated 3 to 127 times as count | run_flag and the
// byte, other stretches of up to 127 bytes as count | literal_flag and the
// bytes. The two formats differ only in which of the flags is 0x80.
void AppendRuns127(const Bytes& line, uint8_t run_flag, uint8_t literal_flag,
                   Bytes& out) {
  for (size_t i = 0; i < line.size();) {
    size_t run = 1;
    while (i + run < line.size() && run < 127 && line[i + run] == line[i])
      ++run;
    if (run >= 3) {
      out.push_back(static_cast<uint8_t>(run_flag | run));
      out.push_back(line[i]);
      i += run;
      continue;
    }
    size_t literal = 0;
    while (i + literal < line.size() && literal < 127) {
      const size_t at = i + literal;
      if (at + 2 < line.size() && line[at] == line[at + 1] &&
          line[at] == line[at + 2]) {
        break;
      }
      ++literal;
    }
    out.push_back(static_cast<uint8_t>(literal_flag | literal));
    out.insert(out.end(), line.begin() + static_cast<ptrdiff_t>(i),
               line.begin() + static_cast<ptrdiff_t>(i + literal));
    i += literal;
  }
  out.push_back(0);
}

// SGI image, 3 channels of 8 bits, verbatim or run-length.
Bytes MakeSgi(FIBITMAP* rgb, bool rle) {
  const int w = WidthOf(rgb), h = HeightOf(rgb);
  if (w > 0xFFFF || h > 0xFFFF) return {};
  Bytes out;
  PutBe16(out, 474);
  out.push_back(rle ? 1 : 0);
  out.push_back(1);
  PutBe16(out, 3);
  PutBe16(out, static_cast<uint32_t>(w));
  PutBe16(out, static_cast<uint32_t>(h));
  PutBe16(out, 3);
  PutBe32(out, 0);
  PutBe32(out, 255);
  PutZeros(out, 512 - out.size());
  // Rows are stored bottom first, as the library stores them.
  const auto channel_row = [rgb, w, h](int channel, int row, Bytes& line) {
    line.resize(static_cast<size_t>(w));
    for (int x = 0; x < w; ++x) {
      const Rgb c = PixelAt(rgb, x, h - 1 - row);
      line[static_cast<size_t>(x)] = channel == 0   ? c.r
                                     : channel == 1 ? c.g
                                                    : c.b;
    }
  };
  Bytes line;
  if (!rle) {
    for (int channel = 0; channel < 3; ++channel) {
      for (int row = 0; row < h; ++row) {
        channel_row(channel, row, line);
        out.insert(out.end(), line.begin(), line.end());
      }
    }
    return out;
  }
  const size_t rows = 3 * static_cast<size_t>(h);
  std::vector<uint32_t> starts(rows), lengths(rows);
  Bytes body;
  const size_t table_end = 512 + 8 * rows;
  for (int channel = 0; channel < 3; ++channel) {
    for (int row = 0; row < h; ++row) {
      channel_row(channel, row, line);
      const size_t index = static_cast<size_t>(channel) * h + row;
      starts[index] = static_cast<uint32_t>(table_end + body.size());
      const size_t begin = body.size();
      AppendRuns127(line, 0, 0x80, body);
      lengths[index] = static_cast<uint32_t>(body.size() - begin);
    }
  }
  for (uint32_t s : starts) PutBe32(out, s);
  for (uint32_t l : lengths) PutBe32(out, l);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// ZSoft PCX version 5: three planes of 8 bits, run-length coded.
Bytes MakePcx(FIBITMAP* rgb) {
  const int w = WidthOf(rgb), h = HeightOf(rgb);
  if (w > 0xFFFF || h > 0xFFFF) return {};
  const size_t line_bytes = (static_cast<size_t>(w) + 1) / 2 * 2;
  Bytes out;
  out.push_back(10);
  out.push_back(5);
  out.push_back(1);
  out.push_back(8);
  PutLe16(out, 0);
  PutLe16(out, 0);
  PutLe16(out, static_cast<uint32_t>(w - 1));
  PutLe16(out, static_cast<uint32_t>(h - 1));
  PutLe16(out, 72);
  PutLe16(out, 72);
  PutZeros(out, 48 + 1);
  out.push_back(3);
  PutLe16(out, static_cast<uint32_t>(line_bytes));
  PutLe16(out, 1);
  PutZeros(out, 128 - out.size());
  Bytes plane(line_bytes, 0);
  for (int y = 0; y < h; ++y) {
    for (int channel = 0; channel < 3; ++channel) {
      for (int x = 0; x < w; ++x) {
        const Rgb c = PixelAt(rgb, x, y);
        plane[static_cast<size_t>(x)] = channel == 0   ? c.r
                                        : channel == 1 ? c.g
                                                       : c.b;
      }
      for (size_t i = 0; i < line_bytes;) {
        size_t run = 1;
        while (i + run < line_bytes && run < 63 && plane[i + run] == plane[i])
          ++run;
        if (run > 1 || plane[i] >= 0xC0) {
          out.push_back(static_cast<uint8_t>(0xC0 | run));
        }
        out.push_back(plane[i]);
        i += run;
      }
    }
  }
  return out;
}

// Dr. Halo CUT: 8-bit grey, each line run-length coded behind its length.
Bytes MakeCut(FIBITMAP* rgb) {
  const int w = WidthOf(rgb), h = HeightOf(rgb);
  if (w > 0x7FFF || h > 0x7FFF) return {};
  Bytes out;
  PutLe16(out, static_cast<uint32_t>(w));
  PutLe16(out, static_cast<uint32_t>(h));
  PutLe16(out, 0);
  Bytes grey(static_cast<size_t>(w)), line;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      grey[static_cast<size_t>(x)] = GreyOf(PixelAt(rgb, x, y));
    line.clear();
    AppendRuns127(grey, 0x80, 0, line);
    PutLe16(out, static_cast<uint32_t>(line.size()));
    out.insert(out.end(), line.begin(), line.end());
  }
  return out;
}

// Commodore 64 Koala Painter: always 320 x 200 (160 double-width pixels of
// two bits, colour cells from the screen and colour memory).
Bytes MakeKoala(FIBITMAP* rgb) {
  if (WidthOf(rgb) != 320 || HeightOf(rgb) != 200) return {};
  Bytes out;
  PutLe16(out, 0x6000);
  for (int cell = 0; cell < 1000; ++cell) {
    const int cx = cell % 40, cy = cell / 40;
    for (int line = 0; line < 8; ++line) {
      uint8_t bits = 0;
      for (int pair = 0; pair < 4; ++pair) {
        const uint8_t grey = GreyOf(
            PixelAt(rgb, 8 * cx + 2 * pair, 8 * cy + line));
        bits = static_cast<uint8_t>((bits << 2) | (grey >> 6));
      }
      out.push_back(bits);
    }
  }
  for (int cell = 0; cell < 1000; ++cell) {
    const Rgb c = PixelAt(rgb, 8 * (cell % 40), 8 * (cell / 40));
    out.push_back(static_cast<uint8_t>(((c.r >> 4) << 4) | (c.g >> 4)));
  }
  for (int cell = 0; cell < 1000; ++cell) {
    out.push_back(static_cast<uint8_t>(
        PixelAt(rgb, 8 * (cell % 40), 8 * (cell / 40)).b >> 4));
  }
  out.push_back(0);
  return out;
}

// IFF ILBM: 24 bit planes, ByteRun1 rows.
Bytes MakeIff(FIBITMAP* rgb) {
  const int w = WidthOf(rgb), h = HeightOf(rgb);
  if (w > 0xFFFF || h > 0xFFFF) return {};
  Bytes bmhd;
  PutBe16(bmhd, static_cast<uint32_t>(w));
  PutBe16(bmhd, static_cast<uint32_t>(h));
  PutBe32(bmhd, 0);
  bmhd.push_back(24);
  bmhd.push_back(0);
  bmhd.push_back(1);
  bmhd.push_back(0);
  PutBe16(bmhd, 0);
  bmhd.push_back(1);
  bmhd.push_back(1);
  PutBe16(bmhd, static_cast<uint32_t>(w));
  PutBe16(bmhd, static_cast<uint32_t>(h));
  const size_t plane_bytes = (static_cast<size_t>(w) + 15) / 16 * 2;
  Bytes body, plane(plane_bytes);
  std::vector<Rgb> row(static_cast<size_t>(w));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      row[static_cast<size_t>(x)] = PixelAt(rgb, x, y);
    for (int p = 0; p < 24; ++p) {
      std::fill(plane.begin(), plane.end(), 0);
      const int bit = p % 8;
      for (size_t x = 0; x < row.size(); ++x) {
        const uint8_t v = p < 8 ? row[x].r : p < 16 ? row[x].g : row[x].b;
        if (((v >> bit) & 1) != 0)
          plane[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
      }
      PutPackBits(body, plane.data(), plane.size());
    }
  }
  Bytes form;
  PutText(form, "ILBM");
  const auto chunk = [&form](const char* type, const Bytes& data) {
    PutText(form, type);
    PutBe32(form, static_cast<uint32_t>(data.size()));
    form.insert(form.end(), data.begin(), data.end());
    if (data.size() % 2 != 0) form.push_back(0);
  };
  chunk("BMHD", bmhd);
  chunk("BODY", body);
  Bytes out;
  PutText(out, "FORM");
  PutBe32(out, static_cast<uint32_t>(form.size()));
  out.insert(out.end(), form.begin(), form.end());
  return out;
}

// DirectDraw surface: uncompressed 24-bit, or DXT1 blocks (two end colours
// from the darkest and brightest pixel of each 4 x 4 block).
Bytes MakeDds(FIBITMAP* rgb, bool dxt1) {
  const int w = WidthOf(rgb), h = HeightOf(rgb);
  if (dxt1 && (w % 4 != 0 || h % 4 != 0)) return {};
  Bytes out;
  PutText(out, "DDS ");
  PutLe32(out, 124);
  PutLe32(out, dxt1 ? 0x81007u : 0x100Fu);
  PutLe32(out, static_cast<uint32_t>(h));
  PutLe32(out, static_cast<uint32_t>(w));
  const size_t pitch = 3 * static_cast<size_t>(w);
  const size_t blocks = static_cast<size_t>(w / 4) * static_cast<size_t>(h / 4);
  PutLe32(out, static_cast<uint32_t>(dxt1 ? 8 * blocks : pitch));
  PutLe32(out, 0);
  PutLe32(out, 0);
  PutZeros(out, 44);
  PutLe32(out, 32);
  PutLe32(out, dxt1 ? 0x4u : 0x40u);
  if (dxt1) {
    PutText(out, "DXT1");
    PutZeros(out, 20);
  } else {
    PutLe32(out, 0);
    PutLe32(out, 24);
    PutLe32(out, 0xFF0000u);
    PutLe32(out, 0x00FF00u);
    PutLe32(out, 0x0000FFu);
    PutLe32(out, 0);
  }
  PutLe32(out, 0x1000);
  PutZeros(out, 16);
  if (!dxt1) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const Rgb c = PixelAt(rgb, x, y);
        out.push_back(c.b);
        out.push_back(c.g);
        out.push_back(c.r);
      }
    }
    return out;
  }
  const auto to565 = [](Rgb c) {
    return static_cast<uint32_t>(((c.r >> 3) << 11) | ((c.g >> 2) << 5) |
                                 (c.b >> 3));
  };
  for (int by = 0; by < h; by += 4) {
    for (int bx = 0; bx < w; bx += 4) {
      Rgb dark = PixelAt(rgb, bx, by), bright = dark;
      for (int i = 0; i < 16; ++i) {
        const Rgb c = PixelAt(rgb, bx + i % 4, by + i / 4);
        if (GreyOf(c) < GreyOf(dark)) dark = c;
        if (GreyOf(c) > GreyOf(bright)) bright = c;
      }
      uint32_t c0 = to565(bright), c1 = to565(dark);
      if (c0 < c1) std::swap(c0, c1);
      const int g0 = GreyOf(bright), g1 = GreyOf(dark);
      uint32_t indices = 0;
      for (int i = 0; i < 16; ++i) {
        const int g = GreyOf(PixelAt(rgb, bx + i % 4, by + i / 4));
        // Palette order of DXT1 in four-colour mode: c0, c1, 2/3 c0, 1/3 c0.
        const int span = g0 - g1;
        const int step = span == 0 ? 0 : (3 * (g - g1) + span / 2) / span;
        static const uint32_t kIndexOfStep[4] = {1, 3, 2, 0};
        indices |= (c0 == c1 ? 0 : kIndexOfStep[step]) << (2 * i);
      }
      PutLe16(out, c0);
      PutLe16(out, c1);
      PutLe32(out, indices);
    }
  }
  return out;
}

// Multiple-image network graphics: the library's PNG of the picture as the
// one embedded image between an MHDR and an MEND chunk.
Bytes MakeMng(FIBITMAP* rgb) {
  FIMEMORY* memory = FreeImage_OpenMemory(nullptr, 0);
  Bytes png;
  if (FreeImage_SaveToMemory(FIF_PNG, rgb, memory, PNG_DEFAULT)) {
    BYTE* data = nullptr;
    DWORD size = 0;
    if (FreeImage_AcquireMemory(memory, &data, &size) && size > 8) {
      png.assign(data + 8, data + size);
    }
  }
  FreeImage_CloseMemory(memory);
  if (png.empty()) return {};
  Bytes out = {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes mhdr;
  PutBe32(mhdr, FreeImage_GetWidth(rgb));
  PutBe32(mhdr, FreeImage_GetHeight(rgb));
  PutBe32(mhdr, 1);
  PutZeros(mhdr, 16);
  PutChunk(out, "MHDR", mhdr);
  out.insert(out.end(), png.begin(), png.end());
  PutChunk(out, "MEND", {});
  return out;
}

Bytes MakeRasStandard(FIBITMAP* b) { return MakeRas(b, false); }
Bytes MakeRasRle(FIBITMAP* b) { return MakeRas(b, true); }
Bytes MakeSgiVerbatim(FIBITMAP* b) { return MakeSgi(b, false); }
Bytes MakeSgiRle(FIBITMAP* b) { return MakeSgi(b, true); }
Bytes MakeDdsRgb(FIBITMAP* b) { return MakeDds(b, false); }
Bytes MakeDdsDxt1(FIBITMAP* b) { return MakeDds(b, true); }

using HandWriter = Bytes (*)(FIBITMAP*);

// One file to measure: a format, how it is written, and its largest size.
struct Case {
  FREE_IMAGE_FORMAT format;
  const char* variant;
  int save_flags;
  HandWriter writer;  // null: written by FreeImage_Save with save_flags
  int max_width, max_height;
};

struct Skip {
  const char* format;
  const char* reason;
};

const Skip kSkipped[] = {
    {"PCD",
     "Kodak Photo CD: fixed 768 x 512 base image inside a disc image layout; "
     "not made by hand"},
    {"RAW",
     "camera raw (LibRaw): needs a camera maker's container and metadata; "
     "not made by hand"},
};

// Every case for one readable format: the library's default save, plus the
// options that make decoding slower where the format has them.
std::vector<Case> CasesFor(FREE_IMAGE_FORMAT f) {
  const int w = 8000, h = 6000;
  switch (f) {
    case FIF_ICO: return {{f, "default", 0, nullptr, 256, 256}};
    case FIF_PNG:
      return {{f, "default", 0, nullptr, w, h},
              {f, "interlaced", PNG_INTERLACED, nullptr, w, h}};
    case FIF_JPEG:
      return {{f, "default", 0, nullptr, w, h},
              {f, "q100-444-progressive",
               JPEG_QUALITYSUPERB | JPEG_SUBSAMPLING_444 | JPEG_PROGRESSIVE,
               nullptr, w, h}};
    case FIF_TIFF:
      return {{f, "default", 0, nullptr, w, h},
              {f, "deflate", TIFF_ADOBE_DEFLATE, nullptr, w, h},
              {f, "jpeg", TIFF_JPEG, nullptr, w, h}};
    case FIF_PBM:
    case FIF_PGM:
    case FIF_PPM:
      return {{f, "default", 0, nullptr, w, h},
              {f, "ascii", PNM_SAVE_ASCII, nullptr, w, h}};
    case FIF_TARGA:
      return {{f, "default", 0, nullptr, w, h},
              {f, "rle", TARGA_SAVE_RLE, nullptr, w, h}};
    case FIF_PSD:
      return {{f, "default", 0, nullptr, w, h},
              {f, "uncompressed", PSD_NONE, nullptr, w, h}};
    case FIF_J2K:
    case FIF_JP2:
      return {{f, "default", 0, nullptr, w, h},
              {f, "rate-1", 1, nullptr, w, h}};
    case FIF_WEBP:
      return {{f, "default", 0, nullptr, w, h},
              {f, "lossless", WEBP_LOSSLESS, nullptr, w, h}};
    case FIF_EXR:
      return {{f, "default", 0, nullptr, w, h},
              {f, "float", EXR_FLOAT, nullptr, w, h}};
    case FIF_JXR:
      return {{f, "default", 0, nullptr, w, h},
              {f, "lossless", JXR_LOSSLESS, nullptr, w, h}};
    case FIF_XBM: return {{f, "hand", 0, MakeXbm, w, h}};
    case FIF_PICT: return {{f, "hand-packbits", 0, MakePict, w, h}};
    case FIF_RAS:
      return {{f, "hand", 0, MakeRasStandard, w, h},
              {f, "hand-rle", 0, MakeRasRle, w, h}};
    case FIF_SGI:
      return {{f, "hand", 0, MakeSgiVerbatim, w, h},
              {f, "hand-rle", 0, MakeSgiRle, w, h}};
    case FIF_PCX: return {{f, "hand-rle", 0, MakePcx, w, h}};
    case FIF_CUT: return {{f, "hand-rle", 0, MakeCut, w, h}};
    case FIF_KOALA: return {{f, "hand", 0, MakeKoala, 320, 200}};
    case FIF_LBM: return {{f, "hand-byterun1", 0, MakeIff, w, h}};
    case FIF_DDS:
      return {{f, "hand", 0, MakeDdsRgb, w, h},
              {f, "hand-dxt1", 0, MakeDdsDxt1, w, h}};
    case FIF_MNG: return {{f, "hand-png", 0, MakeMng, w, h}};
    default: break;
  }
  if (!FreeImage_FIFSupportsWriting(f)) return {};
  return {{f, "default", 0, nullptr, w, h}};
}

// The depth a library-written format is measured at: 24 bits where it writes
// them (1 for PBM and 8 for PGM, whose names say their depth), else 96 for
// floating-point RGB, 8-bit grey or 1 bit; 0 when it writes none of them.
int MeasuredDepth(FREE_IMAGE_FORMAT f) {
  if (f == FIF_PBM || f == FIF_PBMRAW) return 1;
  if (f == FIF_PGM || f == FIF_PGMRAW) return 8;
  if (FreeImage_FIFSupportsExportBPP(f, 24)) return 24;
  if (FreeImage_FIFSupportsExportType(f, FIT_RGBF)) return 96;
  if (FreeImage_FIFSupportsExportBPP(f, 8)) return 8;
  if (FreeImage_FIFSupportsExportBPP(f, 1)) return 1;
  return 0;
}

// Returns a new bitmap of the 24-bit source converted to MeasuredDepth(f),
// 1-bit pictures dithered for photo content and thresholded for flat; null
// when the format writes none of the depths.
FIBITMAP* ConvertForFormat(FIBITMAP* rgb, FREE_IMAGE_FORMAT f, bool photo) {
  const int bpp = MeasuredDepth(f);
  if (bpp == 96) return FreeImage_ConvertToRGBF(rgb);
  if (bpp == 24) return FreeImage_Clone(rgb);
  if (bpp == 0) return nullptr;
  FIBITMAP* grey = FreeImage_ConvertToGreyscale(rgb);
  if (bpp == 8 || grey == nullptr) return grey;
  FIBITMAP* bits = photo ? FreeImage_Dither(grey, FID_FS)
                         : FreeImage_Threshold(grey, 128);
  FreeImage_Unload(grey);
  return bits;
}

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) +
         1e-9 * static_cast<double>(now.tv_nsec);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// One measured file.
struct Row {
  std::string format, variant, content, note;
  int width = 0, height = 0, bpp = 0, runs = 0;
  uint64_t bytes = 0;
  double load_s = NAN, load_max_s = NAN, header_ms = NAN;
};

// Loads path `runs` times with default flags (fewer when one load takes
// over 2 s and `runs` was not given) and fills the timing fields of row;
// then the header-only load where the format has one.
void MeasureLoads(FREE_IMAGE_FORMAT f, const std::string& path, int runs,
                  bool runs_given, Row& row) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double start = CpuSeconds();
    FIBITMAP* loaded = FreeImage_Load(f, path.c_str(), 0);
    const double spent = CpuSeconds() - start;
    if (loaded == nullptr) {
      row.note = "load failed";
      return;
    }
    if (i == 0) {
      row.bpp = static_cast<int>(FreeImage_GetBPP(loaded));
      if (WidthOf(loaded) != row.width || HeightOf(loaded) != row.height) {
        row.note = "loaded as " + std::to_string(WidthOf(loaded)) + "x" +
                   std::to_string(HeightOf(loaded));
      }
      if (!runs_given && spent > 2.0) runs = std::min(runs, 3);
    }
    FreeImage_Unload(loaded);
    times.push_back(spent);
  }
  row.runs = runs;
  row.load_s = Median(times);
  row.load_max_s = *std::max_element(times.begin(), times.end());
  if (!FreeImage_FIFSupportsNoPixels(f)) return;
  std::vector<double> header_times;
  for (int i = 0; i < runs; ++i) {
    const double start = CpuSeconds();
    FIBITMAP* header = FreeImage_Load(f, path.c_str(), FIF_LOAD_NOPIXELS);
    header_times.push_back(CpuSeconds() - start);
    if (header != nullptr) FreeImage_Unload(header);
  }
  row.header_ms = 1e3 * Median(header_times);
}

void PrintLibraryMessage(FREE_IMAGE_FORMAT f, const char* message) {
  std::fprintf(stderr, "  [%s] %s\n",
               f == FIF_UNKNOWN ? "library" : FreeImage_GetFormatFromFIF(f),
               message);
}

std::string Number(double value, const char* format) {
  if (std::isnan(value)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

bool Selected(const std::vector<std::string>& names, FREE_IMAGE_FORMAT f) {
  if (names.empty()) return true;
  const char* name = FreeImage_GetFormatFromFIF(f);
  return std::any_of(names.begin(), names.end(), [name](const std::string& n) {
    return strcasecmp(n.c_str(), name) == 0;
  });
}

uint64_t FileBytes(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return static_cast<uint64_t>(info.st_size);
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) ==
                       bytes.size();
  return std::fclose(file) == 0 && written;
}

// Writes the case's file for the source picture; returns false (with
// row.note set) when it cannot be made.
bool MakeFile(const Case& c, FIBITMAP* source, bool photo,
              const std::string& path, Row& row) {
  if (c.writer != nullptr) {
    const Bytes bytes = c.writer(source);
    if (bytes.empty()) {
      row.note = "does not fit the format";
      return false;
    }
    if (!WriteFile(path, bytes)) {
      row.note = "write failed";
      return false;
    }
    return true;
  }
  FIBITMAP* converted = ConvertForFormat(source, c.format, photo);
  if (converted == nullptr) {
    row.note = "no depth to write";
    return false;
  }
  const bool saved = FreeImage_Save(c.format, converted, path.c_str(),
                                    c.save_flags);
  FreeImage_Unload(converted);
  if (!saved) row.note = "save failed";
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  int max_width = 8000, max_height = 6000, runs = 5;
  bool runs_given = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size" && i + 1 < argc &&
        std::sscanf(argv[i + 1], "%dx%d", &max_width, &max_height) == 2) {
      ++i;
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
      runs_given = true;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() < 2 || max_width < 1 || max_height < 1) {
    std::fprintf(stderr,
                 "usage: read_rates [--size WxH] [--runs N] DATA_DIR OUT.tsv "
                 "[FORMAT...]\n");
    return 2;
  }
  const std::string dir = positional[0];
  const std::vector<std::string> names(positional.begin() + 2,
                                       positional.end());
  FreeImage_SetOutputMessage(PrintLibraryMessage);

  std::vector<Row> rows;
  for (const bool photo : {true, false}) {
    FIBITMAP* full = nullptr;
    for (int fi = 0; fi < FreeImage_GetFIFCount(); ++fi) {
      const auto f = static_cast<FREE_IMAGE_FORMAT>(fi);
      if (!FreeImage_FIFSupportsReading(f) || !Selected(names, f)) continue;
      for (const Case& c : CasesFor(f)) {
        Row row;
        row.format = FreeImage_GetFormatFromFIF(f);
        row.variant = c.variant;
        row.content = photo ? "photo" : "flat";
        row.width = std::min(c.max_width, max_width);
        row.height = std::min(c.max_height, max_height);
        if (c.format == FIF_KOALA) {
          row.width = c.max_width;
          row.height = c.max_height;
        }
        std::fprintf(stderr, "%s %s %s %dx%d\n", row.format.c_str(), c.variant,
                     row.content.c_str(), row.width, row.height);
        const bool full_size = row.width == max_width &&
                               row.height == max_height;
        if (full_size && full == nullptr) {
          full = photo ? MakePhotoBitmap(max_width, max_height)
                       : MakeFlatBitmap(max_width, max_height);
        }
        FIBITMAP* small = nullptr;
        if (!full_size) {
          small = photo ? MakePhotoBitmap(row.width, row.height)
                        : MakeFlatBitmap(row.width, row.height);
        }
        FIBITMAP* source = full_size ? full : small;
        std::string ext = FreeImage_GetFIFExtensionList(f);
        ext = ext.substr(0, ext.find(','));
        std::string path = dir;
        path.append("/").append(row.format).append("-").append(c.variant);
        path.append("-").append(row.content).append(".").append(ext);
        if (source == nullptr) {
          row.note = "cannot allocate the picture";
        } else if (MakeFile(c, source, photo, path, row)) {
          row.bytes = FileBytes(path);
          MeasureLoads(f, path, runs, runs_given, row);
        }
        std::remove(path.c_str());
        if (small != nullptr) FreeImage_Unload(small);
        rows.push_back(row);
      }
    }
    if (full != nullptr) FreeImage_Unload(full);
  }

  std::FILE* tsv = std::fopen(positional[1].c_str(), "w");
  if (tsv == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", positional[1].c_str());
    return 1;
  }
  std::fprintf(
      tsv,
      "format\tvariant\twidth\theight\tbpp\tcontent\tfile_bytes\truns\t"
      "load_cpu_s_median\tload_cpu_s_max\tns_per_pixel\tus_per_kib\t"
      "header_cpu_ms\tnote\n");
  std::printf(
      "| format | variant | width × height | bpp | content | file bytes | load "
      "CPU s "
      "| ns / pixel | µs / KiB | header-only CPU ms |\n"
      "|---|---|---|---:|---|---:|---:|---:|---:|---:|\n");
  for (const Row& r : rows) {
    const double pixels = static_cast<double>(r.width) * r.height;
    const double ns_per_pixel = 1e9 * r.load_s / pixels;
    const double us_per_kib = r.bytes == 0
                                  ? NAN
                                  : 1e6 * r.load_s /
                                        (static_cast<double>(r.bytes) / 1024);
    std::fprintf(
        tsv, "%s\t%s\t%d\t%d\t%d\t%s\t%llu\t%d\t%s\t%s\t%s\t%s\t%s\t%s\n",
        r.format.c_str(), r.variant.c_str(), r.width, r.height, r.bpp,
        r.content.c_str(), static_cast<unsigned long long>(r.bytes), r.runs,
        Number(r.load_s, "%.4f").c_str(), Number(r.load_max_s, "%.4f").c_str(),
        Number(ns_per_pixel, "%.2f").c_str(),
        Number(us_per_kib, "%.2f").c_str(), Number(r.header_ms, "%.3f").c_str(),
        r.note.c_str());
    std::printf(
        "| %s | %s | %d × %d | %s | %s | %llu | %s | %s | %s | %s |\n",
        r.format.c_str(), r.variant.c_str(), r.width, r.height,
        r.bpp == 0 ? "-" : std::to_string(r.bpp).c_str(), r.content.c_str(),
        static_cast<unsigned long long>(r.bytes),
        r.note.empty() ? Number(r.load_s, "%.3f").c_str() : r.note.c_str(),
        Number(ns_per_pixel, "%.2f").c_str(),
        Number(us_per_kib, "%.2f").c_str(),
        Number(r.header_ms, "%.2f").c_str());
  }
  std::fclose(tsv);
  std::printf("\nNot measured:\n");
  for (int fi = 0; fi < FreeImage_GetFIFCount(); ++fi) {
    const auto f = static_cast<FREE_IMAGE_FORMAT>(fi);
    if (!FreeImage_FIFSupportsReading(f) && Selected(names, f)) {
      std::printf("- %s: this build of the library does not read it\n",
                  FreeImage_GetFormatFromFIF(f));
    }
  }
  for (const Skip& s : kSkipped) {
    const bool named =
        names.empty() ||
        std::any_of(names.begin(), names.end(), [&s](const std::string& n) {
          return strcasecmp(n.c_str(), s.format) == 0;
        });
    if (named) std::printf("- %s: %s\n", s.format, s.reason);
  }
  return 0;
}
