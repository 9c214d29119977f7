// SPDX-License-Identifier: MIT
#include "result_naming.h"

std::string CheckResultPattern(const std::string& pattern) {
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    if (pattern[at] != '%') continue;
    if (at + 1 < pattern.size() &&
        (pattern[at + 1] == 's' || pattern[at + 1] == '%')) {
      // Steps over the pair's second character, so "%%s" reads as an escaped "%" and a plain "s".
      ++at;
      continue;
    }
    return "in the pattern \"" + pattern +
           "\", % is followed by neither s nor %";
  }
  // back() needs a non-empty string, hence the order of the tests.
  if (!pattern.empty() && pattern.back() == '/') {
    return "the pattern \"" + pattern + "\" names a directory, not a file";
  }
  return "";
}

std::string DefaultResultPattern(const std::string& angle) {
  std::string pattern = "%s-";
  for (const char c : angle) {
    pattern += c;
    // ResultPath halves the pair again: angle "5%" gives "%s-5%%.tif", which ends a name in
    // "-5%.tif".
    if (c == '%') pattern += '%';
  }
  return pattern + ".tif";
}

std::string DirectoryPrefix(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string InputStem(const std::string& input) {
  const std::size_t slash = input.rfind('/');
  std::string name = slash == std::string::npos ? input
                                                : input.substr(slash + 1);
  // Searched after the directory is cut off, so a dot there cannot count: "a.b/c" gives "c".
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string ResultPath(const std::string& pattern, const std::string& input) {
  std::string result;
  // The prefix is empty or ends in "/", so the name can follow directly.
  if (pattern.find('/') == std::string::npos) result = DirectoryPrefix(input);
  const std::string stem = InputStem(input);
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    if (pattern[at] == '%' && at + 1 < pattern.size()) {
      // The stem is appended without being scanned, so a "%" in the input's name stays as it is.
      result += pattern[at + 1] == 's' ? stem : std::string("%");
      ++at;
    } else {
      result += pattern[at];
    }
  }
  return result;
}
