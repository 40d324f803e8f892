#pragma once
// Cuts one fuzzer input into the values a target needs. Reads past the end
// give zeros and empty pieces, so every input is usable.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"

namespace pelorin::fuzzing {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data, size) {}

  bool empty() const { return data_.empty(); }
  std::size_t size() const { return data_.size(); }

  std::uint8_t byte() {
    if (data_.empty()) return 0;
    std::uint8_t value = data_[0];
    data_ = data_.subspan(1);
    return value;
  }
  // Big-endian, `count` bytes (at most 8).
  std::uint64_t number(int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | byte();
    return value;
  }
  // A piece whose length is the next two bytes (big-endian).
  std::span<const std::uint8_t> piece() { return take(number(2)); }
  std::span<const std::uint8_t> take(std::size_t count) {
    count = std::min(count, data_.size());
    auto piece = data_.first(count);
    data_ = data_.subspan(count);
    return piece;
  }
  std::span<const std::uint8_t> rest() { return take(data_.size()); }

 private:
  std::span<const std::uint8_t> data_;
};

inline Bytes bytesOf(std::span<const std::uint8_t> piece) { return Bytes(piece.begin(), piece.end()); }
inline std::string textOf(std::span<const std::uint8_t> piece) { return std::string(piece.begin(), piece.end()); }

}  // namespace pelorin::fuzzing
