/*
 * Turns error values into log text. The stream operator defines the format, taking the name from
 * CodeName, and ToString runs that operator into a string. An error with kSocketBindFailure and
 * the text "in use" gives "SocketBindFailure = 22: in use".
 */
#include "sender/native/streaming/error.h"

#include <sstream>

namespace pelo::streaming {

// The result points to a string literal: it stays valid for the whole run and must not be freed.
const char* CodeName(Error::Code code) {
  using C = Error::Code;
  // There is no default case on purpose of checking: compilers that warn about unhandled
  // enumerators can then point out a code added to the enum but not here.
  switch (code) {
    case C::kNone: return "None";
    case C::kAgain: return "Again";
    case C::kParameterInvalid: return "ParameterInvalid";
    case C::kParameterOutOfRange: return "ParameterOutOfRange";
    case C::kParameterNullPointer: return "ParameterNullPointer";
    case C::kIndexOutOfBounds: return "IndexOutOfBounds";
    case C::kItemAlreadyExists: return "ItemAlreadyExists";
    case C::kItemNotFound: return "ItemNotFound";
    case C::kOperationInvalid: return "OperationInvalid";
    case C::kOperationInProgress: return "OperationInProgress";
    case C::kOperationCancelled: return "OperationCancelled";
    case C::kJsonParseError: return "JsonParseError";
    case C::kJsonWriteError: return "JsonWriteError";
    case C::kNoItemFound: return "NoItemFound";
    case C::kSocketOptionSettingFailure: return "SocketOptionSettingFailure";
    case C::kSocketAcceptFailure: return "SocketAcceptFailure";
    case C::kSocketBindFailure: return "SocketBindFailure";
    case C::kSocketClosedFailure: return "SocketClosedFailure";
    case C::kSocketConnectFailure: return "SocketConnectFailure";
    case C::kSocketInvalidState: return "SocketInvalidState";
    case C::kSocketListenFailure: return "SocketListenFailure";
    case C::kSocketReadFailure: return "SocketReadFailure";
    case C::kSocketSendFailure: return "SocketSendFailure";
    case C::kInitializationFailure: return "InitializationFailure";
    case C::kInvalidIPV4Address: return "InvalidIPV4Address";
    case C::kInvalidIPV6Address: return "InvalidIPV6Address";
    case C::kParseError: return "ParseError";
    case C::kCborParsing: return "CborParsing";
    case C::kCborEncoding: return "CborEncoding";
    case C::kBufferOverrun: return "BufferOverrun";
    case C::kNotImplemented: return "NotImplemented";
    case C::kUnknownMessageType: return "UnknownMessageType";
    case C::kInvalidAnswer: return "InvalidAnswer";
    case C::kNoStreamSelected: return "NoStreamSelected";
    case C::kTypeError: return "TypeError";
    case C::kSocketFailure: return "SocketFailure";
    case C::kUnencryptedOffer: return "UnencryptedOffer";
    case C::kRemotingNotSupported: return "RemotingNotSupported";
    case C::kNegotiationFailure: return "NegotiationFailure";
    case C::kAnswerTimeout: return "AnswerTimeout";
    case C::kInvalidMessage: return "InvalidMessage";
    case C::kMessageTimeout: return "MessageTimeout";
    case C::kUnknownRequestId: return "UnknownRequestId";
    case C::kTransient: return "Transient";
  }
  // Reached by a number cast to Code that has no enumerator, such as 30, which the enum's fixed
  // underlying type can hold.
  return "Unknown";
}

std::string Error::ToString() const {
  std::ostringstream out;
  // Both ways of printing share one format through this call, so the operator must not call
  // ToString in turn, or the two would recurse without end.
  out << *this;
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const Error& error) {
  // A scoped enum does not convert to int by itself, hence the cast. The number still identifies
  // the code when the name is "Unknown".
  out << CodeName(error.code()) << " = " << static_cast<int>(error.code());
  // Without a message the colon is left out too: a bare kAgain prints "Again = 1".
  if (!error.message().empty()) out << ": " << error.message();
  return out;
}

}  // namespace pelo::streaming
