// SPDX-License-Identifier: MIT
#ifndef SPINPIX_RESULT_FILE_H_
#define SPINPIX_RESULT_FILE_H_

// Turns the image at `input` by `angle_text` (TurnImageFile) into the file
// `result`, which no reader of its directory ever sees half written: the
// image goes to a new temporary file beside it, ".spinpix-XXXXXX.tif"
// (mkstemps, with the mode 0666 less the umask that a plain create gives),
// which is renamed to `result` once written and checked. Without `replace`,
// an existing `result` (any kind of file, a dangling link too) is left as
// it is, checked before the read and again by the rename itself
// (RENAME_NOREPLACE, or link and unlink where the file system lacks it).
// SIGINT, SIGTERM and SIGHUP from the temporary file's creation to the
// rename remove it and then end the process by that signal; one that is
// ignored stays ignored. Prints what TurnImageFile prints and, on standard
// output, one line for a result that exists ("<result> exists; -f
// replaces it") or a temporary file or rename that fails. Returns true when
// `result` now holds the turned image.
bool TurnIntoResult(const char* input, const char* angle_text,
                    const char* result, bool replace);

#endif  // SPINPIX_RESULT_FILE_H_
