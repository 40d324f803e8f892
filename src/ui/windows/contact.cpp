/*
 * Delivers a user's message in one of two ways: a JSON post to a server, or a mailto: link for the
 * user's mail program. Each way depends on its own entry in the app info and yields nothing if
 * that entry is missing or refused. details() gathers key and value pairs from a JSON context and
 * the model; a Message carrying them goes through json() to send(), or through draftLines() to
 * mailURL(). The functions keep no state between calls. The kind travels as its raw string and is
 * turned back into a Kind only to label the mail's subject.
 */
#include "ui/windows/contact.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "base/utf8.h"
#include "base/localized.h"
#include "model/cast_model.h"

namespace pelorin {

namespace {

// Begins with a slash, which is why endpoint() strips those at the end of the server text.
constexpr const char* kContactPath = "/api/contact";

// A JSON string of valid UTF-8 text: quotes, backslashes and control
// characters escaped, everything else as it is.
std::string quoted(const std::string& text) {
  // Going byte by byte is fine for UTF-8: the bytes of a multi-byte character are all 0x80 or
  // above, so none matches a case below. They must be unsigned, or they could compare as less than
  // 0x20 and be escaped.
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

bool unreserved(unsigned char c) {
  // Explicit ranges, because isalnum depends on the locale.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percentEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      // Each byte is encoded by itself, high half first: "é" is C3 A9 and becomes %C3%A9, a space
      // becomes %20. An unsigned byte keeps both table indexes between 0 and 15.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// A plain address: one "@", a dot in the domain, nothing a URL would read
// as more than an address.
bool plainAddress(const std::string& address) {
  const auto at = address.find('@');
  // Finding an "@" also proves the text is not empty, which back() below relies on.
  if (at == std::string::npos || at == 0 || address.find('@', at + 1) != std::string::npos) return false;
  // The search for the dot starts at the "@", so "a.b@c" is refused although it contains one.
  if (address.find('.', at) == std::string::npos || address.back() == '.') return false;
  // mailURL() inserts the address without encoding it, so characters such as "?", "&" and "%" must
  // not get through.
  return std::all_of(address.begin(), address.end(), [](unsigned char c) {
    return unreserved(c) || c == '@' || c == '+';
  });
}

std::string plainText(const Json::Value& value) {
  if (value.isString()) return value.asString();
  if (value.isBool()) return value.asBool() ? "true" : "false";
  if (value.isNull()) return "";
  // Numbers, arrays and objects go through the JSON writer, which ends its text with a newline; it
  // is stripped, so 42 gives "42".
  std::string text = value.toStyledString();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string caseName(CastMode mode) {
  switch (mode) {
    case CastMode::screen: return "screen";
    case CastMode::window: return "window";
    case CastMode::extended: return "extended";
  }
  return "screen";
}

// The window's names of the modes.
std::string modeName(const std::string& mode) {
  if (mode == "screen") return L("Tout mon écran");
  if (mode == "window") return L("Une fenêtre");
  if (mode == "extended") return L("Un écran en plus");
  return mode;
}

// The details as the mail draft shows them: French labels and values, the
// system first and named as Linux with its distribution (the details keep
// only its version, under the key the servers read). Keys this list does
// not know follow as they are, in key order.
std::string draftLines(const std::map<std::string, std::string>& details, const std::string& operatingSystem) {
  struct Line {
    const char* key;
    std::string label;
    std::function<std::string(const std::string&)> value;
  };
  const auto same = [](const std::string& value) { return value; };
  const std::string systemName =
      operatingSystem.empty() || operatingSystem == "unknown" ? "Linux" : "Linux \u00B7 " + operatingSystem;
  // The order here is the order of the draft. The system's entry ignores the stored value and
  // captures systemName by reference, which holds because the table does not outlive this call.
  // The values translated for "mode", "streaming" and "target" must stay in step with those
  // details() writes.
  const std::vector<Line> known = {
      {"macOS", L("Système"), [&](const std::string&) { return systemName; }},
      {"macModel", L("Ordinateur"), same},
      {"arch", L("Architecture"), same},
      {"appVersion", L("Version de l’app"), same},
      {"build", L("Numéro de build"), same},
      {"language", L("Langue"), same},
      {"mode", L("Mode de diffusion"), modeName},
      {"streaming", L("Diffusion en cours"),
       [](const std::string& value) { return value == "true" ? L("oui") : value == "false" ? L("non") : value; }},
      {"target", L("TV"),
       [](const std::string& value) {
         return value == "cast" ? std::string("Google Cast") : value == "airplay" ? std::string("AirPlay") : value;
       }},
      {"family", L("Famille de TV"), same},
  };
  std::vector<std::string> lines;
  const auto add = [&](const std::string& label, const std::string& value) {
    lines.push_back(label + " : " + (value.empty() ? "?" : value));
  };
  // A known key absent from the details gives no line, so the system is named only when "macOS" is
  // present.
  for (const Line& line : known) {
    if (const auto found = details.find(line.key); found != details.end()) add(line.label, line.value(found->second));
  }
  for (const auto& [key, value] : details) {
    // Without this test the known keys would appear a second time under their raw names.
    const bool listed = std::any_of(known.begin(), known.end(), [&](const Line& line) { return key == line.key; });
    if (!listed) add(key, value);
  }
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace

// kindFromRawValue() searches this list, so a new Kind must be added here too or its raw value
// will not be recognised.
const std::vector<Contact::Kind>& Contact::allKinds() {
  static const std::vector<Kind> kinds = {Kind::idea, Kind::problem, Kind::other};
  return kinds;
}

std::string Contact::rawValue(Kind kind) {
  switch (kind) {
    case Kind::idea: return "idea";
    case Kind::problem: return "problem";
    case Kind::other: return "other";
  }
  return "other";
}

std::optional<Contact::Kind> Contact::kindFromRawValue(const std::string& raw) {
  for (Kind kind : allKinds()) {
    if (rawValue(kind) == raw) return kind;
  }
  return std::nullopt;
}

std::string Contact::label(Kind kind) {
  switch (kind) {
    case Kind::idea: return L("Une idée");
    case Kind::problem: return L("Un problème");
    case Kind::other: return L("Autre chose");
  }
  return L("Autre chose");
}

std::optional<std::string> Contact::Message::json() const {
  // Pointers avoid copying the texts; they stay valid because nothing changes the message during
  // this call. Detail keys are checked as well as values.
  std::vector<const std::string*> texts = {&kind, &message, &email};
  if (details) {
    for (const auto& [key, value] : *details) {
      texts.push_back(&key);
      texts.push_back(&value);
    }
  }
  for (const std::string* text : texts) {
    // One invalid text rejects the whole message, since quoted() passes bytes above 0x7F through
    // unchecked.
    if (!base::isValidUtf8(*text)) return std::nullopt;
  }
  std::string out = "{\"kind\":" + quoted(kind) + ",\"message\":" + quoted(message) + ",\"email\":" + quoted(email);
  // Without details the key is left out, whereas an empty map is written as "details":{}.
  if (details) {
    out += ",\"details\":{";
    bool first = true;
    for (const auto& [key, value] : *details) {
      if (!first) out += ',';
      first = false;
      out += quoted(key) + ":" + quoted(value);
    }
    out += '}';
  }
  return out + "}";
}

std::optional<std::string> Contact::endpoint(const base::AppInfo& info) {
  std::optional<std::string> server = info.text(kServerKey);
  if (!server || server->empty()) return std::nullopt;
  while (!server->empty() && server->back() == '/') server->pop_back();
  // https, or http to this computer (a test server), as every request.
  const std::string url = *server + kContactPath;
  // The check runs on the complete URL, the one send() will use.
  if (http::refusal(url)) return std::nullopt;
  return url;
}

std::optional<std::string> Contact::supportAddress(const base::AppInfo& info) {
  std::optional<std::string> address = info.text(kSupportAddressKey);
  if (!address || !plainAddress(*address)) return std::nullopt;
  return address;
}

bool Contact::reachable(const base::AppInfo& info) {
  // Looks at the configuration only and contacts nobody.
  return endpoint(info).has_value() || supportAddress(info).has_value();
}

std::map<std::string, std::string> Contact::details(const Json::Value& context, const CastModel* model) {
  std::map<std::string, std::string> details;
  // getMemberNames() is not valid on a string, number or array, so any context that is not an
  // object adds nothing.
  if (context.isObject()) {
    for (const std::string& key : context.getMemberNames()) details[key] = plainText(context[key]);
  }
  if (!model) return details;
  // Written after the context, so the model's values replace entries of the same name.
  details["mode"] = caseName(model->mode());
  details["streaming"] = model->streaming() ? "true" : "false";
  // If the selected device is not in the list, "target" and "family" are not set from the model.
  for (const CastDevice& device : model->discovery().devices()) {
    if (device.id != model->selectedDevice()) continue;
    details["target"] = device.kind == CastDevice::Kind::airplay ? "airplay" : "cast";
    if (device.airPlayFamily) details["family"] = *device.airPlayFamily;
    break;
  }
  return details;
}

std::optional<std::string> Contact::mailURL(const Message& message, const base::AppInfo& info,
                                            const std::string& operatingSystem) {
  const std::optional<std::string> address = supportAddress(info);
  if (!address) return std::nullopt;
  std::string body = message.message;
  if (message.details) body += "\n\n\u2014\n" + draftLines(*message.details, operatingSystem);
  const std::optional<Kind> kind = kindFromRawValue(message.kind);
  // An unknown kind appears in the subject as its raw text.
  const std::string subject = "Orvanta \u00B7 " + (kind ? label(*kind) : message.kind);
  // Both texts are encoded because a bare "&" in the message would start a new field and cut the
  // body short; line breaks travel as %0A.
  return "mailto:" + *address + "?subject=" + percentEncoded(subject) + "&body=" + percentEncoded(body);
}

// The message is taken by value so that it lives in the coroutine's frame across the wait. The
// client and the app info are references and must stay alive until the task has finished.
base::Task<bool> Contact::send(Message message, http::Client& client, const base::AppInfo& info) {
  const std::optional<std::string> url = endpoint(info);
  // Never an empty post: a message that cannot be written is not sent.
  const std::optional<std::string> body = message.json();
  if (!url || !body) co_return false;
  http::Request request{.method = "POST",
                        .url = *url,
                        .headers = {{"Content-Type", "application/json"}, {"User-Agent", "Orvanta"}},
                        .body = *body,
                        .timeout = std::chrono::seconds(15)};
  const http::Answer answer = co_await client.perform(std::move(request));
  // Only status 200 counts as sent: another status, even 204, gives false just as a failed
  // connection does, and nothing is retried here.
  co_return answer.kind == http::Answer::Kind::response && answer.status == 200;
}

}  // namespace pelorin
