// SPDX-License-Identifier: MIT
#include "blackbox_check.h"

#include <algorithm>

namespace {

// Needs `at` no greater than text.size(), since std::string::compare throws std::out_of_range
// beyond it; the caller's loop condition keeps to that. Near the end compare takes only the bytes
// left, so a partial match gives false.
bool StartsWith(const std::string& text, size_t at, const std::string& what) {
  return text.compare(at, what.size(), what) == 0;
}

// `text` with unprintable bytes escaped, cut to `limit` bytes, for messages.
std::string Quoted(const std::string& text, size_t limit = 60) {
  std::string quoted = "\"";
  // `limit` counts input bytes, not output characters: each byte may grow to four, so 60 bytes can
  // fill 240 characters between the quotes.
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    // Unsigned, because a negative char would pass for a control character and give a negative
    // index into `digits`. Byte 0x1B becomes \x1b from digits[1] and digits[11].
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      quoted += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      const char digits[] = "0123456789abcdef";
      quoted += "\\x";
      quoted += digits[c >> 4];
      quoted += digits[c & 0xF];
    } else {
      quoted += static_cast<char>(c);
    }
  }
  if (text.size() > limit) quoted += "...";
  return quoted + "\"";
}

}  // namespace

std::string CheckToolOutput(const std::string& out, const std::string& path,
                            const std::vector<std::string>& format_names,
                            ToolLine& line, int& messages) {
  // Reset first, so that an early error return leaves kNone and the number of frames completed
  // before it.
  line = ToolLine::kNone;
  messages = 0;
  const std::string opening = "\n*** ";
  const std::string closing = " ***\n";
  size_t at = 0;
  while (at < out.size()) {
    if (StartsWith(out, at, opening)) {
      const size_t name_start = at + opening.size();
      // The search may cross newlines into later text; the name then contains that text and fails
      // the lookup below.
      const size_t name_end = out.find(" Format\n", name_start);
      if (name_end == std::string::npos) {
        return "framed message without a format line at byte " +
               std::to_string(at) + ": " + Quoted(out.substr(at));
      }
      const std::string name = out.substr(name_start, name_end - name_start);
      if (name != "(null)" &&
          std::find(format_names.begin(), format_names.end(), name) ==
              format_names.end()) {
        return "framed message for an unknown format " + Quoted(name);
      }
      const size_t text_start = name_end + std::string(" Format\n").size();
      // The message text may be empty or span lines; the first closing mark ends the frame.
      const size_t text_end = out.find(closing, text_start);
      if (text_end == std::string::npos) {
        return "framed message not closed: " + Quoted(out.substr(at));
      }
      at = text_end + closing.size();
      ++messages;
      continue;
    }
    const size_t end = out.find('\n', at);
    if (end == std::string::npos) {
      return "output not ending in a newline: " + Quoted(out.substr(at));
    }
    const std::string text = out.substr(at, end - at);
    // The tool's line has to be the last thing printed: even a well-formed frame after it is an
    // error.
    if (end + 1 != out.size()) {
      return "output after the line " + Quoted(text) + ": " +
             Quoted(out.substr(end + 1));
    }
    if (text == "File \"" + path + "\" not found.") {
      line = ToolLine::kNotFound;
    } else if (text == "Unsupported color mode.") {
      line = ToolLine::kUnsupported;
    } else if (text == "File \"filtered.tif\" could not be written.") {
      line = ToolLine::kNotWritten;
    } else {
      return "a line of no known form: " + Quoted(text);
    }
    // Equals out.size() after the check above, so the loop ends and a second tool line is never
    // accepted.
    at = end + 1;
  }
  return {};
}

std::string CheckOutputFile(ToolLine line, OutputFile file,
                            bool written_is_tiff) {
  switch (line) {
    case ToolLine::kNotFound:
    case ToolLine::kUnsupported:
      if (file == OutputFile::kWritten) {
        return line == ToolLine::kNotFound
                   ? "filtered.tif written or changed after \"not found\""
                   : "filtered.tif written or changed after \"Unsupported "
                     "color mode.\"";
      }
      return {};
    case ToolLine::kNotWritten:
      // An unchanged older file is an error here too, unlike in the cases above.
      if (file != OutputFile::kAbsent) {
        return "filtered.tif left in place after \"could not be written\"";
      }
      return {};
    case ToolLine::kNone:
      // `written_is_tiff` matters only for kWritten; an absent or unchanged file passes whatever
      // its value.
      if (file == OutputFile::kWritten && !written_is_tiff) {
        return "filtered.tif does not load as a TIFF bitmap of 8 or 24 bits";
      }
      return {};
  }
  // Reached only by a value outside the enumerators, as each case returns.
  return "unknown tool line";
}
