/*
 * Keeps settings as members of one JSON object, in memory or mirrored to a file. The typed reads
 * call the virtual object(), which copies the value out under the mutex, and then check its JSON
 * type. FileDefaults loads once, in its constructor; later reads come from values_, and each
 * change rewrites the whole file with the mutex still held, so saves follow the order of the
 * changes. A failed save is only logged: the new value stays in memory and goes out with the next
 * save that succeeds.
 */
#include "base/defaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "base/private_folder.h"
#include "base/json_text.h"
#include "base/json_types.h"
#include "base/log.h"
#include "base/paths.h"

namespace pelorin::base {

// Typed reads ---------------------------------------------------------------

std::optional<bool> Defaults::boolean(const std::string& key) const { return booleanOf(object(key)); }

std::optional<std::int64_t> Defaults::integer(const std::string& key) const {
  auto value = object(key);
  if (!value) return std::nullopt;
  // Type, not value: jsoncpp's isInt64() also accepts 2.0.
  if (value->type() == Json::intValue) return value->asInt64();
  // Unsigned values count up to 2^63 - 1; 9223372036854775808 is one too many and gives nothing.
  if (value->type() == Json::uintValue &&
      value->asUInt64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return value->asInt64();
  }
  return std::nullopt;
}

std::optional<double> Defaults::number(const std::string& key) const {
  auto value = object(key);
  if (!value) return std::nullopt;
  // asDouble() also converts booleans and null, so the stored type decides: true gives nothing
  // rather than 1.
  switch (value->type()) {
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return value->asDouble();
    default:
      return std::nullopt;
  }
}

std::optional<std::string> Defaults::text(const std::string& key) const { return textOf(object(key)); }

std::optional<Json::Value> Defaults::dictionary(const std::string& key) const {
  auto value = object(key);
  if (!value || !value->isObject()) return std::nullopt;
  return value;
}

std::optional<Json::Value> Defaults::array(const std::string& key) const {
  auto value = object(key);
  if (!value || !value->isArray()) return std::nullopt;
  return value;
}

// In memory -----------------------------------------------------------------

namespace {

// Returns a copy, which stays valid after the caller releases its mutex. A missing key gives
// nothing and is not added to the table.
std::optional<Json::Value> member(const Json::Value& values, const std::string& key) {
  const Json::Value* found = values.find(key.data(), key.data() + key.size());
  if (!found) return std::nullopt;
  return *found;
}

}  // namespace

std::optional<Json::Value> MemoryDefaults::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return member(values_, key);
}

void MemoryDefaults::set(const std::string& key, const Json::Value& value) {
  // Handed over before the lock is taken: remove() locks the same mutex, which is not recursive,
  // and would deadlock under it.
  if (value.isNull()) return remove(key);
  std::lock_guard lock(mutex_);
  values_[key] = value;
}

void MemoryDefaults::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  values_.removeMember(key);
}

// In a file -----------------------------------------------------------------

namespace {

// The whole file as text; nothing (errno set) when it cannot be read.
std::optional<std::string> readAll(int fd) {
  std::string text;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<Json::Value> parseObject(const std::string& text) {
  Json::CharReaderBuilder builder;
  // Text after the object or a repeated key counts as damage, so {"a":1,"a":2} is rejected instead
  // of one value silently winning.
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  Json::Value root;
  if (!parseJson(builder, text, root)) return std::nullopt;
  if (!root.isObject()) return std::nullopt;
  return root;
}

std::filesystem::path folderOf(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  // A bare file name has no parent path; its folder is the current one.
  return folder.empty() ? "." : folder;
}

}  // namespace

// Loads the file if there is one; otherwise values_ stays empty. A folder or file that does not
// exist is an ordinary first run and passes silently. A refused folder is logged and nothing in it
// is touched. Any other failure to open, read or parse the file leads to the rename at the end.
FileDefaults::FileDefaults(std::filesystem::path file) : file_(std::move(file)) {
  const std::string name = file_.filename().string();
  // The settings name the user's TVs: read only from a folder of the user's
  // own, and never through a symlink.
  auto folder = PrivateFolder::open(folderOf(file_), false);
  if (!folder) {
    if (errno != ENOENT) {
      log("Orvanta: dossier des réglages refusé (pas un dossier privé de l’utilisateur) : " +
          sanitizedForLog(folderOf(file_).string(), 400));
    }
    return;
  }
  int fd = folder->openFile(name, O_RDONLY);
  if (fd < 0 && errno == ENOENT) return;
  std::optional<std::string> text;
  if (fd >= 0) {
    text = readAll(fd);
    ::close(fd);
  }
  if (text) {
    if (auto loaded = parseObject(*text)) {
      values_ = std::move(*loaded);
      return;
    }
  }
  // Keep the damaged file (or whatever stands in its place) for inspection;
  // start afresh so the program runs.
  folder->rename(name, name + ".bad");
  std::filesystem::path aside = file_;
  aside += ".bad";
  log("Orvanta: réglages illisibles, fichier mis de côté : " + sanitizedForLog(aside.string(), 400));
}

std::filesystem::path FileDefaults::defaultPath(bool lab) {
  return userFolder("XDG_CONFIG_HOME", ".config") / (lab ? "PelorinLab" : "Pelorin") / "settings.json";
}

std::optional<Json::Value> FileDefaults::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return member(values_, key);
}

void FileDefaults::set(const std::string& key, const Json::Value& value) {
  // As in MemoryDefaults, this must come before the lock, since remove() takes it.
  if (value.isNull()) return remove(key);
  std::lock_guard lock(mutex_);
  values_[key] = value;
  save();
}

void FileDefaults::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  // An absent key changes nothing, so the file is not rewritten.
  if (!values_.isMember(key)) return;
  values_.removeMember(key);
  save();
}

// The caller holds mutex_, because values_ is read here. Failures end in the log and are not
// returned, so set() and remove() cannot tell their callers about them.
void FileDefaults::save() {
  auto fail = [&](const char* what) {
    log(std::string("Orvanta: réglages non enregistrés (") + what + ", " + std::strerror(errno) + ")");
  };
  // Created for the owner alone: the settings name the user's TVs.
  auto folder = PrivateFolder::open(folderOf(file_));
  if (!folder) return fail("dossier");

  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  // 17 significant digits are enough for any double to read back unchanged: 0.1 is written as
  // 0.10000000000000001 and loads as the same value.
  builder["precision"] = 17;
  std::string data = Json::writeString(builder, values_) + "\n";

  if (!folder->replaceFile(file_.filename().string(), data)) return fail("écriture");
}

}  // namespace pelorin::base
