// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <dlfcn.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>

// Builds the bitmaps, BMP, PCX and PNG bytes, paths and temporary folders that tests feed to the
// library, and compares or captures what comes back. Image content is computed from the arguments
// alone, so a failing case can be made again from them. The file builders append to a std::string
// field by field, through byte-order helpers that shift rather than copy integers, so the bytes do
// not depend on the machine. The two comparers return an empty string for a match and otherwise
// describe the first difference found.
unsigned BytesPerPixel(FIBITMAP* bitmap) {
  return FreeImage_GetBPP(bitmap) / 8;
}

BitmapPtr MakeRandomBitmap(unsigned width, unsigned height, unsigned bpp,
                           uint32_t seed) {
  BitmapPtr bitmap(FreeImage_Allocate(static_cast<int>(width),
                                      static_cast<int>(height),
                                      static_cast<int>(bpp)));
  if (!bitmap) return bitmap;
  // The standard fixes the output sequence of mt19937, so a seed gives the same bytes on every
  // machine. One draw is spent per byte, row by row from stored row 0; changing that order changes
  // every image.
  std::mt19937 generator(seed);
  // Leaves out the padding that aligns each row to four bytes: 5 pixels at 24 bits fill 15 bytes
  // of a 16-byte row.
  const unsigned row_bytes = width * (bpp / 8);
  for (unsigned y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap.get(), static_cast<int>(y));
    for (unsigned i = 0; i < row_bytes; ++i) {
      row[i] = static_cast<BYTE>(generator());
    }
  }
  // A grey ramp makes each index its own grey level; callers wanting another palette overwrite it
  // afterwards.
  if (bpp == 8) SetGreyPalette(bitmap.get(), false);
  return bitmap;
}

// Makes a 24-bit image whose pixels tell where they came from: first byte the column, second the
// stored row, both modulo 256, third a constant. Column 300 in row 2 holds 44, 2, 0x5A, so
// positions repeat beyond 256. Stored row 0 is the bottom of the picture.
BitmapPtr MakeCoordinateBitmap(unsigned width, unsigned height) {
  BitmapPtr bitmap(FreeImage_Allocate(static_cast<int>(width),
                                      static_cast<int>(height), 24));
  for (unsigned y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap.get(), static_cast<int>(y));
    for (size_t x = 0; x < width; ++x) {
      row[3 * x] = static_cast<BYTE>(x);
      row[3 * x + 1] = static_cast<BYTE>(y);
      row[3 * x + 2] = 0x5A;
    }
  }
  return bitmap;
}

void SetGreyPalette(FIBITMAP* bitmap, bool descending, BYTE reserved) {
  RGBQUAD* palette = FreeImage_GetPalette(bitmap);
  for (int i = 0; i < 256; ++i) {
    const auto grey = static_cast<BYTE>(descending ? 255 - i : i);
    // Positional initialisation is enough here, since the three colours are equal and only the
    // reserved byte differs.
    palette[i] = RGBQUAD{grey, grey, grey, reserved};
  }
}

// Gives each of the 256 entries its own colour, as green alone never repeats, so a changed index
// shows as a changed colour. The casts wrap: entry 100 gets blue 188 (700 - 512), green 155 and
// red 55 (311 - 256).
void SetColourPalette(FIBITMAP* bitmap, BYTE reserved) {
  RGBQUAD* palette = FreeImage_GetPalette(bitmap);
  for (int i = 0; i < 256; ++i) {
    // By name: the members' order is the library's colour order, which
    // differs between little- and big-endian machines.
    palette[i].rgbBlue = static_cast<BYTE>(i * 7);
    palette[i].rgbGreen = static_cast<BYTE>(255 - i);
    palette[i].rgbRed = static_cast<BYTE>(i * 3 + 11);
    palette[i].rgbReserved = reserved;
  }
}

