#include "platform/power/logind/logind_power.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/virtual_main_queue.h"
#include "support/fake_login_manager.h"
#include "support/log_capture.h"

namespace pelorin::power {
namespace {

using testing::FakeLoginManager;
using Inhibitor = FakeLoginManager::Inhibitor;

const std::string kReason = "Diffusion vidéo en direct vers la TV";
const Inhibitor kIdle{"idle", "Orvanta", kReason, "block", true};
const Inhibitor kSleep{"sleep", "Orvanta", "Arrêt de la diffusion avant la veille", "delay", true};

class LogindPowerTest : public ::testing::Test {
 protected:
  void start(FakeLoginManager::Options options = {}) {
    std::string whyNot;
    fake_ = FakeLoginManager::start(whyNot, options);
    if (!fake_) GTEST_SKIP() << whyNot;
    power_ = std::make_unique<LogindPower>(queue_, LogindPower::Buses{fake_->systemBusAddress(),
                                                                      fake_->sessionBusAddress()});
  }
  // Serves the real buses until `done`; the virtual clock does not move.
  bool until(const std::function<bool()>& done) { return queue_.runUntil(done); }

  // Returns once everything the buses sent us before now has been served: a
  // throwaway activity's inhibitor closes only after its answer is read,
  // and that answer comes after what the login manager sent earlier.
  bool settle() {
    const std::string reason = "settle " + std::to_string(++settled_);
    power_->beginActivity(reason).reset();
    return until([&] {
      for (const auto& inhibitor : fake_->inhibitors())
        if (inhibitor.why == reason) return !inhibitor.open;
      return false;
    });
  }

  static Inhibitor closed(Inhibitor inhibitor) {
    inhibitor.open = false;
    return inhibitor;
  }

  // Sleep handlers that record what they were called with.
  void followSleep() { followSleep(*power_); }
  void followSleep(Power& power) {
    power.setSleepHandlers({[this](std::function<void()> done) { dones_.push_back(std::move(done)); },
                            [this] {
                              ++wakes_;
                              inhibitorsAtWake_ = fake_->inhibitors().size();
                            }});
  }

