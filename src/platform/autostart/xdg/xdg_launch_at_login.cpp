/*
 * Turns launch at login on by writing one desktop entry and off by deleting it, and finds the
 * state by reading that entry back. The paths of the program and of the entry are worked out again
 * at each call, so a user's own edit of the entry shows in the next status. Failures of the file
 * system give the user a French sentence, while the system's reason goes to the log.
 */
#include "platform/autostart/xdg/xdg_launch_at_login.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/paths.h"

namespace pelorin::autostart {

namespace {

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  // A carriage return is dropped at the end only, so an entry with CRLF line ends still matches.
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// "Hidden=true" in the entry's own group turns it off.
bool hidden(std::istream& entry) {
  bool inEntryGroup = false;
  for (std::string line; std::getline(entry, line);) {
    line = trimmed(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // A Hidden key under another group's heading does not count, nor does one before the first
      // heading.
      inEntryGroup = line == "[Desktop Entry]";
      continue;
    }
    const auto equals = line.find('=');
    if (!inEntryGroup || equals == std::string::npos) continue;
    if (trimmed(line.substr(0, equals)) == "Hidden" && trimmed(line.substr(equals + 1)) == "true") return true;
  }
  return false;
}

// The system's reason is English: it goes to the log, the user reads ours.
std::string failure(const std::string& what, int error) {
  base::log("Orvanta: lancement à l’ouverture de session : " + base::sanitizedForLog(what) + " (" +
            std::strerror(error) + ")");
  return what;
}

}  // namespace

std::filesystem::path ownExecutable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

XdgLaunchAtLogin::XdgLaunchAtLogin(std::string applicationId, std::function<std::filesystem::path()> executable)
    : applicationId_(std::move(applicationId)), executable_(std::move(executable)) {}

std::filesystem::path XdgLaunchAtLogin::entryPath() const {
  return base::userFolder("XDG_CONFIG_HOME", ".config") / "autostart" / (applicationId_ + ".desktop");
}

Status XdgLaunchAtLogin::status() const {
  const std::filesystem::path executable = executable_();
  // The program is checked before the entry: a path that is known but no longer readable gives
  // notFound even when an entry exists.
  if (executable.empty() || ::access(executable.c_str(), R_OK) != 0) return Status::notFound;
  std::ifstream entry(entryPath());
  if (!entry) return Status::notRegistered;
  return hidden(entry) ? Status::notRegistered : Status::enabled;
}

// Two passes, in this order: the path /a$b is quoted to "/a\$b", then the added backslash is
// itself escaped, giving "/a\\$b" in the file. A % becomes %% in the first pass and the second
// leaves it alone.
std::string XdgLaunchAtLogin::execArgument(const std::string& argument) {
  // Quoting: inside double quotes, " ` $ and \ take a backslash; % is a
  // field code unless doubled.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Then the string escapes, which the reader undoes first.
  std::string escaped;
  for (char c : quoted) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::optional<std::string> XdgLaunchAtLogin::registerApp() {
  const std::filesystem::path executable = executable_();
  if (executable.empty()) return std::string("Orvanta ne trouve pas son propre programme");
  const std::filesystem::path entry = entryPath();
  std::error_code error;
  std::filesystem::create_directories(entry.parent_path(), error);
  if (error) return failure("Le dossier " + entry.parent_path().string() + " ne peut pas être créé", error.value());
  // The text has no Hidden key, so registering again turns on an entry that was hidden.
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=Orvanta\n"
       << "Exec=" << execArgument(executable.string()) << "\n";
  if (!base::writeFileAtomically(entry, text.str())) {
    return failure("Le fichier " + entry.string() + " ne peut pas être écrit", errno);
  }
  return std::nullopt;
}

std::optional<std::string> XdgLaunchAtLogin::unregisterApp() {
  const std::filesystem::path entry = entryPath();
  // An entry that is already gone counts as success, so unregistering twice is harmless.
  if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
    return failure("Le fichier " + entry.string() + " ne peut pas être supprimé", errno);
  }
  return std::nullopt;
}

}  // namespace pelorin::autostart
