// SPDX-License-Identifier: MIT
// Checks that the tool's own gamma correction of PNGs gives, byte for byte,
// what the installed libpng's correction gives through the image library,
// over a sweep of gamma values, the colour types and depths the tool turns,
// and the chunk orders whose gamma libpng drops or overrides. Prints the
// libpng version it ran with, and each file that differs; exits 1 when one
// does. The tool follows libpng 1.6.47 and later, which read the gAMA chunk
// alone (an sRGB chunk or a second gAMA changes nothing) and correct only
// for a file gamma of 0.01 to 100; Debian 12's 1.6.39 builds agree on every
// file but those. Run it with such a libpng whose palette correction works
// (.ci/libpng runs it against each build it can get); the tool's own reads
// are the same on every build, which the suite checks against the formula.
//
//   png_gamma_agreement DIRECTORY [--keep]
//
// With --keep, every file made is left in DIRECTORY as KIND-ORDER.png.

#include <FreeImage.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image_io.h"
#include "test_support.h"

namespace {

struct Kind {
  const char* name;
  int depth;
  int colour_type;  // 0 grey, 2 RGB, 3 palette
  bool transparency;
  unsigned palette_entries;
};

// Every kind that reads as an 8- or 24-bit bitmap, the ones the tool turns.
const Kind kKinds[] = {
    {"grey8", 8, 0, false, 0},
    {"grey2", 2, 0, false, 0},
    {"grey4_trns", 4, 0, true, 0},
    {"grey1_trns", 1, 0, true, 0},
    {"rgb8", 8, 2, false, 0},
    {"palette8", 8, 3, false, 256},
    {"palette8_of_20", 8, 3, false, 20},
    {"palette2", 2, 3, false, 4},
    {"palette4_trns", 4, 3, true, 16},
    {"palette1_trns", 1, 3, true, 2},
};

// One packed row holding every sample value the depth has, repeatedly.
std::string Row(const Kind& kind, unsigned* width) {
  if (kind.colour_type == 2) {
    std::string row;
    for (int v = 0; v < 258; ++v) row += static_cast<char>(v & 0xFF);
    *width = 86;
    return row;
  }
  const unsigned values = kind.colour_type == 3 ? kind.palette_entries
                                                : 1U << kind.depth;
  *width = 256;
  std::string row;
  unsigned bits = 0;
  unsigned filled = 0;
  for (unsigned x = 0; x < *width; ++x) {
    bits = bits << kind.depth | (x % values);
    filled += static_cast<unsigned>(kind.depth);
    if (filled == 8) {
      row += static_cast<char>(bits);
      bits = 0;
      filled = 0;
    }
  }
  return row;
}

std::string Palette(const Kind& kind) {
  std::string palette;
  for (unsigned i = 0; i < kind.palette_entries; ++i) {
    // Colours spread over the range, channels apart.
    const unsigned v = kind.palette_entries == 1
                           ? 0
                           : i * 255 / (kind.palette_entries - 1);
    palette += static_cast<char>(v);
    palette += static_cast<char>(255 - v);
    palette += static_cast<char>((v * 7) & 0xFF);
  }
  return palette;
}

std::string Transparency(const Kind& kind) {
  if (!kind.transparency) return "";
  if (kind.colour_type == 3) return std::string(1, '\x80');
  return std::string(2, '\0');  // grey sample 0
}

std::string Gama(uint32_t value) {
  return MakePngChunk("gAMA", BigEndian32(value));
}

std::string Srgb(int intent) {
  return MakePngChunk("sRGB", std::string(1, static_cast<char>(intent)));
}

// Chunk orders, each with the gamma chunks it puts before PLTE and after,
// and where libpng's own reading of them is known to differ from the tool's.
struct Order {
  std::string name;
  std::string before;
  std::string after;
  // libpng 1.6.39 (Debian 12) corrects differently: it takes 0.00016 to
  // 6250 and sRGB's 1/2.2 over gAMA, and drops the gamma of a file with two
  // gAMA or two sRGB chunks, or an sRGB intent above 3.
  bool differs_before_1_6_47;
  // libpng 1.6.47 and later refuse the whole file (a gamma of 0 is an error
  // in png_set_gamma); the tool reads it as stored.
  bool refused_from_1_6_47;
};

std::vector<Order> Orders() {
  std::vector<Order> orders;
  const uint32_t agreeing[] = {
      15,        1000,      5000,       10000,     20000,   22727,    30000,
      40000,     42000,     42500,      43000,     43290,   43300,    43400,
      45000,     45455,     46000,      47600,     47700,   47800,    48000,
      48500,     50000,     60000,      70000,     80000,   90000,    100000,
      110000,    150000,    200000,     454550,    1000000, 10000000, 100000000,
      500000000, 625000000, 0x80000000, 0xFFFFFFFF};
  for (const uint32_t gamma : agreeing) {
    orders.push_back(
        {"gama_" + std::to_string(gamma), Gama(gamma), "", false, false});
  }
  // Below 0.01 and above 100 libpng 1.6.47 and later do not correct, but
  // the file gammas of 1e8 / 1e5 and more are taken as already in fixed
  // point, and so from 1000 on.
  const uint32_t differing[] = {16,       17,       100,       999,
                                10000001, 12799999, 12800000,  12800001,
                                20000000, 99999999, 625000001, 0x7FFFFFFF};
  for (const uint32_t gamma : differing) {
    orders.push_back(
        {"gama_" + std::to_string(gamma), Gama(gamma), "", true, false});
  }
  orders.push_back({"gama_0", Gama(0), "", false, true});
  // A denser sweep where the correction starts and over common values.
  for (uint32_t gamma = 41000; gamma <= 49000; gamma += 97) {
    orders.push_back(
        {"gama_" + std::to_string(gamma), Gama(gamma), "", false, false});
  }
  for (uint32_t gamma = 1000; gamma <= 10000000; gamma = gamma * 21 / 20 + 1) {
    orders.push_back(
        {"gama_" + std::to_string(gamma), Gama(gamma), "", false, false});
  }
  std::string bad_crc = Gama(100000);
  bad_crc.back() = static_cast<char>(bad_crc.back() ^ 1);
  const std::string text = MakePngChunk("tEXt",
                                        std::string("Comment\0gamma", 13));
  const Order special[] = {
      {"gama_bad_crc", bad_crc, "", false, false},
      {"gama_bad_crc_then_good", bad_crc + Gama(50000), "", false, false},
      {"gama_five_bytes", MakePngChunk("gAMA", BigEndian32(100000) + "x"), "",
       false, false},
      {"gama_after_palette", "", Gama(100000), false, false},
      {"srgb_alone", Srgb(0), "", false, false},
      {"srgb_then_gama_close", Srgb(1) + Gama(45000), "", false, false},
      {"text_then_gama", text + Gama(100000), "", false, false},
      {"gama_then_srgb_after_palette", Gama(100000), Srgb(0), true, false},
      {"gama_too_big_then_good", Gama(0x80000000) + Gama(50000), "", true,
       false},
      {"gama_twice_same", Gama(100000) + Gama(100000), "", true, false},
      {"gama_twice_other", Gama(100000) + Gama(50000), "", true, false},
      {"srgb_then_gama", Srgb(0) + Gama(100000), "", true, false},
      {"gama_then_srgb", Gama(100000) + Srgb(0), "", true, false},
      {"gama_then_srgb_bad_intent", Gama(100000) + Srgb(4), "", true, false},
      {"gama_then_two_srgb", Gama(100000) + Srgb(0) + Srgb(0), "", true, false},
  };
  orders.insert(orders.end(), std::begin(special), std::end(special));
  return orders;
}

// The differences between two reads of one file, or empty.
std::string Compare(FIBITMAP* library, FIBITMAP* tool) {
  if ((library == nullptr) != (tool == nullptr)) {
    return library == nullptr ? "only the tool read it"
                              : "only the library read it";
  }
  if (library == nullptr) return "";
  if (FreeImage_GetBPP(library) != FreeImage_GetBPP(tool) ||
      FreeImage_GetWidth(library) != FreeImage_GetWidth(tool) ||
      FreeImage_GetHeight(library) != FreeImage_GetHeight(tool)) {
    return "the shapes differ";
  }
  std::string differences = ComparePixels(library, tool);
  if (FreeImage_GetBPP(library) == 8) {
    differences += ComparePaletteColours(library, tool);
  }
  return differences;
}

// Whether the library's read differs from the samples as stored.
bool Corrected(FIBITMAP* library, FIBITMAP* as_stored) {
  return library != nullptr && as_stored != nullptr &&
         !Compare(library, as_stored).empty();
}

// The loaded libpng's version number (10639 for 1.6.39), or 0.
uint32_t LibpngVersionNumber() {
  void* handle = dlopen("libpng16.so.16", RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return 0;
  using VersionFunction = uint32_t (*)();
  auto version = reinterpret_cast<VersionFunction>(
      dlsym(handle, "png_access_version_number"));
  const uint32_t number = version != nullptr ? version() : 0;
  dlclose(handle);
  return number;
}

std::string LibpngVersion() {
  void* handle = dlopen("libpng16.so.16", RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return "(libpng16 not loaded)";
  using VersionFunction = uint32_t (*)();
  auto version = reinterpret_cast<VersionFunction>(
      dlsym(handle, "png_access_version_number"));
  Dl_info info = {};
  std::string where = "?";
  if (version != nullptr && dladdr(reinterpret_cast<void*>(version), &info) &&
      info.dli_fname != nullptr) {
    where = info.dli_fname;
  }
  const uint32_t number = version != nullptr ? version() : 0;
  dlclose(handle);
  return std::to_string(number / 10000) + "." +
         std::to_string(number / 100 % 100) + "." +
         std::to_string(number % 100) + " from " + where;
}

}  // namespace

int main(int argc, char** argv) {
  const bool keep = argc == 3 && std::strcmp(argv[2], "--keep") == 0;
  if (argc != 2 && !keep) {
    std::fprintf(stderr, "usage: %s DIRECTORY [--keep]\n", argv[0]);
    return 2;
  }
  // The library's messages about the damaged chunks are not the point here.
  FreeImage_SetOutputMessage([](FREE_IMAGE_FORMAT, const char*) {});
  const std::string path = std::string(argv[1]) + "/gamma.png";
  const bool new_rules = LibpngVersionNumber() >= 10647;
  int files = 0;
  int corrected = 0;
  int differing = 0;
  int expected = 0;
  for (const Kind& kind : kKinds) {
    unsigned width = 0;
    const std::string row = Row(kind, &width);
    for (const Order& order : Orders()) {
      const std::string png = MakePng(width, kind.depth, kind.colour_type,
                                      {row, row}, order.before, Palette(kind),
                                      Transparency(kind), order.after);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << png;
      if (keep) {
        std::ofstream(
            std::string(argv[1]) + "/" + kind.name + "-" + order.name + ".png",
            std::ios::binary)
            << png;
      }
      std::vector<BYTE> bytes(png.begin(), png.end());
      FIMEMORY* memory = FreeImage_OpenMemory(bytes.data(),
                                              static_cast<DWORD>(bytes.size()));
      BitmapPtr library(FreeImage_LoadFromMemory(FIF_PNG, memory, 0));
      FreeImage_SeekMemory(memory, 0, SEEK_SET);
      BitmapPtr as_stored(
          FreeImage_LoadFromMemory(FIF_PNG, memory, PNG_IGNOREGAMMA));
      FreeImage_CloseMemory(memory);
      BitmapPtr tool(ReadImageFile(path.c_str(), 0, nullptr, nullptr));
      ++files;
      if (Corrected(library.get(), as_stored.get())) ++corrected;
      const std::string differences = Compare(library.get(), tool.get());
      const bool known = new_rules ? order.refused_from_1_6_47
                                   : order.differs_before_1_6_47;
      if (known) {
        // Told apart only to show that these files still differ.
        if (!differences.empty()) ++expected;
      } else if (!differences.empty()) {
        ++differing;
        std::printf("%s %s: %s\n", kind.name, order.name.c_str(),
                    differences.substr(0, 200).c_str());
      }
    }
  }
  std::remove(path.c_str());
  std::printf(
      "libpng %s: %d files, %d corrected by libpng, %d differ from the "
      "tool's reads (and %d more as this libpng's rules make them)\n",
      LibpngVersion().c_str(), files, corrected, differing, expected);
  return differing == 0 ? 0 : 1;
}
