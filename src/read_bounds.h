// SPDX-License-Identifier: MIT
#ifndef SPINPIX_READ_BOUNDS_H_
#define SPINPIX_READ_BOUNDS_H_

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "header_facts.h"

// Processor time, in whole seconds, that reading an image file of `format`
// and `file_bytes` bytes may take: a base for any file plus an allowance
// per MiB, by format, keeping ten times the cost of the slowest legitimate
// reads measured. 3 s plus 2 s per MiB for most formats; FIF_UNKNOWN, and
// formats that could not be measured, get the bound of the slowest.
uint64_t ReadCpuSeconds(FREE_IMAGE_FORMAT format, uint64_t file_bytes);

// The largest ReadCpuSeconds of any format for a file of `file_bytes`: the
// bound before the format is known.
uint64_t LargestReadCpuSeconds(uint64_t file_bytes);

// The wall-clock time, in whole seconds, that a reader with a processor-time
// bound of `cpu_seconds` may take: twice that bound plus 10 s.
uint64_t ReaderWallSeconds(uint64_t cpu_seconds);

// What a reader adds to the size-based bound below for any file, so that a
// file cut short by a moderate amount still reads as far as it goes: 64 MiB.
constexpr uint64_t kDecodedBytesAllowance = uint64_t{64} << 20;

// Stands for a file whose coding could not be told (DecodedBytesBound).
constexpr uint32_t kUnknownCoding = UINT32_MAX;
// The coding reported for a TIFF whose first image has a strip or tile of
// no bytes: one the library reads as blank.
constexpr uint32_t kSparseTiff = UINT32_MAX - 1;

// The most bytes of pixels (pitch x height of the bitmap the library makes)
// that a file of `format` and `file_bytes` bytes can decode to, from the
// coding limits of the format: the largest ratio of its compression, times
// what the library may add (pixels widened to 8 bits, rows padded to 4
// bytes), with a margin of a quarter, plus kDecodedBytesAllowance.
// `coding` says what the file's own header says of its coding, where the
// format has several: for TIFF the Compression tag of the first image (or
// kSparseTiff), for BMP the info header's compression field (0 for a
// 12-byte header), for JPEG the start-of-frame marker (0xC0 to 0xCF);
// kUnknownCoding when it could not be read. UINT64_MAX ("unbounded") for a
// format or coding that can turn a small file into any size of image (the
// reasons are with the table in read_bounds.cpp), and for FIF_UNKNOWN.
uint64_t DecodedBytesBound(FREE_IMAGE_FORMAT format, uint32_t coding,
                           uint64_t file_bytes);

// DecodedBytesBound from what the tool read itself of the file's header
// (header_facts.h), for the formats read there: tighter than the ratio of
// the format, as the header says how the pixels are laid out. The
// derivations are with the functions in read_bounds.cpp:
// - BMP: by its compression, as DecodedBytesBound;
// - PNG: deflate's 1032 to 1 times what its bit depth widens to at most
//   (1 bit: 8; 2 bits: 4; 4 and 8 bits: 2; 16 bits: 4);
// - GIF: LZW's 2730 to 1 times the row padding of its first image's width;
// - PSD: by its compression (raw 32, PackBits 2048, any other the deflate
//   bound of 8256 to 1);
// - JPEG: from the frame's size, components and sampling factors, at a bit
//   at least per 8 x 8 block (at most 2,731 bytes of pixels per byte for
//   the densest layout), plus a progressive decode's coefficients;
// - TIFF: by its compression, over the bytes its strips or tiles take,
//   each byte once however many point at it.
// A header of those formats that was not read whole keeps the format's
// ratio, as DecodedBytesBound gives it without the reader's word of the
// coding (a BMP's: unbounded; a TIFF's Compression where it was read),
// but for a JPEG without a frame before its first scan, which libjpeg
// cannot decode either: the allowance alone. `facts.format` FIF_UNKNOWN:
// UINT64_MAX.
uint64_t DecodedBytesBoundOf(const HeaderFacts& facts, uint64_t file_bytes);

// The memory this process can have without swapping or waking the kernel's
// out-of-memory killer, in bytes: the smallest of the machine's MemAvailable
// (in <proc_dir>/meminfo) and the room left in every memory cgroup above the
// process, from its own up to the root of each hierarchy it can see. The
// process's cgroups come from <proc_dir>/self/cgroup and the hierarchies'
// mount points from <proc_dir>/self/mountinfo; each mount point is looked up
// below `mount_root` ("" for the real file system). At each level the room
// is the limit less the usage, with the page cache the kernel would drop
// first (inactive_file in memory.stat) counted as free: cgroup v2's
// memory.max ("max": no limit) less memory.current, cgroup v1's
// memory.limit_in_bytes less memory.usage_in_bytes (a limit of 2^62 or more,
// as v1 writes "no limit", limits nothing). A usage above the limit leaves 0. A
// file that is missing, unreadable or malformed limits nothing; SIZE_MAX when
// nothing limits.
size_t AvailableMemoryBytes(const std::string& proc_dir,
                            const std::string& mount_root);

// AvailableMemoryBytes of this process on the real file system ("/proc",
// ""): the memory budget of the reader child and of the canvas. Which
// cgroups apply is looked up at the first call (a process that moves to
// another cgroup later is not followed); MemAvailable and each cgroup's
// limit and usage are read at every call.
size_t AvailableMemoryBytes();

// The calling process's address space (VmSize), in bytes; 0 when it cannot
// be read.
uint64_t CurrentAddressSpaceBytes();

// True when a block of `bytes` fits in AvailableMemoryBytes(), which is
// read only for a block of more than 1 MiB: one of up to 1 MiB always fits.
bool FitsInAvailableMemory(size_t bytes);

#endif  // SPINPIX_READ_BOUNDS_H_
