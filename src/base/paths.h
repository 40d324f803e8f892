#pragma once
// Folders of the user's account.
#include <filesystem>

namespace pelorin::base {

// $XDG_CACHE_HOME (or ~/.cache) + "/Pelorin", "/PelorinLab" for the lab build.
// Not created here.
std::filesystem::path cacheFolder(bool lab);

}  // namespace pelorin::base