  base::VirtualMainQueue queue_;
  testing::LogCapture log_;
  std::unique_ptr<FakeLoginManager> fake_;
  std::unique_ptr<LogindPower> power_;
  std::vector<std::function<void()>> dones_;
  int wakes_ = 0;
  std::size_t inhibitorsAtWake_ = 0;
  int settled_ = 0;
};

TEST_F(LogindPowerTest, AnActivityHoldsAnIdleInhibitorAndTheScreenSaverUntilItsHandleGoes) {
  start();
  auto first = power_->beginActivity(kReason);
  auto second = power_->beginActivity(kReason);
  ASSERT_TRUE(until([&] { return fake_->openInhibitors("idle") == 2 && fake_->screenSaverInhibits().size() == 2; }));
  EXPECT_EQ(fake_->inhibitors(), (std::vector<Inhibitor>{kIdle, kIdle}));
  for (const auto& inhibit : fake_->screenSaverInhibits()) {
    EXPECT_EQ(inhibit.application, "Orvanta");
    EXPECT_EQ(inhibit.reason, kReason);
  }

  // Only the ended activity lets go.
  first.reset();
  ASSERT_TRUE(until([&] { return fake_->openInhibitors("idle") == 1; }));
  ASSERT_TRUE(until([&] {
    auto inhibits = fake_->screenSaverInhibits();
    return inhibits[0].released != inhibits[1].released;
  }));
  second.reset();
  ASSERT_TRUE(until([&] {
    auto inhibits = fake_->screenSaverInhibits();
    return fake_->openInhibitors("idle") == 0 && inhibits[0].released && inhibits[1].released;
  }));
  EXPECT_EQ(fake_->unknownUnInhibits(), 0);
  // Without sleep handlers nothing holds sleep back.
  EXPECT_EQ(fake_->inhibitors().size(), 2u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(LogindPowerTest, AnActivityEndedBeforeTheAnswersLetsGoOfWhatComesLater) {
  start();
  power_->beginActivity(kReason).reset();
  ASSERT_TRUE(until([&] {
    auto inhibits = fake_->screenSaverInhibits();
    return fake_->inhibitors() == std::vector<Inhibitor>{closed(kIdle)} && inhibits.size() == 1 && inhibits[0].released;
  }));
  EXPECT_EQ(fake_->unknownUnInhibits(), 0);
}

TEST_F(LogindPowerTest, AnActivityMayOutliveThePowerManagement) {
  start();
  auto activity = power_->beginActivity(kReason);
  ASSERT_TRUE(settle());
  power_.reset();
  EXPECT_TRUE(fake_->inhibitors()[0].open);
  activity.reset();
  EXPECT_FALSE(fake_->inhibitors()[0].open);
}

TEST_F(LogindPowerTest, SleepWaitsForTheApplicationThenWakeTakesANewInhibitor) {
  start();
  followSleep();
  ASSERT_TRUE(until([&] { return fake_->openInhibitors("sleep") == 1; }));
  EXPECT_EQ(fake_->inhibitors(), (std::vector<Inhibitor>{kSleep}));

  fake_->prepareForSleep(true);
  ASSERT_TRUE(until([&] { return dones_.size() == 1; }));
  queue_.runUntilIdle();
  EXPECT_EQ(fake_->openInhibitors("sleep"), 1) << "sleep went on before the application let go";
  dones_[0]();
  EXPECT_EQ(fake_->openInhibitors("sleep"), 0);

  fake_->prepareForSleep(false);
  ASSERT_TRUE(until([&] { return fake_->openInhibitors("sleep") == 1; }));
  EXPECT_EQ(wakes_, 1);
  EXPECT_EQ(inhibitorsAtWake_, 1u) << "the new inhibitor came before the wake notice";
  EXPECT_EQ(fake_->inhibitors(), (std::vector<Inhibitor>{closed(kSleep), kSleep}));
  // A second `done` of the finished sleep holds nothing up nor lets go of the new inhibitor.
  dones_[0]();
  EXPECT_EQ(fake_->openInhibitors("sleep"), 1);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(LogindPowerTest, WakeBeforeTheApplicationLetGoReplacesTheInhibitorAndTheLateDoneChangesNothing) {
  start();
  followSleep();
  ASSERT_TRUE(until([&] { return fake_->openInhibitors("sleep") == 1; }));
  fake_->prepareForSleep(true);
  ASSERT_TRUE(until([&] { return dones_.size() == 1; }));
  // logind went on after its delay limit; the teardown is still running.
  fake_->prepareForSleep(false);
  ASSERT_TRUE(until([&] { return wakes_ == 1 && fake_->openInhibitors("sleep") == 1; }));
  EXPECT_EQ(fake_->inhibitors().size(), 2u);
  dones_[0]();
  EXPECT_EQ(fake_->inhibitors(), (std::vector<Inhibitor>{closed(kSleep), kSleep}));

  // The next sleep is held back again.
  fake_->prepareForSleep(true);
  ASSERT_TRUE(until([&] { return dones_.size() == 2; }));
  EXPECT_EQ(fake_->openInhibitors("sleep"), 1);
  dones_[1]();
  EXPECT_EQ(fake_->openInhibitors("sleep"), 0);
}

TEST_F(LogindPowerTest, RemovingTheHandlersLetsSleepGoUnannounced) {
  start();
  followSleep();
  ASSERT_TRUE(until([&] { return fake_->openInhibitors("sleep") == 1; }));
  power_->setSleepHandlers({});
  ASSERT_TRUE(until([&] { return fake_->openInhibitors("sleep") == 0; }));
  fake_->prepareForSleep(true);
  fake_->prepareForSleep(false);
  ASSERT_TRUE(settle());
  queue_.runUntilIdle();
  EXPECT_TRUE(dones_.empty());
  EXPECT_EQ(wakes_, 0);
  // Announced again from here.
  followSleep();
  ASSERT_TRUE(until([&] { return fake_->openInhibitors("sleep") == 1; }));
  fake_->prepareForSleep(true);
  ASSERT_TRUE(until([&] { return !dones_.empty(); }));
  EXPECT_EQ(dones_.size(), 1u);
  EXPECT_EQ(wakes_, 0);
}

TEST_F(LogindPowerTest, WithoutLogindOneLogLineAndTheScreenSaverStillHeld) {
  start({.loginManager = false});
  followSleep();
  auto first = power_->beginActivity(kReason);
  auto second = power_->beginActivity(kReason);
  ASSERT_TRUE(until([&] { return fake_->screenSaverInhibits().size() == 2 && log_.contains("logind"); }));
  // The other unanswered calls come back on the same connection meanwhile.
  queue_.runUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(log_.lines().size(), 1u) << ::testing::PrintToString(log_.lines());
  auto third = power_->beginActivity(kReason);
  ASSERT_TRUE(until([&] { return fake_->screenSaverInhibits().size() == 3; }));
  EXPECT_EQ(log_.lines().size(), 1u) << ::testing::PrintToString(log_.lines());
  EXPECT_TRUE(fake_->inhibitors().empty());
}

TEST_F(LogindPowerTest, WithoutBusesOneLogLineAndNothingHeld) {
  for (const auto& buses : {LogindPower::Buses{}, LogindPower::Buses{"unix:path=/nonexistent/system_bus_socket",
                                                                     "unix:path=/nonexistent/session_bus_socket"}}) {
    log_.clear();
    {
      LogindPower power(queue_, buses);
      auto activity = power.beginActivity(kReason);
      followSleep(power);
      queue_.runUntilIdle();
      activity.reset();
    }
    queue_.runUntilIdle();
    EXPECT_EQ(log_.lines().size(), 1u) << (log_.lines().empty() ? "" : log_.lines()[0]);
  }
  EXPECT_TRUE(dones_.empty());
}

TEST_F(LogindPowerTest, LosingTheSystemBusReleasesTheSleepInhibitorWithOneLogLine) {
  start();
  followSleep();
  auto activity = power_->beginActivity(kReason);
  ASSERT_TRUE(until([&] { return fake_->openInhibitors("sleep") == 1 && fake_->openInhibitors("idle") == 1; }));
  // The manager has handed out both inhibitors; the bus goes only once their
  // answers have reached us too.
  ASSERT_TRUE(settle());
  fake_->stopSystemBus();
  ASSERT_TRUE(until([&] { return fake_->openInhibitors("sleep") == 0; }));
  EXPECT_EQ(log_.lines().size(), 1u) << ::testing::PrintToString(log_.lines());
  // The activity keeps what it holds and new ones hold the screen saver only.
  EXPECT_EQ(fake_->openInhibitors("idle"), 1);
  auto next = power_->beginActivity(kReason);
  ASSERT_TRUE(until([&] { return fake_->screenSaverInhibits().size() == 3; }));
  followSleep();
  queue_.runUntilIdle();
  // Those of before the loss and the settling one: none since.
  EXPECT_EQ(fake_->inhibitors().size(), 3u);
}

TEST(LogindPowerBusesTest, AddressesComeFromTheEnvironment) {
  struct Case {
    const char* system;
    const char* session;
    LogindPower::Buses expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, {"unix:path=/run/dbus/system_bus_socket", std::nullopt}},
      {"", "", {"unix:path=/run/dbus/system_bus_socket", std::nullopt}},
      {"unix:path=/tmp/a", "unix:path=/tmp/b", {"unix:path=/tmp/a", "unix:path=/tmp/b"}},
  };
  for (const auto& c : cases) {
    c.system ? setenv("DBUS_SYSTEM_BUS_ADDRESS", c.system, 1) : unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    c.session ? setenv("DBUS_SESSION_BUS_ADDRESS", c.session, 1) : unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const auto buses = LogindPower::Buses::fromEnvironment();
    EXPECT_EQ(buses.system, c.expected.system);
    EXPECT_EQ(buses.session, c.expected.session);
  }
}

}  // namespace
}  // namespace pelorin::power
