#include <gtest/gtest.h>

#include <string>

#include "platform/capture/capture_service.h"

namespace pelorin::platform {
namespace {

TEST(SanitizedText, OtherProgramsTextsBecomeValidBoundedAndControlFree) {
  struct Case {
    std::string input;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"Éditeur — notes.txt", 256, "Éditeur — notes.txt"},
      {"a\tb\nc\x1b[31md\x7f", 256, "abc[31md"},
      {"C1\xC2\x85here", 256, "C1here"},                      // U+0085 NEXT LINE
      {"bad\xFF\xC3(", 256, "bad\xEF\xBF\xBD\xEF\xBF\xBD("},  // invalid bytes replaced
      {"\xED\xA0\x80x", 256, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // a surrogate is not UTF-8
      {"ééé", 5, "éé"},                                        // cut at a character boundary
      {std::string(1000, 'a'), 256, std::string(256, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizedText(c.input, c.limit), c.expected) << c.input;
}

}  // namespace
}  // namespace pelorin::platform
