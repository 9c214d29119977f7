#ifndef SPINPIX_TESTS_REFERENCE_ROTATION_H_
#define SPINPIX_TESTS_REFERENCE_ROTATION_H_

#include <FreeImage.h>

// The rotation fill written as plainly as its definition, as the oracle for
// the tool's fill: same contract as FillRotatedPixels, with every step done
// in the defined order and no shortcut.
void ReferenceFill(FIBITMAP* source, FIBITMAP* destination, double degrees);

#endif  // SPINPIX_TESTS_REFERENCE_ROTATION_H_
