/*
 * Checks how text is made fit for the log and where a logged message ends up. A table drives
 * sanitizedForLog through control characters, malformed UTF-8 and byte bounds, comparing whole
 * strings. The second test sends messages from two threads through log and expects the same lines
 * in a LogCapture and on standard error.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace pelorin::base {
namespace {

TEST(Log, SanitizedForLog) {
  struct Case {
    const char* name;
    // A std::string and not a char pointer, since one case holds a NUL byte and passes its length
    // of 17 to keep what follows it.
    std::string input;
    // Counts bytes of the result: "ab€" takes 5, so a bound of 4 leaves "ab".
    std::size_t maxBytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain French kept", "Salon d’Émile « TV »", 200, "Salon d’Émile « TV »"},
      {"C0 controls and DEL dropped", std::string("a\tb\nc\rd\0e\x1b[31mf\x7fg", 17), 200, "abcde[31mfg"},
      {"C1 controls dropped", "x\u0085y\u009bz\u00a0", 200, "xyz\u00a0"},
      {"cut on a byte boundary", "abcdef", 4, "abcd"},
      {"never inside a sequence", "ab€", 4, "ab"},                   // € is 3 bytes
      {"four-byte sequence kept whole", "a😀b", 5, "a😀"},
      {"four-byte sequence not split", "a😀", 4, "a"},
      {"stray continuation byte replaced", "a\x80z", 200, "a\uFFFDz"},
      {"truncated sequence replaced", "a\xe2\x82", 200, "a\uFFFD\uFFFD"},
      {"overlong form replaced", "\xc0\xafx", 200, "\uFFFD\uFFFDx"},
      {"surrogate replaced", "\xed\xa0\x80", 200, "\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF replaced", "\xf4\x90\x80\x80", 200, "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"replacement counts towards the bound", "ab\xff", 4, "ab"},
      {"zero bound", "abc", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitizedForLog(c.input, c.maxBytes), c.expected) << c.name;
  }
  // Without a second argument the bound is 200 bytes.
  EXPECT_EQ(sanitizedForLog(std::string(500, 'a')).size(), 200u);
}

TEST(Log, OneLinePerMessageToTheSinkAndStandardError) {
  ::setenv("PELORIN_LOG_STDERR", "1", 1);
  ::testing::internal::CaptureStderr();
  {
    testing::LogCapture logs;
    // Each kind of line break, \n, \r\n and \r, becomes a single space.
    log("Orvanta: première ligne\nseconde\r\ntroisième\rfin");
    std::thread other([] { log("Orvanta: depuis un autre fil"); });
    // Joined before the comparison, which fixes the order of the two messages.
    other.join();
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"Orvanta: première ligne seconde troisième fin",
                                                      "Orvanta: depuis un autre fil"}));
  }
  std::string mirrored = ::testing::internal::GetCapturedStderr();
  ::unsetenv("PELORIN_LOG_STDERR");
  EXPECT_EQ(mirrored, "Orvanta: première ligne seconde troisième fin\nOrvanta: depuis un autre fil\n");
}

}  // namespace
}  // namespace pelorin::base
