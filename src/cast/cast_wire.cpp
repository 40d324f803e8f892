/*
 * Turns Cast control messages into protocol-buffer records and back. Outbound, framed prefixes
 * what encode builds from varint, integer and bytes. Inbound, Decoder::append gathers stream
 * chunks, cuts them at the length prefixes and passes each whole record to decode, which has
 * fields split it into a generic list and then picks values out by number. Failed checks in both
 * directions throw CastError through fail. The Decoder's buffer is the only state kept between
 * calls, so chunks must arrive in stream order.
 */
#include "cast/cast_wire.h"

#include <algorithm>

#include "base/utf8.h"
#include "base/localized.h"

namespace pelorin {
namespace {

enum WireType : std::uint64_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

[[noreturn]] void fail(std::string message) { throw CastError(std::move(message)); }

// One read position over a record; every read checks what remains.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> input) : input_(input) {}

  bool atEnd() const { return position_ == input_.size(); }

  std::uint64_t readVarint() {
    std::uint64_t value = 0;
    for (int index = 0; index < 10; ++index) {
      if (atEnd()) fail(L("Protobuf tronqué"));
      const std::uint8_t byte = input_[position_++];
      // Nine bytes have filled bits 0 to 62, so a tenth above 1 would overflow 64 bits or ask for
      // an eleventh byte.
      if (index == 9) {
        // The tenth byte carries only bit 63.
        if (byte > 0x01) fail("Entier protobuf trop grand");
        return value | (std::uint64_t(byte) << 63);
      }
      value |= std::uint64_t(byte & 0x7F) << (7 * index);
      if (!(byte & 0x80)) return value;
    }
    return value;  // not reached
  }

  Bytes readBytes(std::uint64_t count) {
    // Compares with what is left instead of adding count to position_, since a count near 2^64
    // from the record would wrap the sum and pass.
    if (count > input_.size() - position_) fail(L("Protobuf tronqué"));
    Bytes result(input_.begin() + position_, input_.begin() + position_ + count);
    position_ += count;
    return result;
  }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t position_ = 0;
};

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// single() without the copy: the one field with that number, or null.
const CastWire::Field* find(const std::vector<CastWire::Field>& fields, std::uint64_t number) {
  const CastWire::Field* found = nullptr;
  // Scans to the end even after a hit, because a second field with the same number must fail
  // rather than win or lose by its order.
  for (const auto& field : fields) {
    if (field.number != number) continue;
    if (found) fail(L("Champ Cast dupliqué"));
    found = &field;
  }
  return found;
}

// Field 2, 3 or 4 of a record as checked text.
std::string routingText(const std::vector<CastWire::Field>& fields, std::uint64_t number) {
  const auto* field = find(fields, number);
  if (!field || !field->bytes || !base::isValidUtf8(*field->bytes)) fail(L("Texte Cast invalide"));
  return std::string(field->bytes->begin(), field->bytes->end());
}

}  // namespace

