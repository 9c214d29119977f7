// SPDX-License-Identifier: MIT
#ifndef SPINPIX_RESULT_NAMING_H_
#define SPINPIX_RESULT_NAMING_H_

#include <string>

// Where spinpix-batch puts the result of each input. In a pattern, "%s" is
// the input's file name without its directory and its last extension, and
// "%%" is a "%". A pattern without "/" names a file in the input's own
// directory; one with "/" is a path as it stands (relative to the working
// directory unless it starts with "/").

// Returns an empty string for a pattern ResultPath takes, otherwise what is
// wrong with it as one line: a "%" followed by anything but "s" or "%", or
// a pattern that ends in "/".
std::string CheckResultPattern(const std::string& pattern);

// The pattern of results by default: "%s-ANGLE.tif", with the angle as
// typed (each "%" in it doubled).
std::string DefaultResultPattern(const std::string& angle);

// The input's file name without its directory and without its last
// extension: "dir/a.b.png" gives "a.b". A name whose only dot leads it
// (".png") keeps it.
std::string InputStem(const std::string& input);

// The result's path for `input` under `pattern`, which CheckResultPattern
// takes.
std::string ResultPath(const std::string& pattern, const std::string& input);

// The directory part of `path` with its trailing "/" ("dir/" for "dir/a"),
// or empty for a name without "/".
std::string DirectoryPrefix(const std::string& path);

#endif  // SPINPIX_RESULT_NAMING_H_
