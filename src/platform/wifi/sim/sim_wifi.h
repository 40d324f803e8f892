#pragma once
// Wi-Fi answers the test scripts; counts the questions.
#include <functional>

#include "platform/wifi/wifi.h"

namespace pelorin::wifi {

class SimWiFi final : public WiFi {
 public:
  std::optional<Channel> channel;
  bool awdl = false;
  int channelQueries = 0;
  // Called at each question, on the asker's thread.
  std::function<void()> onChannelQuery;

  std::optional<Channel> currentChannel() override {
    ++channelQueries;
    if (onChannelQuery) onChannelQuery();
    return channel;
  }
  bool awdlUp() override { return awdl; }
};

}  // namespace pelorin::wifi
