// SPDX-License-Identifier: MIT
// Global operator new and delete on top of malloc and free, for the image
// target. The image library asks for whatever a header declares, partly with
// a throwing new[] whose std::bad_alloc it catches. Under AddressSanitizer a
// refused allocation ends the process instead of throwing; with these, one
// beyond max_allocation_size_mb throws as it would in the tool. malloc and
// free stay AddressSanitizer's, so every access is still checked.

#include <cstdlib>
#include <new>

namespace {

void* Allocate(std::size_t size) { return std::malloc(size != 0 ? size : 1); }

void* AllocateOrThrow(std::size_t size) {
  if (void* block = Allocate(size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
