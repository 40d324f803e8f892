/*
 * Finds per-user folders from environment variables, falling back to the account's home, and only
 * builds the paths without creating anything.
 */
#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include "base/environment.h"

namespace pelorin::base {

std::filesystem::path homeFolder() {
  // An empty HOME counts as unset.
  if (auto home = environment("HOME"); home && !home->empty()) return *home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

std::filesystem::path userFolder(const char* variable, const char* fallback) {
  // Relative values are to be ignored, as the XDG base-directory rules say.
  if (auto value = environment(variable); value && !value->empty() && (*value)[0] == '/') return *value;
  // `fallback` must be relative: joining an absolute path would replace the home folder.
  return homeFolder() / fallback;
}

std::filesystem::path cacheFolder(bool lab) {
  return userFolder("XDG_CACHE_HOME", ".cache") / (lab ? "PelorinLab" : "Pelorin");
}

}  // namespace pelorin::base
