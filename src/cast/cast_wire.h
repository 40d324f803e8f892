#pragma once
// Cast v2 control messages: the CastMessage protocol-buffer record, its
// 4-byte big-endian length frame, and a strict generic field reader.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "cast/cast_error.h"

namespace pelorin {


struct CastWire {
  // The largest record; a frame is this plus the 4 length bytes.
  static constexpr std::size_t kMaxRecord = 65536;
  static constexpr std::size_t kMaxFields = 4096;

  struct Message {
    std::string source;
    std::string destination;
    std::string nameSpace;  // "namespace" is a C++ keyword
    std::optional<std::string> text;
    std::optional<Bytes> binary;

    bool operator==(const Message&) const = default;
  };

  struct Field {
    std::uint64_t number = 0;
    std::optional<std::uint64_t> integer;  // wire type 0
    std::optional<Bytes> bytes;            // wire types 1, 2 and 5

    bool operator==(const Field&) const = default;
  };

  // Reassembles the inbound stream into messages. One per control channel.
  class Decoder {
   public:
    // Adds the chunk and returns the complete messages in stream order.
    // On a failing frame only the error comes back; the buffer then starts
    // with that frame.
    std::vector<Message> append(std::span<const std::uint8_t> chunk);
    std::vector<Message> append(const Bytes& chunk) { return append(std::span(chunk)); }
    const Bytes& buffer() const { return buffer_; }

   private:
    Bytes buffer_;
  };

  static Bytes varint(std::uint64_t value);
  static Bytes integer(std::uint64_t number, std::uint64_t value);
  static Bytes bytes(std::uint64_t number, std::span<const std::uint8_t> data);
  static Bytes bytes(std::uint64_t number, std::string_view data);

  // Throw CastError.
  static Bytes encode(const Message& message);
  static Bytes framed(const Message& message);
  static std::vector<Field> fields(std::span<const std::uint8_t> record);
  static std::optional<Field> single(const std::vector<Field>& fields, std::uint64_t number);
  static Message decode(std::span<const std::uint8_t> record);
};

}  // namespace pelorin
