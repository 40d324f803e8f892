#pragma once
// BT.709 limited range: Y' = 16 + 219/255 (Kr R + Kg G + Kb B) with 15-bit
// fractions (they fit the 16-bit lanes of SSE2), Cb and Cr = 128 + 224/255 of
// the scaled colour differences with 16-bit fractions.
namespace pelorin::platform::nv12 {

constexpr int kYR = 5983, kYG = 20127, kYB = 2032;
constexpr int kUR = -6596, kUG = -22189, kUB = 28784;
constexpr int kVR = 28784, kVG = -26145, kVB = -2639;

}  // namespace pelorin::platform::nv12
