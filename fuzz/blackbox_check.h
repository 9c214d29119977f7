// SPDX-License-Identifier: MIT
#ifndef SPINPIX_FUZZ_BLACKBOX_CHECK_H_
#define SPINPIX_FUZZ_BLACKBOX_CHECK_H_

// The black-box fuzzer's judgement of one finished run of the tool: what it
// printed on standard output and what it left as filtered.tif.

#include <string>
#include <vector>

// The one line of the tool's own that may close its output.
enum class ToolLine { kNone, kNotFound, kUnsupported, kNotWritten };

// What became of filtered.tif: absent after the run, byte-identical to the
// one that was there before, or written (new or changed).
enum class OutputFile { kAbsent, kUnchanged, kWritten };

// Checks that `out` consists only of framed library messages
// ("\n*** <name> Format\n<text> ***\n", <name> one of `format_names` or
// "(null)") followed by at most one of the tool's lines: the not-found line
// for exactly `path`, "Unsupported color mode." or the could-not-be-written
// line for filtered.tif. Returns an empty string and sets `line` and
// `messages` when it does; otherwise returns what is wrong.
std::string CheckToolOutput(const std::string& out, const std::string& path,
                            const std::vector<std::string>& format_names,
                            ToolLine& line, int& messages);

// Checks that filtered.tif ended up as `line` says it should: untouched
// (absent or unchanged) when the read failed or the image was refused,
// absent after a failed write, and when written, readable as a TIFF bitmap
// of 8 or 24 bits (`written_is_tiff`). Silence with no new file is a
// silent failure and passes. Returns an empty string, or what is wrong.
std::string CheckOutputFile(ToolLine line, OutputFile file,
                            bool written_is_tiff);

#endif  // SPINPIX_FUZZ_BLACKBOX_CHECK_H_
