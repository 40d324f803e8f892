// The capture backend follows the session; the consent's restore tokens
// survive in the settings.
#include "app/capture_backend.h"

#include <gtest/gtest.h>

namespace pelorin::app {
namespace {

TEST(CaptureBackend, FollowsTheSession) {
  struct Case {
    std::map<std::string, std::string> environment;
    CaptureBackend expected;
  };
  const Case cases[] = {
      {{}, CaptureBackend::x11},
      {{{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, CaptureBackend::x11},
      {{{"XDG_SESSION_TYPE", "wayland"}}, CaptureBackend::portal},
      // A Wayland desktop started without a session manager says so only here.
      {{{"XDG_SESSION_TYPE", "tty"}, {"WAYLAND_DISPLAY", "wayland-0"}}, CaptureBackend::portal},
      {{{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}}, CaptureBackend::x11},
  };
  for (const Case& c : cases) EXPECT_EQ(captureBackendFor(c.environment), c.expected);
}

TEST(CaptureBackend, RestoreTokensAreKeptPerSourceInTheSettings) {
  base::MemoryDefaults defaults;
  {
    SettingsConsentStore store(defaults);
    EXPECT_EQ(store.token("display:a"), "");
    store.remember("display:a", "11111111-2222-4333-8444-555555555555");
    store.remember("window", "66666666-7777-4888-8999-aaaaaaaaaaaa");
  }
  SettingsConsentStore again(defaults);
  EXPECT_EQ(again.token("display:a"), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(again.token("window"), "66666666-7777-4888-8999-aaaaaaaaaaaa");
  EXPECT_EQ(again.token("display:b"), "");
  // Something else under the key reads as no token.
  defaults.set("screenCastRestoreTokens", Json::Value(3));
  EXPECT_EQ(again.token("window"), "");
}

}  // namespace
}  // namespace pelorin::app
