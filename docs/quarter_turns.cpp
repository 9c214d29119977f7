// SPDX-License-Identifier: MIT
// Measures what the tool's turns by whole quarters give, for the table in
// README.md ("Geometry") and the man page: for each source size and angle,
// which rows and columns of the canvas are background, and how many of the
// other pixels are the one an exact quarter turn or flip would put there, a
// neighbour of it, or neither. Not part of the tool.
//
//   quarter_turns [WxH ...]     (default: the sizes of the README's table)
//
// Everything is as displayed: rows from the top, columns from the left.

#include <FreeImage.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "rotation.h"

namespace {

// A 24-bit bitmap whose every pixel holds its own number (1 + its displayed
// row times the width + its column), so that each pixel of a turned copy
// names the source pixel it came from. 0xFFFFFF, the background, is no
// pixel's number for the sizes measured here.
FIBITMAP* MakeNumberedBitmap(unsigned width, unsigned height) {
  FIBITMAP* bitmap = FreeImage_Allocate(static_cast<int>(width),
                                        static_cast<int>(height), 24);
  if (bitmap == nullptr) return nullptr;
  for (unsigned row = 0; row < height; ++row) {
    // Stored rows run upward: displayed row `row` is stored row h-1-row.
    BYTE* bits = FreeImage_GetScanLine(bitmap,
                                       static_cast<int>(height - 1 - row));
    for (unsigned column = 0; column < width; ++column) {
      const unsigned number = 1 + row * width + column;
      bits[size_t{3} * column] = static_cast<BYTE>(number);
      bits[size_t{3} * column + 1] = static_cast<BYTE>(number >> 8);
      bits[size_t{3} * column + 2] = static_cast<BYTE>(number >> 16);
    }
  }
  return bitmap;
}

struct Source {
  int column, row;  // -1, -1 for the background
};

Source SourceAt(FIBITMAP* turned, unsigned column, unsigned row,
                unsigned source_width) {
  const unsigned height = FreeImage_GetHeight(turned);
  const BYTE* bits = FreeImage_GetScanLine(turned,
                                           static_cast<int>(height - 1 - row)) +
                     size_t{3} * column;
  const unsigned number = bits[0] | bits[1] << 8 | bits[2] << 16;
  if (number == 0xFFFFFF) return {-1, -1};
  return {static_cast<int>((number - 1) % source_width),
          static_cast<int>((number - 1) / source_width)};
}

// The source pixel that an exact turn by `quarters` quarter turns clockwise
// (0 to 3) puts at the canvas's (column, row).
Source ExactSource(int quarters, unsigned width, unsigned height,
                   unsigned column, unsigned row) {
  const int c = static_cast<int>(column);
  const int r = static_cast<int>(row);
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  switch (quarters) {
    case 1: return {r, h - 1 - c};
    case 2: return {w - 1 - c, h - 1 - r};
    case 3: return {w - 1 - r, c};
    default: return {c, r};
  }
}

std::string Percent(long part, long whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%",
                whole == 0 ? 0.0
                           : 100.0 * static_cast<double>(part) /
                                 static_cast<double>(whole));
  return text;
}

// Names the canvas's whole background rows or columns: "top", "bottom 2"...
std::string Edges(const std::vector<bool>& whole, const char* first,
                  const char* last) {
  std::string text;
  const size_t n = whole.size();
  size_t from_first = 0;
  while (from_first < n && whole[from_first]) ++from_first;
  size_t from_last = 0;
  while (from_last < n - from_first && whole[n - 1 - from_last]) ++from_last;
  size_t inner = 0;
  for (size_t i = from_first; i + from_last < n; ++i) inner += whole[i];
  auto add = [&](const char* name, size_t count) {
    if (count == 0) return;
    if (!text.empty()) text += ", ";
    text += name;
    if (count > 1) text += " " + std::to_string(count);
  };
  add(first, from_first);
  add(last, from_last);
  add("inner", inner);
  return text.empty() ? "-" : text;
}

