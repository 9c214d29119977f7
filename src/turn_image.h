// SPDX-License-Identifier: MIT
#ifndef SPINPIX_TURN_IMAGE_H_
#define SPINPIX_TURN_IMAGE_H_

// Turns the image at `input_path` by the angle that `angle_text` gives in
// degrees (ParseAngle) and writes it to `output_path`, in the format that
// the output path's extension names, as one run of the tool does: the
// confined read (LoadImageFile), the depth check, the rotation and the
// guarded, checked write. Prints what the tool prints, on standard output
// ("Unsupported color mode." for a bitmap it does not turn, the library's
// messages, `File "<path>" not found.` and `File "<path>" could not be
// written.`). Returns true when the output was written and its header read
// back as the turned image's; false when nothing usable was written (a
// failed read, an unsupported depth, an output name whose extension names
// no format, a failed write). Leaves the reader child to ReapReaders.
bool TurnImageFile(const char* input_path, const char* angle_text,
                   const char* output_path);

#endif  // SPINPIX_TURN_IMAGE_H_
