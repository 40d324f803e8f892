#pragma once
// Statistics that go nowhere: the wiring tests build a whole model and do
// not look at what it would send.
#include <json/value.h>

#include <optional>
#include <string>

#include "base/task.h"
#include "model/telemetry.h"

namespace pelorin::app {

struct NoTelemetry final : model::Telemetry {
  void signal(const std::string&, const Json::Value&, std::optional<double>) override {}
  base::Task<void> flush() override { co_return; }
};

}  // namespace pelorin::app
