// The user's private folders, reached through paths others may have touched:
// every level on the way, the files inside, and the folders made on the way.
#include "base/private_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/defaults.h"
#include "support/temp_dir.h"

namespace pelorin::base {
namespace {

namespace fs = std::filesystem;

// Has to differ from the user running the tests, which is root wherever giveAway is called.
// Changing ownership takes a bare number and needs no account behind it.
constexpr uid_t kOtherUser = 65534;

// Uses lstat, so a symlink is judged itself and not its target. The mask keeps the permission,
// set-id and sticky bits and drops the file type.
unsigned modeOf(const fs::path& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Another user's folder, file or link: only root can make them here.
void giveAway(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path; }

// Ownership decides each case: a level on the way may belong to the user, but one that belongs to
// a third party makes open fail, whether it is a folder or a link.
TEST(PrivateFolder, EveryLevelOnTheWayIsTheUsersOrTheSystems) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folders";
  testing::TempDir dir;
  fs::create_directory(dir / "others");
  // Open to everyone, so that a refusal is due to the owner and not to missing permissions.
  fs::permissions(dir / "others", fs::perms::all);
  giveAway(dir / "others");
  fs::create_directory(dir / "mine");

  struct Case {
    const char* name;
    // Run inside the loop, right before the folder is opened. The cases share one temporary
    // directory, so each creates entries under names of its own.
    std::function<fs::path()> prepare;  // the folder asked for
    bool opened;
  };
  const std::vector<Case> cases = {
      {"a folder of the user's, made with its parents", [&] { return dir / "mine" / "a" / "b" / "Pelorin"; }, true},
      {"the user's own symlink to the user's folder on the way",
       [&] {
         fs::create_directory_symlink(dir / "mine", dir / "linked-mine");
         return dir / "linked-mine" / "Pelorin";
       },
       true},
      {"the user's symlink to another user's folder on the way",
       [&] {
         // The link is the user's but its target is not, so checking the link alone would not be
         // enough.
         fs::create_directory_symlink(dir / "others", dir / "linked-others");
         return dir / "linked-others" / "Pelorin";
       },
       false},
      {"another user's symlink to the user's folder on the way",
       [&] {
         fs::create_directory_symlink(dir / "mine", dir / "planted-link");
         // Changes the owner of the link itself; the folder it points to stays the user's, so the
         // link's owner is what must be noticed.
         giveAway(dir / "planted-link");
         return dir / "planted-link" / "Pelorin";
       },
       false},
      {"another user's folder on the way", [&] { return dir / "others" / "Pelorin"; }, false},
      {"the folder itself another user's",
       [&] {
         fs::create_directory(dir / "mine" / "theirs");
         giveAway(dir / "mine" / "theirs");
         return dir / "mine" / "theirs";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = c.prepare();
    auto opened = PrivateFolder::open(folder);
    EXPECT_EQ(opened.has_value(), c.opened);
    if (c.opened) {
      // Asks the descriptor and not the path, so the mode is that of the folder actually opened.
      struct stat info{};
      ASSERT_EQ(::fstat(opened->descriptor(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
  }
  // Nothing was made inside another user's folder.
  EXPECT_TRUE(fs::is_empty(dir / "others"));
}

TEST(PrivateFolder, MadeLevelsAreClosedWhateverTheUmask) {
  testing::TempDir dir;
  // With no umask, a plain mkdir with mode 0777 would leave the levels open to everyone. The mask
  // belongs to the whole process, so it is restored before an assertion can end the test.
  const mode_t saved = ::umask(0);
  auto opened = PrivateFolder::open(dir / "x" / "y" / "Pelorin");
  ::umask(saved);
  ASSERT_TRUE(opened);
  for (const fs::path& level : {dir / "x", dir / "x" / "y", dir / "x" / "y" / "Pelorin"}) {
    EXPECT_EQ(modeOf(level), 0700u) << level;
  }
}

// A folder left open to everyone is tightened; what another user planted in
// it meanwhile is neither read nor written through.
TEST(PrivateFolder, AFilePlantedByAnotherUserIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
  testing::TempDir dir;
  const fs::path folder = dir / "Pelorin";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::all);
  const std::string planted = "{\"lastDevice\": \"attacker\"}\n";
  // The temporary stream closes at the end of the statement, so the content is written before the
  // file changes owner.
  std::ofstream(folder / "settings.json") << planted;
  giveAway(folder / "settings.json");

  auto opened = PrivateFolder::open(folder, false);
  ASSERT_TRUE(opened);
  // Opening an existing folder of the user's takes it from 0777 to 0700.
  EXPECT_EQ(modeOf(folder), 0700u);
  // Root passes ordinary permission checks, so the refusal can only come from looking at the
  // owner.
  EXPECT_EQ(opened->openFile("settings.json", O_RDONLY), -1);
  EXPECT_EQ(errno, EPERM);

  FileDefaults store(folder / "settings.json");
  // The store behaves as if the setting were absent and does not fail on the foreign file.
  EXPECT_FALSE(store.text("lastDevice"));
  store.set("lastDevice", "mine");
  // Reads through a second object, so the value comes from the file and not from what store holds
  // in memory.
  EXPECT_EQ(FileDefaults(folder / "settings.json").text("lastDevice"), "mine");
}

}  // namespace
}  // namespace pelorin::base
