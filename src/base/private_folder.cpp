#include "base/private_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/atomic_file.h"

namespace pelorin::base {

namespace {

// Keeps errno across the close of a descriptor that is given up.
int closedWith(int fd, int error) {
  ::close(fd);
  errno = error;
  return -1;
}

}  // namespace

namespace {

// A level on the way to the folder may belong to the system or to the user:
// anyone else could swap what lies below it.
bool trustedOwner(const struct stat& info) { return info.st_uid == ::geteuid() || info.st_uid == 0; }

// Opens `name` below `parent` as a folder. A symlink on the way is followed
// only when the link itself is the user's or the system's; what it leads to
// is checked like any other level by the caller.
int openLevel(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
  struct stat link{};
  if (::fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (!S_ISLNK(link.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  if (!trustedOwner(link)) {
    errno = EPERM;
    return -1;
  }
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

int openPrivateFolder(const std::filesystem::path& folder, bool create) {
  // Walked one level at a time from the root (or the working folder), each
  // level held open while the next is reached from it, so nothing can be
  // swapped in between.
  const std::filesystem::path walked = folder.lexically_normal();
  int fd = ::open(walked.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<std::string> levels;
  for (const auto& part : walked.relative_path()) {
    if (!part.empty() && part != ".") levels.push_back(part.string());
  }
  if (levels.empty()) return closedWith(fd, EINVAL);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const bool last = i + 1 == levels.size();
    const std::string& name = levels[i];
    int next = last ? ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                    : openLevel(fd, name);
    bool made = false;
    if (next < 0 && errno == ENOENT && create) {
      // Missing levels are made for the user alone, whatever the umask.
      if (::mkdirat(fd, name.c_str(), 0700) != 0 && errno != EEXIST) return closedWith(fd, errno);
      next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      made = true;
    }
    if (next < 0) return closedWith(fd, errno);
    ::close(fd);
    fd = next;
    struct stat info{};
    if (::fstat(fd, &info) != 0) return closedWith(fd, errno);
    if (!S_ISDIR(info.st_mode)) return closedWith(fd, ENOTDIR);
    // The folder itself must be the user's; a level on the way the user's or
    // the system's. A symlink in the folder's own place is refused above.
    if (last ? info.st_uid != ::geteuid() : !trustedOwner(info)) return closedWith(fd, EPERM);
    if ((last || made) && (info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return closedWith(fd, errno);
  }
  return fd;
}

std::optional<PrivateFolder> PrivateFolder::open(const std::filesystem::path& folder, bool create) {
  int fd = openPrivateFolder(folder, create);
  if (fd < 0) return std::nullopt;
  return PrivateFolder(fd, folder);
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PrivateFolder::~PrivateFolder() {
  if (fd_ >= 0) ::close(fd_);
}

int PrivateFolder::openFile(const std::string& name, int flags) const {
  // O_NONBLOCK: a FIFO planted under the name must not hang the open; it is
  // taken away again for the regular file that passes the check.
  int fd = ::openat(fd_, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat info{};
  if (::fstat(fd, &info) != 0) return closedWith(fd, errno);
  if (!S_ISREG(info.st_mode)) return closedWith(fd, EINVAL);
  // Planted by someone else while the folder stood open to others.
  if (info.st_uid != ::geteuid()) return closedWith(fd, EPERM);
  if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::optional<struct stat> PrivateFolder::status(const std::string& name) const {
  struct stat info{};
  if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return info;
}

bool PrivateFolder::remove(const std::string& name) const {
  return ::unlinkat(fd_, name.c_str(), 0) == 0 || errno == ENOENT;
}

bool PrivateFolder::rename(const std::string& from, const std::string& to) const {
  return ::renameat(fd_, from.c_str(), fd_, to.c_str()) == 0;
}

bool PrivateFolder::replaceFile(const std::string& name, std::string_view data) const {
  return writeFileAtomically(fd_, name, data);
}

}  // namespace pelorin::base
