/*
 * Opens an address with the desktop's own handler, except for the display settings address, which
 * starts a settings program found on this machine. open() compares the address exactly, lets
 * displaySettingsCommand() pick from a fixed table, and starts the result as a separate process.
 */
#include "ui/windows/url_opener.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>
#include <array>
#include <initializer_list>

namespace pelorin::windows {

namespace {

// An initializer_list does not own its elements, so a Tool belongs in a static table like the one
// below.
struct Tool {
  const char* program;
  std::initializer_list<const char*> arguments;
};

// The desktops' own display settings, the best-known first. Nothing from
// outside goes into these command lines.
const std::array<Tool, 9> kDisplaySettingsTools{{
    {"gnome-control-center", {"display"}},
    {"systemsettings", {"kcm_kscreen"}},
    {"kcmshell6", {"kcm_kscreen"}},
    {"kcmshell5", {"kcm_kscreen"}},
    {"xfce4-display-settings", {}},
    {"cinnamon-settings", {"display"}},
    {"mate-display-properties", {}},
    {"lxqt-config-monitor", {}},
    {"arandr", {}},
}};

}  // namespace

// The table's order is the preference, and the search stops at the first hit. With only kcmshell5
// and arandr installed, the result is {"kcmshell5", "kcm_kscreen"}.
std::optional<std::vector<std::string>> displaySettingsCommand(
    const std::function<bool(const std::string& program)>& installed) {
  for (const Tool& tool : kDisplaySettingsTools) {
    if (!installed(tool.program)) continue;
    std::vector<std::string> command{tool.program};
    command.insert(command.end(), tool.arguments.begin(), tool.arguments.end());
    return command;
  }
  return std::nullopt;
}

bool DesktopUrlOpener::open(const std::string& url) {
  if (url == kDisplaySettingsUrl) {
    const auto command = displaySettingsCommand(
        [](const std::string& program) { return !QStandardPaths::findExecutable(QString::fromStdString(program)).isEmpty(); });
    // Without a tool nothing opens, as when the system cannot open the address.
    if (!command) return false;
    QStringList arguments;
    // Starts at 1 because element 0 is the program itself.
    for (std::size_t i = 1; i < command->size(); ++i) arguments << QString::fromStdString((*command)[i]);
    // True means that the process started, not that its window appeared.
    return QProcess::startDetached(QString::fromStdString(command->front()), arguments);
  }
  // StrictMode turns a malformed address into an invalid QUrl instead of correcting it.
  return QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

// Created on the first call and kept until the program ends, so callers may hold the reference but
// must not delete it.
UrlOpener& desktopUrlOpener() {
  static DesktopUrlOpener opener;
  return opener;
}

}  // namespace pelorin::windows
