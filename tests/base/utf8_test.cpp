#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace pelorin::base {
namespace {

TEST(Utf8Test, StrictValidation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"Écran TV · 1920 × 1080 ’ « » 😀", true},
      {"\xC3\x28", false},              // bad continuation
      {"\xC0\xAF", false},              // overlong "/"
      {"\xE0\x80\xAF", false},          // overlong, three bytes
      {"\xED\xA0\x80", false},          // surrogate half
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
      {"\xE2\x82", false},              // cut short
      {"\xFF", false},
      {std::string("a\0b", 3), true},   // NUL is a character
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace pelorin::base
