// Moving content on the test's own X server reaches the receiver simulator
// through the model's session: real capture, x264, sender and TLS channel.
#include <fstream>
#include <sstream>

#include "model/session/session_fixture.h"
#include "model/session/x11/moving_block.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "capture/patient_encoder.h"
#include "platform/encoder/ffmpeg/ffmpeg_compression_session.h"
#include "support/event_wait.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

namespace pelorin::testing {
namespace {

TEST_F(CastSessionTest, TheDesktopReachesTheTVAsDecodableVideo) {
  auto server = TestXServer::xvfb(1280, 720);
  ASSERT_TRUE(server->running()) << server->failure();
  service = std::make_shared<platform::X11CaptureService>(server->display());
  // What the TV gets is checked here, not how fast: a picture a busy machine
  // takes seconds over is no stalled encoder.
  encoderFactory = patientEncoders();
  // Pictures only: the sound has a test of its own beside this one.
  environment = {{"ORVANTA_NO_AUDIO", "1"}};
  MovingBlock block(server->display());
  block.step();
  create();

  auto started = startSelected();
  auto frames = [&] { return simulator.frames(0).size(); };
  ASSERT_TRUE(waitForEvent("thirty pictures on the TV", [&] { return frames() >= 30; }, [&] {
    block.step();
    queue.advance(33ms);
    queue.runUntil([&] { return false; }, 30ms);
  })) << model->phase() << " / " << model->error().value_or("");
  ASSERT_TRUE(model->streaming()) << model->phase() << " / " << model->error().value_or("");
  ASSERT_GE(frames(), 30u);
  EXPECT_EQ(model->phase(), "En direct sur Salon");
  EXPECT_EQ(fake->bodies(FakeCastReceiver::kWebrtc).size(), 1u);
  stop();
  EXPECT_FALSE(model->error());

  const auto received = simulator.frames(0);
  ASSERT_TRUE(received.front().keyFrame);
  TempDir temp;
  const std::string path = (temp / "tv.h264").string();
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& frame : received) {
      out.write(reinterpret_cast<const char*>(frame.payload.data()), static_cast<std::streamsize>(frame.payload.size()));
    }
  }
  const auto decoded = runProcess({"ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"});
  EXPECT_EQ(decoded.exitCode, 0) << decoded.errors;
  const auto probe = runProcess({"ffprobe", "-v", "error", "-select_streams", "v", "-count_frames", "-show_entries",
                                 "stream=width,height,nb_read_frames", "-of", "csv=p=0", path});
  ASSERT_EQ(probe.exitCode, 0) << probe.errors;
  EXPECT_EQ(probe.output.substr(0, probe.output.find_first_of("\r\n")),
            "1280,720," + std::to_string(received.size()));
}

}  // namespace
}  // namespace pelorin::testing
