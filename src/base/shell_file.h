#pragma once
// Reading environment-style files of KEY=VALUE lines (os-release,
// machine-info), with the shell's quoting undone.
#include <filesystem>
#include <optional>
#include <string>

namespace pelorin::base {

// The value of the first KEY= line; nothing when the file or the key is absent.
std::optional<std::string> shellFileValue(const std::filesystem::path& file, const std::string& key);

}  // namespace pelorin::base
