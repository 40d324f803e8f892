#pragma once
// The port through which the session messenger exchanges Cast control
// messages with the receiver application. The embedder implements the port;
// the messenger registers itself as its client.
#include <string>

#include "sender/native/streaming/error.h"

namespace pelo::streaming::cast {

class MessagePort {
 public:
  class Client {
   public:
    virtual void OnMessage(const std::string& source_id, const std::string& message_namespace,
                           const std::string& message) = 0;
    virtual void OnError(const Error& error) = 0;

   protected:
    virtual ~Client() = default;
  };

  virtual ~MessagePort() = default;
  virtual void SetClient(Client* client) = 0;
  virtual void ResetClient() = 0;
  virtual void PostMessage(const std::string& destination_id, const std::string& message_namespace,
                           const std::string& message) = 0;
};

}  // namespace pelo::streaming::cast
