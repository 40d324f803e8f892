#pragma once
// Folders of the user's account.
#include <filesystem>

namespace pelorin::base {

// $XDG_CACHE_HOME (or ~/.cache) + "/Pelorin", "/PelorinLab" for the lab build.
// Not created here.
std::filesystem::path cacheFolder(bool lab);

// $HOME, or the account's home from the password database.
std::filesystem::path homeFolder();
// $variable when it holds an absolute path (XDG base-directory rules), else
// the home folder + `fallback`.
std::filesystem::path userFolder(const char* variable, const char* fallback);

}  // namespace pelorin::base
