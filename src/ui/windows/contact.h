#pragma once
// A message to the maker: its kinds, the record that is sent, the technical
// details that may go with it, the request that posts it, and the mail
// fallback that prepares the same message for the user's mail program.
#include <json/value.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/app_info.h"
#include "base/task.h"
#include "platform/http/http_client.h"

namespace pelorin {

class CastModel;

class Contact {
 public:
  enum class Kind { idea, problem, other };
  static const std::vector<Kind>& allKinds();
  static std::string rawValue(Kind kind);
  static std::optional<Kind> kindFromRawValue(const std::string& raw);
  // The form's label ("Une idée" …).
  static std::string label(Kind kind);

  struct Message {
    std::string kind;  // a raw kind
    std::string message;
    std::string email;  // may be empty
    std::optional<std::map<std::string, std::string>> details;

    // Compact, members in the order kind, message, email, details ("details"
    // left out when absent). Nothing when a text is not UTF-8.
    std::optional<std::string> json() const;
  };

  // Info keys of the build: the contact server ("https://host", the path is
  // ours) and the support address. Empty by default.
  static constexpr const char* kServerKey = "QVRContactServer";
  static constexpr const char* kSupportAddressKey = "QVRSupportAddress";

  // "<server>/api/contact", when the build names an https server (or an
  // http one on this computer).
  static std::optional<std::string> endpoint(const base::AppInfo& info);
  static std::optional<std::string> supportAddress(const base::AppInfo& info);
  // Whether the build has any way to reach the maker (a server or an
  // address): without one, nothing offers to write.
  static bool reachable(const base::AppInfo& info);

  // Main thread. The statistics context (each value as its plain text),
  // then, with a model, "mode", "streaming", and "target"/"family" when the
  // selected TV is listed. Nothing that names the user, a TV or a screen.
  static std::map<std::string, std::string> details(const Json::Value& context, const CastModel* model);

  // mailto:<support address>?subject=…&body=…, every character of the query
  // but the unreserved ones percent-encoded. Nothing without an address.
  // The draft is read by a person: the subject names the kind as the form
  // does, and the details become French lines, the system given as Linux
  // with `operatingSystem` (the distribution's name and version).
  static std::optional<std::string> mailURL(const Message& message, const base::AppInfo& info,
                                            const std::string& operatingSystem);

  // Main-queue task: posts the message; true only for a 200 reply.
  static base::Task<bool> send(Message message, http::Client& client, const base::AppInfo& info);
};

}  // namespace pelorin
