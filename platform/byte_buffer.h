// byteBuffer: a byte vector whose growth leaves the new bytes uninitialised.
//
// The datagram pools hand out buffers of a given length that their users then fill in full
// (a payload read from a link, a plaintext opened into place); filling 64 KiB with zeros first
// would be a copy's worth of work for nothing. Everything else about it is std::vector, except
// that with an allocator of its own a range insert or assign copies element by element: fill one
// with resize and memcpy.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace wayfold::platform {

// std::allocator, except that value-initialisation (as in resize) default-initialises, so bytes
// are left as they are.
template <class T>
struct noFillAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = noFillAllocator<U>;
  };
  noFillAllocator() noexcept = default;
  template <class U>
  noFillAllocator(const noFillAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};

using byteBuffer = std::vector<uint8_t, noFillAllocator<uint8_t>>;

}  // namespace wayfold::platform
