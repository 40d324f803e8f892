#pragma once
// A folder of the user's own, held open: its files are reached relative to
// the open folder and never through a symlink, so a folder others can write
// into (a shared cache or configuration folder) cannot send our reads and
// writes to another file.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::base {

class PrivateFolder {
 public:
  // `folder`, created 0700 (missing parents too) when absent and `create`
  // is set; an existing one only when it is a real directory (not a symlink)
  // owned by the user, tightened to 0700, reached through folders of the
  // user's or the system's (a symlink on the way counts only when it is
  // theirs too). Nothing (errno set) otherwise.
  static std::optional<PrivateFolder> open(const std::filesystem::path& folder, bool create = true);

  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  ~PrivateFolder();

  int descriptor() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // A regular file of the user's in the folder, opened with `flags` (made
  // 0600 when created); a symlink, a FIFO, a device or another user's file
  // is refused. -1 (errno set) when
  // it cannot be opened.
  int openFile(const std::string& name, int flags) const;
  // Nothing (errno set) when the entry is absent or cannot be read; a
  // symlink is described, not followed.
  std::optional<struct stat> status(const std::string& name) const;
  // False (errno set) on failure; a missing file counts as removed.
  bool remove(const std::string& name) const;
  bool rename(const std::string& from, const std::string& to) const;
  // Replaced whole (see writeFileAtomically); false (errno set) on failure.
  bool replaceFile(const std::string& name, std::string_view data) const;

 private:
  PrivateFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// The same check as PrivateFolder::open(), for a descriptor to close; -1
// (errno set) when the folder cannot be trusted or made.
int openPrivateFolder(const std::filesystem::path& folder, bool create = true);

}  // namespace pelorin::base
