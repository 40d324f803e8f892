#pragma once
// XCB hands out replies, errors and events allocated with malloc: owned here
// so every early return frees them.
#include <cstdlib>
#include <memory>

namespace pelorin::platform {

struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};

template <typename T>
using XcbReply = std::unique_ptr<T, XcbFree>;

template <typename T>
XcbReply<T> own(T* reply) {
  return XcbReply<T>(reply);
}

}  // namespace pelorin::platform