std::string ComparePixels(FIBITMAP* expected, FIBITMAP* actual) {
  std::ostringstream out;
  const unsigned width = FreeImage_GetWidth(expected);
  const unsigned height = FreeImage_GetHeight(expected);
  // Must come before the pixel loop, which uses the expected image's size to index both bitmaps.
  if (FreeImage_GetWidth(actual) != width ||
      FreeImage_GetHeight(actual) != height ||
      FreeImage_GetBPP(actual) != FreeImage_GetBPP(expected)) {
    out << "expected " << width << "x" << height << "x"
        << FreeImage_GetBPP(expected) << ", got " << FreeImage_GetWidth(actual)
        << "x" << FreeImage_GetHeight(actual) << "x"
        << FreeImage_GetBPP(actual);
    return out.str();
  }
  const size_t bytes = BytesPerPixel(expected);
  for (unsigned y = 0; y < height; ++y) {
    const BYTE* e = FreeImage_GetScanLine(expected, static_cast<int>(y));
    const BYTE* a = FreeImage_GetScanLine(actual, static_cast<int>(y));
    for (size_t x = 0; x < width; ++x) {
      // Compares pixel bytes only, so row padding may differ. Palettes are left to
      // ComparePaletteColours.
      if (std::memcmp(e + x * bytes, a + x * bytes, bytes) != 0) {
        out << "first difference at column " << x << ", stored row " << y
            << ": expected byte " << static_cast<int>(e[x * bytes]) << ", got "
            << static_cast<int>(a[x * bytes]);
        return out.str();
      }
    }
  }
  return "";
}

// Reads 256 entries from both palettes, so it is meant for 8-bit bitmaps. The reserved byte is
// ignored: palettes that differ only there match.
std::string ComparePaletteColours(FIBITMAP* expected, FIBITMAP* actual) {
  const RGBQUAD* want = FreeImage_GetPalette(expected);
  const RGBQUAD* got = FreeImage_GetPalette(actual);
  if (want == nullptr || got == nullptr) return "missing palette";
  for (int i = 0; i < 256; ++i) {
    if (want[i].rgbRed != got[i].rgbRed ||
        want[i].rgbGreen != got[i].rgbGreen ||
        want[i].rgbBlue != got[i].rgbBlue) {
      std::ostringstream out;
      out << "palette entry " << i << ": expected (r,g,b) ("
          << int{want[i].rgbRed} << "," << int{want[i].rgbGreen} << ","
          << int{want[i].rgbBlue} << "), got (" << int{got[i].rgbRed} << ","
          << int{got[i].rgbGreen} << "," << int{got[i].rgbBlue} << ")";
      return out.str();
    }
  }
  return "";
}

std::string CaptureOutput(int fd, const std::function<void()>& body) {
  std::FILE* stream = fd == 1 ? stdout : stderr;
  // Text already buffered would otherwise be flushed into the capture file.
  std::fflush(stream);
  std::FILE* capture = std::tmpfile();
  // Redirecting the descriptor, not the stream, also catches output that code writes straight to
  // it. The duplicate keeps the original target open for restoring.
  const int saved = dup(fd);
  dup2(fileno(capture), fd);
  body();
  // Has to run before the descriptor is restored, or text still buffered would go to the original
  // output.
  std::fflush(stream);
  dup2(saved, fd);
  close(saved);
  std::string text;
  // The redirected descriptor shares its file offset with this stream, so after the writes it
  // stands at the end.
  std::rewind(capture);
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, capture)) > 0) {
    text.append(buffer, n);
  }
  std::fclose(capture);
  return text;
}

namespace {

// Appends the low `bytes` bytes of the value, lowest first: 0x0102 in 4 bytes becomes 02 01 00 00.
// Higher bytes are dropped.
void PutLittleEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

}  // namespace