Bytes CastWire::varint(std::uint64_t value) {
  Bytes out;
  // The cast keeps the low seven bits plus the continuation flag: 300 gives AC, then 300 >> 7 = 2
  // ends the loop and gives 02. Zero skips the loop and still yields one byte.
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

Bytes CastWire::integer(std::uint64_t number, std::uint64_t value) {
  // The key is the field number times eight plus the wire type, so field 5 with value 1 becomes 28
  // 01.
  Bytes out = varint(number * 8 + kVarint);
  append(out, varint(value));
  return out;
}

Bytes CastWire::bytes(std::uint64_t number, std::span<const std::uint8_t> data) {
  Bytes out = varint(number * 8 + kLengthDelimited);
  append(out, varint(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes CastWire::bytes(std::uint64_t number, std::string_view data) {
  return bytes(number, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Bytes CastWire::encode(const Message& message) {
  // Equal flags mean both bodies or neither; exactly one must be set. An empty string counts as
  // set and is written with length 0.
  if (message.text.has_value() == message.binary.has_value()) fail("Corps Cast invalide");
  if (message.source.empty() || message.destination.empty() || message.nameSpace.empty()) {
    fail("Routage Cast absent");
  }
  // The version and the payload type are written out even when they are 0, because decode refuses
  // a record that lacks either.
  Bytes record = integer(1, 0);
  append(record, bytes(2, message.source));
  append(record, bytes(3, message.destination));
  append(record, bytes(4, message.nameSpace));
  append(record, integer(5, message.binary ? 1 : 0));
  append(record, message.binary ? bytes(7, *message.binary) : bytes(6, *message.text));
  if (record.size() > kMaxRecord) fail("Message Cast trop grand");
  return record;
}

Bytes CastWire::framed(const Message& message) {
  const Bytes record = encode(message);
  const auto length = static_cast<std::uint32_t>(record.size());
  Bytes frame(4 + record.size());
  // Big-endian: a record of 65536 bytes is prefixed 00 01 00 00. encode has already capped the
  // size, so the 32-bit length cannot lose bits.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  std::copy(record.begin(), record.end(), frame.begin() + 4);
  return frame;
}

std::vector<CastWire::Field> CastWire::fields(std::span<const std::uint8_t> record) {
  if (record.size() > kMaxRecord) fail("Message Cast trop grand");
  std::vector<Field> result;
  Reader reader(record);
  while (!reader.atEnd()) {
    const std::uint64_t key = reader.readVarint();
    // Keys below 8 carry field number 0, which protobuf forbids; the upper bound limits numbers to
    // 0xFFFFFFFF >> 3 = 536870911.
    if (key < 8 || key > 0xFFFFFFFFull) fail("Champ protobuf invalide");
    Field field;
    field.number = key >> 3;
    switch (key & 7) {
      case kVarint:
        field.integer = reader.readVarint();
        break;
      case kFixed64:
        field.bytes = reader.readBytes(8);
        break;
      case kLengthDelimited:
        field.bytes = reader.readBytes(reader.readVarint());
        break;
      case kFixed32:
        field.bytes = reader.readBytes(4);
        break;
      default:
        fail(L("Type protobuf non pris en charge"));
    }
    result.push_back(std::move(field));
    if (result.size() > kMaxFields) fail(L("Trop de champs protobuf"));
  }
  return result;
}

std::optional<CastWire::Field> CastWire::single(const std::vector<Field>& fields, std::uint64_t number) {
  const Field* found = find(fields, number);
  return found ? std::optional<Field>(*found) : std::nullopt;
}

CastWire::Message CastWire::decode(std::span<const std::uint8_t> record) {
  const std::vector<Field> list = fields(record);

  const auto* version = find(list, 1);
  if (!version || !version->integer || *version->integer != 0) {
    fail(L("Version Cast non prise en charge"));
  }
  const auto* continuation = find(list, 8);
  // An absent field 8 or a 0 passes; 1 is refused, as nothing here joins a message spread over
  // several records.
  if (continuation && continuation->integer == 1u) fail(L("Fragment Cast non pris en charge"));
  const auto* payloadType = find(list, 5);
  if (!payloadType || !payloadType->integer || *payloadType->integer >= 2) {
    fail("Encodage Cast invalide");
  }

  Message message;
  message.source = routingText(list, 2);
  message.destination = routingText(list, 3);
  message.nameSpace = routingText(list, 4);
  if (message.source.empty() || message.destination.empty() || message.nameSpace.empty()) {
    fail("Routage Cast absent");
  }

  if (*payloadType->integer == 1) {
    if (find(list, 6)) fail("Corps Cast ambigu");
    const auto* body = find(list, 7);
    if (!body || !body->bytes) fail("Corps Cast absent");
    message.binary = *body->bytes;
  } else {
    if (find(list, 7)) fail("Corps Cast ambigu");
    const auto* body = find(list, 6);
    if (!body || !body->bytes || !base::isValidUtf8(*body->bytes)) fail(L("Texte Cast invalide"));
    message.text = std::string(body->bytes->begin(), body->bytes->end());
  }
  return message;
}

std::vector<CastWire::Message> CastWire::Decoder::append(std::span<const std::uint8_t> chunk) {
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  std::vector<Message> messages;
  std::size_t consumed = 0;
  while (buffer_.size() - consumed >= 4) {
    const std::uint8_t* head = buffer_.data() + consumed;
    const std::uint32_t length = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                                 (std::uint32_t(head[2]) << 8) | std::uint32_t(head[3]);
    // Checked before waiting for the body, so an oversized prefix fails at once instead of letting
    // the buffer fill towards it.
    if (length == 0 || length > kMaxRecord) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + consumed);
      fail("Taille Cast invalide");
    }
    // An incomplete frame stays buffered, prefix included, and is read again from its prefix on
    // the next call.
    if (buffer_.size() - consumed < std::size_t(length) + 4) break;
    try {
      messages.push_back(decode(std::span(head + 4, length)));
    } catch (...) {
      // The buffer keeps the failing frame and what follows it.
      buffer_.erase(buffer_.begin(), buffer_.begin() + consumed);
      // consumed still points at the bad frame, so the next append meets it first and fails again.
      throw;
    }
    consumed += std::size_t(length) + 4;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + consumed);
  return messages;
}

}  // namespace pelorin
