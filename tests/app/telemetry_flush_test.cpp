// The statistics flush as the quit races it: the service's task runs on the
// main queue, reports its end, and a cancellation reaches it.
#include <gtest/gtest.h>

#include "app/app_shell.h"
#include "base/task.h"
#include "base/virtual_main_queue.h"

namespace pelorin::app {
namespace {

using namespace std::chrono_literals;

struct SlowTelemetry final : model::Telemetry {
  void signal(const std::string&, const Json::Value&, std::optional<double>) override {}
  base::Task<void> flush() override {
    try {
      co_await base::sleep(10s);
      ++sent;
    } catch (const base::TaskCancelled&) {
      ++cancelled;
      throw;
    }
  }
  int sent = 0, cancelled = 0;
};

TEST(TelemetryFlush, EndsWithTheServicesFlushAndCancelsIt) {
  base::VirtualMainQueue queue;
  SlowTelemetry telemetry;
  TelemetryFlush flush(queue, telemetry);

  int done = 0;
  flush.flush([&] { ++done; });
  queue.advance(9s);
  EXPECT_EQ(done, 0);
  queue.advance(1s);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(telemetry.sent, 1);

  auto cancel = flush.flush([&] { ++done; });
  queue.advance(1s);
  cancel();
  queue.runUntilIdle();
  EXPECT_EQ(telemetry.cancelled, 1);
  queue.advance(20s);
  EXPECT_EQ(telemetry.sent, 1);
}

}  // namespace
}  // namespace pelorin::app
