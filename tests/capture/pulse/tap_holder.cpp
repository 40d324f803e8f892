// Holds a muting tap on the server named by argv[1] until killed: the run
// that dies without stopping, for the repair test.
#include <unistd.h>

#include <cstdio>

#include "capture/system_audio_tap.h"
#include "platform/audio/pulse/pulse_audio_system.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string whyNot;
  auto system = pelorin::audio::PulseAudioSystem::connect(argv[1], whyNot);
  if (!system) {
    std::fprintf(stderr, "%s\n", whyNot.c_str());
    return 1;
  }
  pelorin::base::SerialQueue queue("app.pelorin.capture.audio");
  auto tap = pelorin::SystemAudioTap::make(*system, queue, false);
  tap->start(true);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}
