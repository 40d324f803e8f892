#pragma once
// X servers for tests, each on a free display number, killed when the object
// goes (and with the test process if that dies first):
// - Xorg with the dummy video driver: 16 outputs DUMMY0–DUMMY15 (DUMMY0 on at
//   1920x1080), RandR 1.5, mirroring and moves; needs root.
// - Xvfb: one output, RandR 1.5 monitors; the screen never grows beyond its
//   start size.
// A server that does not come up prints its logs, keeps its folder when
// PELORIN_KEEP_DESKTOP=1, and is started once more.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pelorin::testing {

class TestXServer {
 public:
  static std::unique_ptr<TestXServer> xorgDummy();
  // Xorg with the dummy driver as a laptop's screen: one output at 1366x768.
  static std::unique_ptr<TestXServer> xorgLaptop();
  static std::unique_ptr<TestXServer> xvfb(int width, int height);
  ~TestXServer();
  TestXServer(const TestXServer&) = delete;
  TestXServer& operator=(const TestXServer&) = delete;

  bool running() const { return pid_ > 0 && !display_.empty(); }
  // ":N", for DISPLAY and xcb_connect.
  const std::string& display() const { return display_; }
  // Why it did not start, with the end of the server's log.
  const std::string& failure() const { return failure_; }

 private:
  TestXServer() = default;
  static std::unique_ptr<TestXServer> xorg(const std::string& config);
  static std::unique_ptr<TestXServer> startTwice(
      const std::string& name, const std::function<std::vector<std::string>(const TempDir&)>& command);
  void start(std::vector<std::string> argv);

  TempDir dir_;
  pid_t pid_ = -1;
  std::string display_;
  std::string failure_;
};

}  // namespace pelorin::testing
