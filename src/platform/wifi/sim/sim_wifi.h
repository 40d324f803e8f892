#pragma once
// Wi-Fi answers the test scripts; counts the questions.
#include "platform/wifi/wifi.h"

namespace pelorin::wifi {

class SimWiFi final : public WiFi {
 public:
  std::optional<Channel> channel;
  bool awdl = false;
  int channelQueries = 0;

  std::optional<Channel> currentChannel() override {
    ++channelQueries;
    return channel;
  }
  bool awdlUp() override { return awdl; }
};

}  // namespace pelorin::wifi