std::string BmpHeader(int width, int height, int bpp, uint32_t compression) {
  // A palette has 2^bpp entries of 4 bytes: 1024 bytes at 8 bits, which puts the pixel data at
  // 1078; at 24 bits there is none and the offset is 54.
  const uint64_t palette_bytes = bpp <= 8 ? (uint64_t{4} << bpp) : 0;
  const uint64_t data_offset = 14 + 40 + palette_bytes;
  std::string header = "BM";
  PutLittleEndian(header, data_offset, 4);  // file size: not checked
  PutLittleEndian(header, 0, 4);            // reserved
  PutLittleEndian(header, data_offset, 4);
  PutLittleEndian(header, 40, 4);  // info header size
  PutLittleEndian(header, static_cast<uint32_t>(width), 4);
  // A negative height keeps its two's complement form: -5 is written as FB FF FF FF.
  PutLittleEndian(header, static_cast<uint32_t>(height), 4);
  PutLittleEndian(header, 1, 2);  // planes
  PutLittleEndian(header, static_cast<uint32_t>(bpp), 2);
  PutLittleEndian(header, compression, 4);
  PutLittleEndian(header, 0, 4);     // image size
  PutLittleEndian(header, 2835, 4);  // 72 dpi
  PutLittleEndian(header, 2835, 4);
  PutLittleEndian(header, 0, 4);  // colours used
  PutLittleEndian(header, 0, 4);  // important colours
  header.append(palette_bytes, '\0');
  return header;
}

std::string LongestRunsPcx(unsigned width, unsigned height) {
  std::string pcx = "\x0A\x05\x01\x08";  // version 5, run-length, 8 bits
  PutLittleEndian(pcx, 0, 4);            // the left and top edges
  // The edges are inclusive, hence the minus one.
  PutLittleEndian(pcx, width - 1, 2);
  PutLittleEndian(pcx, height - 1, 2);
  PutLittleEndian(pcx, 72, 2);  // dots per inch
  PutLittleEndian(pcx, 72, 2);
  pcx.append(48, '\0');            // the 16-colour palette
  pcx += '\0';                     // reserved
  pcx += '\x01';                   // one plane
  PutLittleEndian(pcx, width, 2);  // bytes per row
  PutLittleEndian(pcx, 1, 2);      // a colour palette
  pcx.append(128 - pcx.size(), '\0');
  std::string row;
  // A byte with its top two bits set carries a run length in the low six, so 0xFF means 63, the
  // longest run. Width 630 takes 10 pairs, 20 bytes a row; only multiples of 63 are covered
  // exactly.
  for (unsigned run = 0; run < width / 63; ++run) {
    // The explicit length keeps the zero byte, which would otherwise end the literal.
    row += std::string("\xFF\x00", 2);  // 63 bytes of 0
  }
  // 769 is the palette marker plus 256 entries of 3 bytes.
  pcx.reserve(pcx.size() + row.size() * height + 769);
  for (unsigned y = 0; y < height; ++y) pcx += row;
  pcx += '\x0C';
  for (int i = 0; i < 256; ++i) pcx.append(3, static_cast<char>(i));
  return pcx;
}

BitmapPtr MakeHeaderOnlyBitmap(int width, int height, int bpp) {
  std::string bytes = BmpHeader(width, height, bpp);
  // The memory stream wraps this buffer without copying it, so `bytes` must outlive the load.
  FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(bytes.data()),
                                          static_cast<DWORD>(bytes.size()));
  BitmapPtr bitmap(
      FreeImage_LoadFromMemory(FIF_BMP, memory, FIF_LOAD_NOPIXELS));
  FreeImage_CloseMemory(memory);
  return bitmap;
}

const char kLibraryRejectsBmp[] =
    "this machine's FreeImage rejects every BMP (\"Invalid magic number\"), "
    "a fault of the library's big-endian build, so no header-only bitmap can "
    "be read from a BMP header";

bool LibraryRejectsBmpHere() {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  // Probed once, on the first call, and remembered. Little-endian builds answer false without
  // probing.
  static const bool rejects = !MakeHeaderOnlyBitmap(1, 1, 24);
  return rejects;
#else
  return false;
#endif
}

