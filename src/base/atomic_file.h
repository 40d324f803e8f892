#pragma once
// Files replaced whole: a temporary file made only for the owner (O_EXCL,
// 0600), written, synced and renamed over the old one, so a reader sees the
// old content or the new, never a part.
#include <filesystem>
#include <string>
#include <string_view>

namespace pelorin::base {

// Replaces `name` inside the open directory `directory`. False (errno set)
// when any step failed; the old file is then left as it was.
bool writeFileAtomically(int directory, const std::string& name, std::string_view data);
// The same for a path, whose folder must exist.
bool writeFileAtomically(const std::filesystem::path& file, std::string_view data);

}  // namespace pelorin::base
