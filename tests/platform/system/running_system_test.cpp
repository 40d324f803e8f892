/*
 * Checks what is reported about the computer, first from files laid out below a temporary root,
 * then from the live machine. The object made for a root follows later changes to its files: the
 * first test rewrites two of them and gets the new answers from the same object. A figure that
 * can't be found is the text "unknown", not an error.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>

extern "C" {
#include <libavcodec/version.h>
}

#include <fstream>

#include "platform/system/system_info.h"
#include "support/temp_dir.h"

namespace pelorin::system {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
  // An ofstream creates the file but not its directories, so these come first.
  fs::create_directories(file.parent_path());
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // anything reads it.
  std::ofstream(file, std::ios::binary) << text;
}

TEST(RunningSystemTest, ReadsTheComputersFilesBelowItsRoot) {
  testing::TempDir root;
  // The two processors have different model names, which shows that the first one counts.
  write(root / "proc/cpuinfo",
        "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n\n"
        "processor\t: 1\nmodel name\t: Other\n");
  write(root / "sys/class/dmi/id/product_name", "Google Compute Engine\n");
  write(root / "usr/lib/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  const auto info = runningSystem(root.path());
  EXPECT_EQ(info->processorModel(), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  EXPECT_EQ(info->productName(), "Google Compute Engine");
  EXPECT_EQ(info->operatingSystem(), "Debian GNU/Linux 12 (bookworm)");

  // /etc wins over /usr/lib; a product name ends at a zero byte.
  write(root / "etc/os-release", "PRETTY_NAME='Debian 12 '\\''local'\\'''\n");
  // The explicit length carries the text past its zero byte: 5 characters, the zero, "junk" and
  // the newline make 11.
  write(root / "sys/class/dmi/id/product_name", std::string("Box 7\0junk\n", 11));
  // The value is quoted as in a shell: '\'' closes the quotes, adds a literal quote and opens them
  // again.
  EXPECT_EQ(info->operatingSystem(), "Debian 12 'local'");
  EXPECT_EQ(info->productName(), "Box 7");
}

TEST(RunningSystemTest, TheSystemIsNamedByItsPrettyNameElseByItsNameAndVersion) {
  struct Case {
    const char* osRelease;
    const char* named;
  };
  // An empty PRETTY_NAME counts as absent, hence "Fedora 40". A missing version leaves the name
  // alone, but a version without a name gives nothing.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "Debian GNU/Linux 12"},
      {"NAME=Fedora\nVERSION_ID=40\nPRETTY_NAME=\"\"\n", "Fedora 40"},
      {"NAME=\"Arch Linux\"\n", "Arch Linux"},
      {"VERSION_ID=12\n", "unknown"},
  };
  for (const Case& c : cases) {
    // A new root for each case keeps an earlier os-release from answering for a later one.
    testing::TempDir root;
    write(root / "etc/os-release", c.osRelease);
    EXPECT_EQ(runningSystem(root.path())->operatingSystem(), c.named) << c.osRelease;
  }
}

TEST(RunningSystemTest, AbsentFiguresAreUnknown) {
  testing::TempDir root;
  // A model name of blanks counts as absent, and the Hardware line does not take its place.
  write(root / "proc/cpuinfo", "processor\t: 0\nHardware\t: BCM2835\nmodel name\t:   \n");
  write(root / "sys/class/dmi/id/product_name", " \n");
  const auto info = runningSystem(root.path());
  EXPECT_EQ(info->processorModel(), "unknown");
  EXPECT_EQ(info->productName(), "unknown");
  EXPECT_EQ(info->operatingSystem(), "unknown");
  // Even a root that does not exist gives an object to ask.
  const auto nothing = runningSystem(root / "missing");
  EXPECT_EQ(nothing->processorModel(), "unknown");
  EXPECT_EQ(nothing->productName(), "unknown");
}

TEST(RunningSystemTest, LiveFiguresOfThisComputer) {
  const auto info = runningSystem();
  EXPECT_GE(info->onlineProcessors(), 1);
  const auto load = info->loadAverage();
  ASSERT_TRUE(load);
  EXPECT_GE(*load, 0.0);
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(info->kernelRelease(), name.release);
  // The library this test was built against is the one it runs with.
  EXPECT_EQ(info->encoderLibraryVersion(), std::to_string(LIBAVCODEC_VERSION_MAJOR) + "." +
                                               std::to_string(LIBAVCODEC_VERSION_MINOR) + "." +
                                               std::to_string(LIBAVCODEC_VERSION_MICRO));
}

}  // namespace
}  // namespace pelorin::system
