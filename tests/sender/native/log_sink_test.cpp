/*
 * Checks which log lines reach stderr and in what form. The fixture replaces the sink's clock with
 * a settable one, so the one-second window for repeats is tested without waiting, and takes it out
 * again afterwards. A failed check is tried in a process of its own, since it ends the process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "sender/native/log_sink.h"
#include "sender/native/streaming/logging.h"

namespace pelo {
namespace {

std::atomic<std::int64_t> fake_ns{0};
std::int64_t FakeNs() { return fake_ns.load(); }

class LogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ns = 5'000'000'000;
    SetLogClockForTesting(&FakeNs);
  }
  void TearDown() override { SetLogClockForTesting(nullptr); }
};

TEST_F(LogSinkTest, RepeatsWithinOneSecondOfThePrintAreDropped) {
  struct Step {
    std::int64_t at_ms;  // since the test's start
    const char* text;
    bool printed;
  };
  // Only printed lines move the window; another text resets the comparison.
  const Step steps[] = {
      {0, "late frame", true},   {100, "late frame", false}, {500, "late frame", false},
      {999, "late frame", false}, {1000, "late frame", true}, {1500, "late frame", false},
      {1600, "other", true},     {1650, "late frame", true}, {1700, "other", true},
      {1750, "other", false},    {2750, "other", true},
  };
  // The line at 0 ms opens a window that the drops at 100, 500 and 999 ms leave alone, so 1000 ms
  // prints: exactly one second is enough. At 1650 ms the text prints only 650 ms after its last
  // print, since "other" came between.
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.at_ms) + " " + step.text);
    fake_ns = 5'000'000'000 + step.at_ms * 1'000'000;
    ::testing::internal::CaptureStderr();
    PELO_LOG_WARN << step.text;
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, step.printed ? std::string("[Pelorin] ") + step.text + "\n" : "");
  }
}

TEST_F(LogSinkTest, OnlyWarningsAndWorseAreOn) {
  using streaming::LogLevel;
  // The level alone decides in these cases, whatever the file name, even an empty one.
  EXPECT_FALSE(streaming::IsLoggingOn(LogLevel::kVerbose, "any.cpp"));
  EXPECT_FALSE(streaming::IsLoggingOn(LogLevel::kInfo, "sender_impl.cpp"));
  EXPECT_TRUE(streaming::IsLoggingOn(LogLevel::kWarning, ""));
  EXPECT_TRUE(streaming::IsLoggingOn(LogLevel::kError, "x"));
  EXPECT_TRUE(streaming::IsLoggingOn(LogLevel::kFatal, "x"));
  ::testing::internal::CaptureStderr();
  int evaluated = 0;
  PELO_LOG_INFO << "never " << ++evaluated;
  PELO_LOG_ERROR << "socket " << 27;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Pelorin] socket 27\n");
  EXPECT_EQ(evaluated, 0);  // a message that is off is not even formatted
}

TEST(LogSinkDeathTest, FailedCheckPrintsAndEndsTheProcess) {
  // The threadsafe style runs the test again in a fresh process for the dying statement, instead
  // of only forking one that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int frame_id = 4;
  EXPECT_DEATH({ PELO_CHECK(frame_id < 3) << "frame_id=" << frame_id; },
               "\\[Pelorin\\] Check failed: frame_id < 3: frame_id=4");
}

}  // namespace
}  // namespace pelo
