#pragma once
// The application's info keys ("QVRForceUltraHD", the statistics identity,
// the update feed …): fixed when the program is built and read through this
// interface, so tests hand in tables of their own.
#include <json/value.h>

#include <optional>
#include <string>

namespace pelorin::base {

class AppInfo {
 public:
  virtual ~AppInfo() = default;

  // The key's value; nothing when the table lacks it.
  virtual std::optional<Json::Value> value(const std::string& key) const = 0;

  // Nothing when absent or of another type.
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<std::string> text(const std::string& key) const;
};

// A fixed table: the members of a JSON object (anything else is an empty table).
class TableAppInfo final : public AppInfo {
 public:
  explicit TableAppInfo(Json::Value table);
  std::optional<Json::Value> value(const std::string& key) const override;

 private:
  Json::Value table_;
};

// The table this program was built with (the build option PELORIN_APP_INFO,
// a JSON object; empty unless set).
const AppInfo& builtInAppInfo();

}  // namespace pelorin::base
