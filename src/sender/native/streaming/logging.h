#pragma once
// Logging and checks of the streaming layer. The embedding program defines
// the three hooks below (the native sender routes them to standard error).
// PELO_CHECK is for programming errors only: nothing a peer or a caller
// sends may reach one.
#include <sstream>
#include <string_view>

namespace pelo::streaming {

enum class LogLevel : int { kVerbose = 0, kInfo = 1, kWarning = 2, kError = 3, kFatal = 4 };

bool IsLoggingOn(LogLevel level, std::string_view file);
void LogWithLevel(LogLevel level, const char* file, int line, std::stringstream message);
// Ends the process at once; called after a fatal message was logged.
[[noreturn]] void Break();

namespace internal {

class LogMessage {
 public:
  LogMessage(LogLevel level, const char* file, int line) : level_(level), file_(file), line_(line) {}
  ~LogMessage() {
    LogWithLevel(level_, file_, line_, std::move(stream_));
    if (level_ == LogLevel::kFatal) Break();
  }
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  std::ostream& stream() { return stream_; }

 private:
  const LogLevel level_;
  const char* const file_;
  const int line_;
  std::stringstream stream_;
};

// Turns a stream expression into void so it fits a conditional.
struct Voidify {
  void operator&(std::ostream&) {}
};

}  // namespace internal
}  // namespace pelo::streaming

#define PELO_LOG_IF(level, condition)                                                          \
  !((condition) && ::pelo::streaming::IsLoggingOn(::pelo::streaming::LogLevel::level, __FILE__)) \
      ? (void)0                                                                                \
      : ::pelo::streaming::internal::Voidify() &                                               \
            ::pelo::streaming::internal::LogMessage(::pelo::streaming::LogLevel::level,        \
                                                    __FILE__, __LINE__)                        \
                .stream()

#define PELO_LOG_INFO PELO_LOG_IF(kInfo, true)
#define PELO_LOG_WARN PELO_LOG_IF(kWarning, true)
#define PELO_LOG_ERROR PELO_LOG_IF(kError, true)
#define PELO_LOG_FATAL PELO_LOG_IF(kFatal, true)
#define PELO_CHECK(condition) PELO_LOG_IF(kFatal, !(condition)) << "Check failed: " #condition ": "
#define PELO_CHECK_EQ(a, b) PELO_CHECK((a) == (b))
#define PELO_CHECK_NE(a, b) PELO_CHECK((a) != (b))
#define PELO_CHECK_LT(a, b) PELO_CHECK((a) < (b))
#define PELO_CHECK_LE(a, b) PELO_CHECK((a) <= (b))
#define PELO_CHECK_GT(a, b) PELO_CHECK((a) > (b))
#define PELO_CHECK_GE(a, b) PELO_CHECK((a) >= (b))
#define PELO_NOTREACHED() PELO_LOG_FATAL << "Not reached: "
