// SPDX-License-Identifier: MIT
#ifndef SPINPIX_READ_BOUNDS_H_
#define SPINPIX_READ_BOUNDS_H_

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

// Processor time, in whole seconds, that reading an image file of `format`
// and `file_bytes` bytes may take: a base for any file plus an allowance
// per MiB, by format, keeping ten times the cost of the slowest legitimate
// reads measured. 3 s plus 2 s per MiB for most formats; FIF_UNKNOWN, and
// formats that could not be measured, get the bound of the slowest.
uint64_t ReadCpuSeconds(FREE_IMAGE_FORMAT format, uint64_t file_bytes);

// The largest ReadCpuSeconds of any format for a file of `file_bytes`: the
// bound before the format is known.
uint64_t LargestReadCpuSeconds(uint64_t file_bytes);

// The kernel's estimate of the memory that can be had without swapping
// (MemAvailable in /proc/meminfo), in bytes; SIZE_MAX when it cannot be
// read, so that an unknown amount limits nothing.
size_t AvailableMemoryBytes();

// The calling process's address space (VmSize), in bytes; 0 when it cannot
// be read.
uint64_t CurrentAddressSpaceBytes();

// True when a block of `bytes` fits in AvailableMemoryBytes().
bool FitsInAvailableMemory(size_t bytes);

#endif  // SPINPIX_READ_BOUNDS_H_