std::string MakePathOfLength(const std::string& base, size_t length,
                             const std::string& suffix) {
  // Folder names of 100 bytes until the rest fits in one file name.
  std::string dir = base;
  // The subtraction is unsigned, so `length` must be at least the base, a slash and the suffix
  // together. From a 24-byte base, length 300 leaves 275, so one folder is added (125 bytes) and
  // 174 remain for the file name.
  while (length - dir.size() - 1 > 200) {
    dir += "/" + std::string(100, 'd');
    // An existing folder is not an error, so the same base can serve several calls. The file
    // itself is not created.
    std::filesystem::create_directory(dir);
  }
  std::string path = dir + "/";
  path += std::string(length - path.size() - suffix.size(), 'n') + suffix;
  return path;
}

void TempDirectoryTest::SetUp() {
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/spinpix-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  dir_ = pattern;
}

void TempDirectoryTest::TearDown() {
  // dir_ is still empty when SetUp failed, and TearDown runs even then.
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string BigEndian32(uint32_t value) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xFF);
  }
  return out;
}

std::string MakePngChunk(const std::string& type, const std::string& data) {
  // The checksum covers type and data but not the length field, which counts the data alone.
  std::string both = type + data;
  const DWORD crc = FreeImage_ZLibCRC32(0, reinterpret_cast<BYTE*>(both.data()),
                                        static_cast<DWORD>(both.size()));
  return BigEndian32(static_cast<uint32_t>(data.size())) + both +
         BigEndian32(crc);
}

std::string MakePng(unsigned width, int depth, int colour_type,
                    const std::vector<std::string>& rows,
                    const std::string& before_data, const std::string& palette,
                    const std::string& transparency,
                    const std::string& after_palette) {
  std::string raw;
  // Each row is preceded by filter type 0, meaning unfiltered. The image height is the number of
  // rows.
  for (const std::string& row : rows) raw += '\0' + row;
  // Leaves room for data that deflate cannot shrink, which comes out slightly larger than it went
  // in.
  std::vector<BYTE> deflated(raw.size() + raw.size() / 100 + 64);
  const DWORD size = FreeImage_ZLibCompress(
      deflated.data(), static_cast<DWORD>(deflated.size()),
      reinterpret_cast<BYTE*>(raw.data()), static_cast<DWORD>(raw.size()));
  if (size == 0) return "";
  std::string png("\x89PNG\r\n\x1A\n", 8);
  png += MakePngChunk(
      "IHDR", BigEndian32(width) +
                  BigEndian32(static_cast<uint32_t>(rows.size())) +
                  static_cast<char>(depth) + static_cast<char>(colour_type) +
                  std::string(3, '\0'));
  // Inserted as given, like after_palette, so both must hold complete chunks. The order matters:
  // tRNS has to follow PLTE, and both precede IDAT.
  png += before_data;
  if (!palette.empty()) png += MakePngChunk("PLTE", palette);
  if (!transparency.empty()) png += MakePngChunk("tRNS", transparency);
  png += after_palette;
  png += MakePngChunk(
      "IDAT", std::string(reinterpret_cast<char*>(deflated.data()), size));
  png += MakePngChunk("IEND", "");
  return png;
}

int LibtiffVersion() {
  const char* text = TIFFGetVersion();
  const char* number = text != nullptr ? std::strstr(text, "Version ")
                                       : nullptr;
  unsigned major = 0, minor = 0, micro = 0;
  if (number == nullptr ||
      std::sscanf(number, "Version %u.%u.%u", &major, &minor, &micro) != 3) {
    return 0;
  }
  // Version 4.5.1 becomes 40501, so versions compare as integers; 0 means the text could not be
  // parsed.
  return static_cast<int>(major * 10000 + minor * 100 + micro);
}

int OpenExrVersion() {
  using GetVersion = void (*)(int*, int*, int*, const char**);
  // Looked up at run time, so the tests need not link to OpenEXR; 0 is returned when no loaded
  // library exports the symbol.
  void* symbol = dlsym(RTLD_DEFAULT, "exr_get_library_version");
  if (symbol == nullptr) return 0;
  int major = 0, minor = 0, patch = 0;
  const char* extra = nullptr;
  reinterpret_cast<GetVersion>(symbol)(&major, &minor, &patch, &extra);
  return major * 10000 + minor * 100 + patch;
}
