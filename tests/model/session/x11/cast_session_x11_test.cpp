// Moving content on the test's own X server reaches the receiver simulator
// through the model's session: real capture, x264, sender and TLS channel.
#include <xcb/xcb.h>

#include <fstream>
#include <sstream>

#include "model/session/session_fixture.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "platform/encoder/ffmpeg/ffmpeg_compression_session.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

namespace pelorin::testing {
namespace {

// A block that moves over a background changing shade, one step per call.
class MovingBlock {
 public:
  explicit MovingBlock(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~MovingBlock() { xcb_disconnect(c_); }
  void step() {
    paint(0, 0, 1280, 720, 0x101830 + static_cast<std::uint32_t>(n_ % 16) * 0x040404);
    paint((n_ * 37) % 1160, (n_ * 23) % 620, 120, 100, 0x30E050);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    ++n_;
  }

 private:
  void paint(int x, int y, int width, int height, std::uint32_t pixel) {
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, screen_->root, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                            static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(c_, screen_->root, gc, 1, &r);
    xcb_free_gc(c_, gc);
  }
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  int n_ = 0;
};

TEST_F(CastSessionTest, TheDesktopReachesTheTVAsDecodableVideo) {
  auto server = TestXServer::xvfb(1280, 720);
  ASSERT_TRUE(server->running()) << server->failure();
  service = std::make_shared<platform::X11CaptureService>(server->display());
  encoderFactory = std::make_shared<encoder::ffmpeg::FfmpegEncoderFactory>();
  // The X11 capture takes no sound yet.
  environment = {{"ORVANTA_NO_AUDIO", "1"}};
  MovingBlock block(server->display());
  block.step();
  create();

  auto started = startSelected();
  auto frames = [&] { return simulator.frames(0).size(); };
  for (int i = 0; i < 900 && frames() < 30; ++i) {
    block.step();
    queue.advance(33ms);
    queue.runUntil([&] { return false; }, 30ms);
  }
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
