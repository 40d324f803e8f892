#pragma once
// The settings store ("user defaults"): typed values under plain keys.
// Values are JSON values so booleans, integers, doubles, texts, dictionaries
// and arrays keep their type across a save and a load.
#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pelorin::base {

class Defaults {
 public:
  virtual ~Defaults() = default;

  // Any thread. Setting a null value removes the key.
  virtual std::optional<Json::Value> object(const std::string& key) const = 0;
  virtual void set(const std::string& key, const Json::Value& value) = 0;
  virtual void remove(const std::string& key) = 0;

  // Typed reads: nothing when absent or of another type (an integral double
  // does not count as an integer, an integer does count as a double).
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<std::int64_t> integer(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;
  std::optional<std::string> text(const std::string& key) const;
  std::optional<Json::Value> dictionary(const std::string& key) const;
  std::optional<Json::Value> array(const std::string& key) const;
};

// In memory, for tests and the smoke-test mode.
class MemoryDefaults final : public Defaults {
 public:
  std::optional<Json::Value> object(const std::string& key) const override;
  void set(const std::string& key, const Json::Value& value) override;
  void remove(const std::string& key) override;

 private:
  mutable std::mutex mutex_;
  Json::Value values_{Json::objectValue};
};

// Saved as one JSON file, replaced atomically (temporary file, fsync, rename)
// after every change. An unreadable file is set aside as "<name>.bad" and the
// store starts empty, so a damaged file never blocks the program.
class FileDefaults final : public Defaults {
 public:
  explicit FileDefaults(std::filesystem::path file);
  // $XDG_CONFIG_HOME/Pelorin/settings.json (~/.config when unset);
  // "PelorinLab" for the lab build.
  static std::filesystem::path defaultPath(bool lab);

  std::optional<Json::Value> object(const std::string& key) const override;
  void set(const std::string& key, const Json::Value& value) override;
  void remove(const std::string& key) override;

 private:
  void save();  // under mutex_
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  Json::Value values_{Json::objectValue};
};

}  // namespace pelorin::base
