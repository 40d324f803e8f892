/*
 * Fills test pictures with bytes computed from a seed and a position, and compares regions of a
 * drawn picture with them. A test paints an image, lets the code under test copy it, then either
 * compares the copy with the image or works out the expected bytes again from the same seed. Plane
 * 0 holds luma; plane 1 holds interleaved Cb and Cr at half the rows.
 */
#pragma once
// Tile images with position-dependent content, so a misplaced, missing or
// stale pixel shows, and checks of picture regions.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/video/picture.h"

namespace pelorin::testing {

// Hashes seed and position with wrapping 32-bit arithmetic and keeps the low byte. The same
// arguments give the same byte, so a check can recompute what paint wrote; two positions may still
// share a value, so one matching byte proves little.
inline std::uint8_t mix(std::uint32_t seed, std::uint32_t x, std::uint32_t y, std::uint32_t plane) {
  std::uint32_t h = seed * 0x9E3779B1u ^ (x + 0x7F4A7C15u) * 0x85EBCA6Bu ^ (y + plane * 0x1000193u) * 0xC2B2AE35u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return static_cast<std::uint8_t>(h);
}

// Every byte of both planes, padding included, from the seed.
inline void paint(video::Picture& picture, std::uint32_t seed) {
  for (int plane = 0; plane < 2; ++plane) {
    for (int row = 0; row < picture.planeRows(plane); ++row) {
      for (std::ptrdiff_t col = 0; col < picture.stride(plane); ++col) {
        picture.plane(plane)[row * picture.stride(plane) + col] =
            mix(seed, static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(plane));
      }
    }
  }
}

inline std::shared_ptr<video::Picture> patterned(int width, int height, std::uint32_t seed) {
  std::shared_ptr<video::Picture> picture = video::Picture::make(width, height);
  paint(*picture, seed);
  return picture;
}

inline std::shared_ptr<video::Picture> uniform(int width, int height, std::uint8_t y, std::uint8_t cb,
                                               std::uint8_t cr) {
  std::shared_ptr<video::Picture> picture = video::Picture::make(width, height);
  for (int row = 0; row < picture->planeRows(0); ++row) {
    for (int col = 0; col < picture->planeWidthBytes(0); ++col) picture->plane(0)[row * picture->stride(0) + col] = y;
  }
  for (int row = 0; row < picture->planeRows(1); ++row) {
    // Every step writes one Cb, Cr pair, so the plane's byte width has to be even. Padding bytes
    // are not written here, unlike in paint.
    for (int col = 0; col < picture->planeWidthBytes(1); col += 2) {
      picture->plane(1)[row * picture->stride(1) + col] = cb;
      picture->plane(1)[row * picture->stride(1) + col + 1] = cr;
    }
  }
  return picture;
}

// The first difference between output region (x, y, w, h) and the image's
// pixels from (0, 0), or "" when they agree on both planes. x, y, w, h even.
inline std::string differs(const video::Picture& output, int x, int y, int w, int h, const video::Picture& image) {
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      if (output.plane(0)[(y + row) * output.stride(0) + x + col] != image.plane(0)[row * image.stride(0) + col]) {
        return "luma at " + std::to_string(x + col) + "," + std::to_string(y + row);
      }
    }
  }
  // Chroma has half the rows but as many bytes across as luma, hence y / 2 with x unchanged: a
  // region at (960, 540) starts at byte 960 of chroma row 270.
  for (int row = 0; row < h / 2; ++row) {
    for (int col = 0; col < w; ++col) {
      if (output.plane(1)[(y / 2 + row) * output.stride(1) + x + col] != image.plane(1)[row * image.stride(1) + col]) {
        return "chroma at " + std::to_string(x + col) + "," + std::to_string(y / 2 + row);
      }
    }
  }
  return "";
}

// Black is luma 16 with both chroma values at 128. An empty region counts as black.
inline bool isBlack(const video::Picture& output, int x, int y, int w, int h) {
  for (int row = y; row < y + h; ++row) {
    for (int col = x; col < x + w; ++col) {
      if (output.plane(0)[row * output.stride(0) + col] != 16) return false;
    }
  }
  for (int row = y / 2; row < (y + h) / 2; ++row) {
    for (int col = x; col < x + w; ++col) {
      if (output.plane(1)[row * output.stride(1) + col] != 128) return false;
    }
  }
  return true;
}

}  // namespace pelorin::testing
