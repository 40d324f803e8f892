#pragma once
// The error of the Cast subsystems and their callers: one finished French
// sentence, shown as it is.
#include <exception>
#include <string>

namespace pelorin {

class CastError : public std::exception {
 public:
  explicit CastError(std::string message) : message(std::move(message)) {}
  const char* what() const noexcept override { return message.c_str(); }
  bool operator==(const CastError& other) const { return message == other.message; }

  std::string message;
};

}  // namespace pelorin
