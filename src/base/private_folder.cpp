#include "base/private_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

int openPrivateFolder(const std::filesystem::path& folder, bool create) {
  if (create) {
    // Missing parents are made for the user alone too; an existing part, or
    // one that cannot be made, shows in the last mkdir or the open below.
    std::filesystem::path partial;
    for (const auto& part : folder) {
      partial /= part;
      if (::mkdir(partial.c_str(), 0700) == 0) ::chmod(partial.c_str(), 0700);  // whatever the umask
    }
  }
  // O_NOFOLLOW: a symlink put in the folder's place is refused, not followed.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat info{};
  if (::fstat(fd, &info) != 0) return closedWith(fd, errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return closedWith(fd, EPERM);
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return closedWith(fd, errno);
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
