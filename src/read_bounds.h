#ifndef SPINPIX_READ_BOUNDS_H_
#define SPINPIX_READ_BOUNDS_H_

#include <cstddef>
#include <cstdint>

// Processor time, in whole seconds, that reading an image file of
// `file_bytes` bytes may take: 10 s for any file plus 8 s for every MiB,
// ten times the cost of the slowest legitimate reads measured per file and
// per byte, over every readable format.
uint64_t ReadCpuSeconds(uint64_t file_bytes);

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
