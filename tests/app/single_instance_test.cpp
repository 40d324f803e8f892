// The activation socket of the running copy, as another local program sees it.
#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pelorin::app {
namespace {

namespace fs = std::filesystem;

QCoreApplication& application() {
  if (auto* existing = QCoreApplication::instance()) return *existing;
  static int argc = 1;
  static char name[] = "app_tests";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static auto* created = new QApplication(argc, argv);
  return *created;
}

// Serves Qt's loop until `done`, bounded so a fault fails instead of hanging.
bool serveUntil(const std::function<bool()>& done) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done() && elapsed.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

TEST(SingleInstance, ActivatesOnlyOnTheExactRequest) {
  application();
  testing::TempDir runtime;
  const std::string request = SingleInstance::kRequest;
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    int activations;
  };
  const std::vector<Case> cases = {
      {"the request", {request}, 1},
      {"the request in pieces", {request.substr(0, 3), request.substr(3)}, 1},
      {"something else", {"orvanta:quit\n"}, 0},
      {"a prefix of it only", {request.substr(0, 5)}, 0},
      {"a long stream", {std::string(1 << 16, 'x')}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int activations = 0;
    SingleInstance first(runtime.path().string(), "orvanta", [&] { ++activations; });
    ASSERT_EQ(first.claim(), SingleInstance::Claim::kFirst);
    EXPECT_EQ(fs::status(first.socketPath()).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);

    QLocalSocket peer;
    peer.connectToServer(QString::fromStdString(first.socketPath()));
    ASSERT_TRUE(serveUntil([&] { return peer.state() == QLocalSocket::ConnectedState; }));
    for (const auto& chunk : c.chunks) {
      peer.write(chunk.data(), static_cast<qint64>(chunk.size()));
      ASSERT_TRUE(serveUntil([&] { return peer.bytesToWrite() == 0 || peer.state() != QLocalSocket::ConnectedState; }));
    }
    if (c.activations > 0) {
      EXPECT_TRUE(serveUntil([&] { return activations == c.activations; }));
    } else if (c.chunks[0].size() > request.size()) {
      // Dropped at the first wrong byte.
      EXPECT_TRUE(serveUntil([&] { return peer.state() == QLocalSocket::UnconnectedState; }));
    } else {
      peer.disconnectFromServer();
      serveUntil([&] { return peer.state() == QLocalSocket::UnconnectedState; });
      QCoreApplication::processEvents();
    }
    EXPECT_EQ(activations, c.activations);
  }
}

// A copy that is quitting no longer answers: the next one starts normally.
TEST(SingleInstance, ACopyThatClosedLetsTheNextOneClaim) {
  application();
  testing::TempDir runtime;
  SingleInstance first(runtime.path().string(), "orvanta", [] {});
  ASSERT_EQ(first.claim(), SingleInstance::Claim::kFirst);
  // Release and lab builds are apart.
  SingleInstance lab(runtime.path().string(), "orvanta-lab", [] {});
  EXPECT_EQ(lab.claim(), SingleInstance::Claim::kFirst);
  first.close();
  EXPECT_FALSE(fs::exists(first.socketPath()));
  SingleInstance next(runtime.path().string(), "orvanta", [] {});
  EXPECT_EQ(next.claim(), SingleInstance::Claim::kFirst);
  SingleInstance skipped("", "orvanta", [] {});
  EXPECT_EQ(skipped.claim(), SingleInstance::Claim::kSkipped);
}

}  // namespace
}  // namespace pelorin::app
