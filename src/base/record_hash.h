#pragma once
// Hashing of value records field by field: each optional field feeds a
// presence flag, then its value, so absent and present-but-zero differ.
#include <cstddef>
#include <functional>
#include <optional>

namespace pelorin::record_hash {

inline void feed(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

template <typename T>
void feedValue(std::size_t& seed, const T& value) {
  feed(seed, std::hash<T>{}(value));
}

template <typename T>
void feedOptional(std::size_t& seed, const std::optional<T>& value) {
  feed(seed, value ? 1 : 0);
  if (value) feedValue(seed, *value);
}

}  // namespace pelorin::record_hash
