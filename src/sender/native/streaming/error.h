#pragma once
// Error values of the streaming layer: a code and a short English text. Codes
// are stable numbers because the native sender maps some of them to its
// callback kinds.
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

namespace pelo::streaming {

class Error {
 public:
  enum class Code : std::int32_t {
    kNone = 0,
    kAgain = 1,
    kParameterInvalid = 2,
    kParameterOutOfRange = 3,
    kParameterNullPointer = 4,
    kIndexOutOfBounds = 5,
    kItemAlreadyExists = 6,
    kItemNotFound = 7,
    kOperationInvalid = 8,
    kOperationInProgress = 9,
    kOperationCancelled = 10,
    kJsonParseError = 11,
    kJsonWriteError = 12,
    kNoItemFound = 13,
    kSocketOptionSettingFailure = 20,
    kSocketAcceptFailure = 21,
    kSocketBindFailure = 22,
    kSocketClosedFailure = 23,
    kSocketConnectFailure = 24,
    kSocketInvalidState = 25,
    kSocketListenFailure = 26,
    kSocketReadFailure = 27,
    kSocketSendFailure = 28,
    kInitializationFailure = 40,
    kInvalidIPV4Address = 41,
    kInvalidIPV6Address = 42,
    kParseError = 50,
    kCborParsing = 60,
    kCborEncoding = 61,
    kBufferOverrun = 62,
    kNotImplemented = 90,
    kUnknownMessageType = 100,
    kInvalidAnswer = 101,
    kNoStreamSelected = 102,
    kTypeError = 103,
    kSocketFailure = 104,
    kUnencryptedOffer = 105,
    kRemotingNotSupported = 106,
    kNegotiationFailure = 107,
    kAnswerTimeout = 108,
    kInvalidMessage = 109,
    kMessageTimeout = 110,
    kUnknownRequestId = 111,
    kTransient = 255,
  };

  Error() = default;
  Error(Code code) : code_(code) {}  // NOLINT: a code converts to an error
  Error(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  static Error None() { return Error(); }

  bool ok() const { return code_ == Code::kNone; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

  // "<code name> = <number>: <message>" for logs.
  std::string ToString() const;

  bool operator==(const Error& other) const = default;

 private:
  Code code_ = Code::kNone;
  std::string message_;
};

const char* CodeName(Error::Code code);
std::ostream& operator<<(std::ostream& out, const Error& error);

// A value or the error that prevented it.
template <typename T>
class ErrorOr {
 public:
  ErrorOr(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  ErrorOr(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  ErrorOr(Error::Code code) : state_(std::in_place_index<1>, Error(code)) {}  // NOLINT

  bool is_value() const { return state_.index() == 0; }
  bool is_error() const { return state_.index() == 1; }
  explicit operator bool() const { return is_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace pelo::streaming
