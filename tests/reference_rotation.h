// SPDX-License-Identifier: MIT
#ifndef SPINPIX_TESTS_REFERENCE_ROTATION_H_
#define SPINPIX_TESTS_REFERENCE_ROTATION_H_

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

// cos(theta) and sin(theta) rounded to the nearest double, worked out apart
// from the tool's: at 256 bits, then rounded once to double (mpfr_get_d
// rounds into the subnormal range directly). Not a number in both for a
// theta that is not finite.
void ReferenceCosineSine(double theta, double& c, double& s);

// The canvas for a source_width x source_height frame turned by `degrees`,
// written as plainly as its definition, as the oracle for the tool's extent:
// the quarter frame's corners (0, 0), (hw, 0), (0, hh), (hw, hh) turned, the
// spans of their x and y values, and each side truncate(2 * span + 0.5).
// 0 x 0 for an angle outside the range of the cosine and sine (not finite, or
// 2^63 radians or more).
void ReferenceExtent(unsigned source_width, unsigned source_height,
                     double degrees, uint64_t& width, uint64_t& height);

// Where destination pixel (k, r) of a dest_width x dest_height destination
// samples a source_width x source_height source turned by `degrees`, by the
// definition: true with the source column and stored row in `x` and `y`, or
// false when the position falls outside the source (0xFF bytes) or the angle
// is not finite.
bool ReferenceSourcePixel(unsigned source_width, unsigned source_height,
                          unsigned dest_width, unsigned dest_height,
                          double degrees, unsigned k, unsigned r, size_t& x,
                          size_t& y);

// The rotation fill written as plainly as its definition, as the oracle for
// the tool's fill: same contract as FillRotatedPixels, each pixel mapped as
// ReferenceSourcePixel maps it (the cosine and sine worked out once), with no
// shortcut.
void ReferenceFill(FIBITMAP* source, FIBITMAP* destination, double degrees);

// The whole rotation from the pieces above, as the oracle for the tool's
// output: a new bitmap of ReferenceExtent's size and the source's depth,
// filled by ReferenceFill; at 8 bits its palette holds the source palette's
// blue, green and red when the source is colour-mapped, otherwise the grey
// ramp, descending for a min-is-white source. Null when a side is 0 or the
// library cannot allocate it. The caller releases it with FreeImage_Unload.
FIBITMAP* ReferenceRotate(FIBITMAP* source, double degrees);

#endif  // SPINPIX_TESTS_REFERENCE_ROTATION_H_
