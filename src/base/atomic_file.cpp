/*
 * Replaces a file by writing a hidden temporary beside it and renaming that over the target. The
 * path overload opens the folder and hands over to the descriptor overload, which makes, renames
 * and removes names relative to that open folder.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace pelorin::base {

namespace {

bool writeAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // A signal may interrupt the call before anything is written; the same range is then tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string randomSuffix() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uint8_t bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // O_EXCL still refuses a name taken in between; this only spreads names.
    auto seed = static_cast<std::uint64_t>(::getpid()) ^ static_cast<std::uint64_t>(::time(nullptr));
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(seed >>= 3);
  }
  std::string suffix;
  // sizeof counts the closing null, so the modulus is 62 and the null is never picked; byte 63
  // gives index 1, "b".
  for (auto byte : bytes) suffix += kLetters[byte % (sizeof kLetters - 1)];
  return suffix;
}

}  // namespace

bool writeFileAtomically(int directory, const std::string& name, std::string_view data) {
  std::string temporary;
  int fd = -1;
  // Only a taken name (EEXIST) leads to another try; any other error ends at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = "." + name + "." + randomSuffix();
    fd = ::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // Synced before the rename, or a crash could leave the final name on incomplete data.
  bool written = writeAll(fd, data) && ::fsync(fd) == 0;
  int savedErrno = errno;
  written = (::close(fd) == 0) && written;
  if (!written || ::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) {
    // Still true here means that the rename failed, so its errno is the one to report.
    if (written) savedErrno = errno;
    ::unlinkat(directory, temporary.c_str(), 0);
    errno = savedErrno;
    return false;
  }
  ::fsync(directory);  // makes the rename itself durable
  return true;
}

bool writeFileAtomically(const std::filesystem::path& file, std::string_view data) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  bool written = writeFileAtomically(directory, file.filename().string(), data);
  int savedErrno = errno;
  ::close(directory);
  // close() may change errno, which the caller reads after a failure.
  errno = savedErrno;
  return written;
}

}  // namespace pelorin::base