void Measure(unsigned width, unsigned height, double degrees) {
  FIBITMAP* source = MakeNumberedBitmap(width, height);
  FIBITMAP* turned = source ? RotateNearest(source, degrees) : nullptr;
  if (turned == nullptr) {
    std::printf("%ux%u %g: cannot turn\n", width, height, degrees);
    FreeImage_Unload(source);
    return;
  }
  const unsigned out_width = FreeImage_GetWidth(turned);
  const unsigned out_height = FreeImage_GetHeight(turned);
  int quarters = static_cast<int>(degrees / 90.0) % 4;
  if (quarters < 0) quarters += 4;

  std::vector<bool> row_background(out_height, true);
  std::vector<bool> column_background(out_width, true);
  std::vector<long> row_count(out_height, 0), column_count(out_width, 0);
  long background = 0, exact = 0, neighbour = 0, neither = 0;
  // How far the pixels taken are from the exact ones, and how often.
  std::map<std::pair<int, int>, long> offsets;
  std::vector<bool> source_seen(size_t{width} * height, false);
  for (unsigned row = 0; row < out_height; ++row) {
    for (unsigned column = 0; column < out_width; ++column) {
      const Source got = SourceAt(turned, column, row, width);
      if (got.column < 0) {
        ++background;
        ++row_count[row];
        ++column_count[column];
        continue;
      }
      row_background[row] = false;
      column_background[column] = false;
      source_seen[size_t{width} * static_cast<unsigned>(got.row) +
                  static_cast<unsigned>(got.column)] = true;
      const Source want = ExactSource(quarters, width, height, column, row);
      const int dx = got.column - want.column;
      const int dy = got.row - want.row;
      ++offsets[{dx, dy}];
      if (dx == 0 && dy == 0) {
        ++exact;
      } else if (std::abs(dx) <= 1 && std::abs(dy) <= 1) {
        ++neighbour;
      } else {
        ++neither;
      }
    }
  }
  // Canvas columns (rows) whose pixels do not all come from one source
  // column or row: there a straight source line one pixel wide, which an
  // exact turn would keep in that canvas column (row), steps by a pixel.
  // For a quarter turn a canvas column holds a source row, and a canvas row
  // a source column.
  const bool swaps = quarters % 2 == 1;
  long stepped_columns = 0, stepped_rows = 0;
  for (unsigned column = 0; column < out_width; ++column) {
    int first = -1;
    for (unsigned row = 0; row < out_height; ++row) {
      const Source got = SourceAt(turned, column, row, width);
      if (got.column < 0) continue;
      const int line = swaps ? got.row : got.column;
      if (first < 0) first = line;
      if (line != first) {
        ++stepped_columns;
        break;
      }
    }
  }
  for (unsigned row = 0; row < out_height; ++row) {
    int first = -1;
    for (unsigned column = 0; column < out_width; ++column) {
      const Source got = SourceAt(turned, column, row, width);
      if (got.column < 0) continue;
      const int line = swaps ? got.column : got.row;
      if (first < 0) first = line;
      if (line != first) {
        ++stepped_rows;
        break;
      }
    }
  }
  // Background outside the whole rows and columns.
  long partial = 0;
  for (unsigned row = 0; row < out_height; ++row) {
    if (row_background[row]) continue;
    for (unsigned column = 0; column < out_width; ++column) {
      if (column_background[column]) continue;
      partial += SourceAt(turned, column, row, width).column < 0;
    }
  }
  // Source pixels that never appear.
  long missing = 0;
  for (size_t i = 0; i < source_seen.size(); ++i) missing += !source_seen[i];
  // How much of each edge of the source appears: left, right, top, bottom.
  long edge_seen[4] = {0, 0, 0, 0};
  for (unsigned row = 0; row < height; ++row) {
    edge_seen[0] += source_seen[size_t{width} * row];
    edge_seen[1] += source_seen[size_t{width} * row + width - 1];
  }
  for (unsigned column = 0; column < width; ++column) {
    edge_seen[2] += source_seen[column];
    edge_seen[3] += source_seen[size_t{width} * (height - 1) + column];
  }

  const long pixels = long{out_width} * out_height;
  const long inside = pixels - background;
  std::string common;
  std::vector<std::pair<long, std::pair<int, int>>> ranked;
  ranked.reserve(offsets.size());
  for (const auto& [offset, count] : offsets) ranked.push_back({count, offset});
  std::sort(ranked.rbegin(), ranked.rend());
  for (size_t i = 0; i < ranked.size(); ++i) {
    char text[64];
    std::snprintf(text, sizeof text, "%s(%+d,%+d) %s", i ? " " : "",
                  ranked[i].second.first, ranked[i].second.second,
                  Percent(ranked[i].first, inside).c_str());
    common += text;
  }
  std::printf(
      "%4ux%-4u %5g  %4ux%-4u | bg rows: %-10s bg columns: %-10s other bg: "
      "%-4ld | exact %6s  neighbour %6s  neither %6s | offsets %s | stepped "
      "columns %ld, rows %ld | source edges seen: left %s right %s top %s "
      "bottom %s, pixels never taken: %s\n",
      width, height, degrees, out_width, out_height,
      Edges(row_background, "top", "bottom").c_str(),
      Edges(column_background, "left", "right").c_str(), partial,
      Percent(exact, inside).c_str(), Percent(neighbour, inside).c_str(),
      Percent(neither, inside).c_str(), common.c_str(), stepped_columns,
      stepped_rows, Percent(edge_seen[0], height).c_str(),
      Percent(edge_seen[1], height).c_str(),
      Percent(edge_seen[2], width).c_str(),
      Percent(edge_seen[3], width).c_str(),
      Percent(missing, long{width} * height).c_str());
  FreeImage_Unload(turned);
  FreeImage_Unload(source);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<unsigned, unsigned>> sizes;
  for (int i = 1; i < argc; ++i) {
    unsigned width = 0, height = 0;
    if (std::sscanf(argv[i], "%ux%u", &width, &height) != 2 || width == 0 ||
        height == 0 || width * height >= 0xFFFFFE) {
      std::fprintf(stderr, "usage: quarter_turns [WxH ...]\n");
      return 2;
    }
    sizes.push_back({width, height});
  }
  if (sizes.empty()) {
    sizes = {{7, 5},    {40, 30},   {64, 64},  {200, 100},
             {251, 97}, {300, 200}, {640, 480}};
  }
  for (const double degrees : {90.0, -90.0, 180.0, 270.0, 360.0}) {
    for (const auto& [width, height] : sizes) Measure(width, height, degrees);
    std::printf("\n");
  }
  return 0;
}
