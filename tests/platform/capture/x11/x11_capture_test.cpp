// The X11 capture backend against a real Xvfb that each test starts, with a
// client of the test's own that paints colour patches and a moving marker.
#include "platform/capture/x11/x11_capture_service.h"

#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/serial_queue.h"
#include "platform/capture/nv12_conversion.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

namespace pelorin::platform {
namespace {

using namespace std::chrono_literals;
using testing::runProcess;
using testing::TestXServer;

// Tests paint through a Painter, let the service's stream deliver into a Receiver, and wait on the
// Receiver's condition variable before looking at pictures. Painter calls end in a round trip, so
// the server has handled the painting when they return. The Receiver's mutex guards what the
// delivery queue and the test thread share. Expected pixels come from bt709, from a whole
// conversion of an X image, or from ffmpeg. ModeFlipper changes the screen layout under a running
// stream, and the last test brings up its own server with two outputs instead of using the
// fixture.
struct Rgb {
  int r, g, b;
};

// BT.709 limited range of a colour, from the defining formulas.
struct YCbCr {
  // Left unrounded, so that rounding is part of the tolerance of 2 used where pictures are
  // compared.
  double y, cb, cr;
};
// Red, for example, has luma 0.2126, which gives y = 16 + 219 * 0.2126 = 62.6, cb = 128 - 224 *
// 0.2126 / 1.8556 = 102.3 and cr = 128 + 224 * 0.7874 / 1.5748 = 240, the top of the chroma range.
YCbCr bt709(Rgb c) {
  const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
  const double luma = (kr * c.r + kg * c.g + kb * c.b) / 255.0;
  return {16 + 219 * luma, 128 + 224 * (c.b / 255.0 - luma) / (2 * (1 - kb)),
          128 + 224 * (c.r / 255.0 - luma) / (2 * (1 - kr))};
}

const Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255}, kGrey{128, 128, 128},
    kYellow{255, 255, 0}, kBlack{0, 0, 0};

// An X client of the test: windows, properties, painting.
class Painter {
 public:
  // `screen` points into setup data that the connection owns, so it is valid only until the
  // destructor disconnects.
  explicit Painter(const std::string& display) {
    c = xcb_connect(display.c_str(), nullptr);
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  }
  ~Painter() { xcb_disconnect(c); }

  // The values must stand in the order of their mask bits: background pixel before
  // override-redirect. A new window goes on top of its siblings, so the order of calls decides
  // what covers what. Windows belong to this connection, and the server destroys them when it
  // closes.
  xcb_window_t window(int x, int y, int width, int height, bool overrideRedirect) {
    const xcb_window_t id = xcb_generate_id(c);
    const std::uint32_t values[] = {screen->black_pixel, overrideRedirect ? 1u : 0u};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, id);
    sync();
    return id;
  }
  // Coordinates are relative to the window, and what falls outside it is clipped by the server.
  // The pixel is packed as 0xRRGGBB, yellow being 0xFFFF00, which takes a root visual with red in
  // the high byte.
  void fill(xcb_window_t window, int x, int y, int width, int height, Rgb colour) {
    const xcb_gcontext_t gc = xcb_generate_id(c);
    const std::uint32_t pixel = static_cast<std::uint32_t>(colour.r << 16 | colour.g << 8 | colour.b);
    xcb_create_gc(c, gc, window, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                               static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(c, window, gc, 1, &rect);
    xcb_free_gc(c, gc);
    sync();
  }
  // The 0 asks the server to create the atom if it does not exist, so an unknown name gives a
  // fresh atom that matches nothing rather than an error.
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                        nullptr);
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
  }
  // `count` is in units of `format` bits, not in bytes: one 32-bit process ID is a count of 1,
  // while text of format 8 is counted by the byte.
  void property(xcb_window_t window, const char* name, xcb_atom_t type, int format, const void* data, std::size_t count) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(name), type, static_cast<std::uint8_t>(format),
                        static_cast<std::uint32_t>(count), data);
    sync();
  }
  // The server handles one connection's requests in order, so once this reply is here all the
  // earlier ones have been carried out. Waiting for it also flushes requests still buffered on
  // this side.
  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

  xcb_connection_t* c;
  xcb_screen_t* screen;
};

// Receives samples and stop events of one stream.
class Receiver final : public StreamOutput, public StreamDelegate {
 public:
  // Runs on the queue given to addStreamOutput. Storing the shared pointer keeps the picture in
  // use, and replacing `latest` lets the one before go unless it is also in `kept`.
  void didOutputSample(CaptureStream&, const CaptureSample& sample, StreamOutputType) override {
    std::lock_guard lock(mutex_);
    latest = sample.picture;
    times.push_back(sample.presentationTime);
    if (keepPictures) kept.push_back(sample.picture);
    changed_.notify_all();
  }
  void didStopWithError(CaptureStream&, const CaptureError& error) override {
    std::lock_guard lock(mutex_);
    stopped = error;
    changed_.notify_all();
  }
  // `done` runs with mutex_ held, so it may read the fields directly but must not call count(),
  // which would lock the same mutex again. On a timeout the result is what `done` says at that
  // moment.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, done);
  }
  // Takes the lock itself, so the caller must not be holding it.
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return times.size();
  }

  // Public because tests lock it themselves when they read several fields that must belong
  // together, or look at a picture's pixels.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<const video::Picture> latest;
  std::vector<base::MediaTime> times;
  bool keepPictures = false;
  std::vector<std::shared_ptr<const video::Picture>> kept;
  std::optional<CaptureError> stopped;
};

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    server = TestXServer::xvfb(1280, 720);
    ASSERT_TRUE(server->running()) << server->failure();
    painter = std::make_unique<Painter>(server->display());
    // A window the test plays with, then the patches over the whole screen on top of it.
    victim = painter->window(100, 400, 200, 100, true);
    painter->fill(victim, 0, 0, 200, 100, kYellow);
    // Mapped after the victim, the canvas hides it entirely. The victim still counts as a mapped
    // window, which the tests of window lists and covered windows need.
    canvas = painter->window(0, 0, 1280, 720, true);
    painter->fill(canvas, 0, 0, 320, 360, kRed);
    painter->fill(canvas, 320, 0, 320, 360, kGreen);
    painter->fill(canvas, 640, 0, 320, 360, kBlue);
    painter->fill(canvas, 960, 0, 320, 360, kWhite);
    painter->fill(canvas, 0, 360, 1280, 360, kGrey);
    // The geometry gives pixels and millimetres for each side, then the position; "none" ties the
    // monitor to no output. It takes in x 640 to 1279 and y 0 to 359: blue on its left half, white
    // on its right.
    xrandr({"--setmonitor", "TV", "640/169x360/95+640+0", "none"});
    service = std::make_shared<X11CaptureService>(server->display());
  }

  // A failed ASSERT leaves only this helper; the calling test runs on with the failure recorded.
  void xrandr(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"xrandr", "-d", server->display()});
    auto result = runProcess(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.errors;
  }

  ShareableContent content() {
    // If the answer is an error, the expectation records it and std::get then throws, which ends
    // the test.
    auto answer = service->readContent(false);
    EXPECT_TRUE(std::holds_alternative<ShareableContent>(answer));
    return std::get<ShareableContent>(answer);
  }
  // A display's ID is the atom of its monitor's name, so the name is looked up through the server.
  // The content is read anew on each call, so the frame is the one of the current layout.
  ShareableDisplay display(const std::string& name) {
    const xcb_atom_t atom = painter->atom(name.c_str());
    for (const auto& d : content().displays) {
      if (d.displayID == atom) return d;
    }
    ADD_FAILURE() << "no monitor " << name;
    return {};
  }

  static StreamConfiguration configuration(int width, int height, int fps, bool cursor = false) {
    StreamConfiguration c;
    c.width = width;
    c.height = height;
    // One `fps`th of a second: 10 gives 100 ms between pictures.
    c.minimumFrameInterval = base::MediaTime::make(1, fps);
    c.showsCursor = cursor;
    c.scalesToFit = true;
    return c;
  }

  // Returns once the stream has answered its start. The output is added before that, so the first
  // picture has somewhere to go, and the same receiver also takes the stop event as delegate.
  std::shared_ptr<CaptureStream> start(const ContentFilter& filter, const StreamConfiguration& c) {
    auto stream = service->makeStream(filter, c, receiver);
    stream->addStreamOutput(receiver, StreamOutputType::screen, queue);
    // Two layers: the outer one is empty until the callback has run, the inner one is empty when
    // the start succeeded. After a timeout value_or makes the second expectation hold, so only the
    // wait is reported.
    std::optional<std::optional<CaptureError>> result;
    std::mutex m;
    std::condition_variable cv;
    stream->startCapture([&](std::optional<CaptureError> error) {
      std::lock_guard lock(m);
      result = error;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return result.has_value(); }));
    EXPECT_EQ(result.value_or(std::nullopt), std::nullopt);
    return stream;
  }

  // Moves a small marker on the canvas until `done` (each move is a change).
  bool moveMarkerUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (int step = 0; std::chrono::steady_clock::now() < deadline; ++step) {
      // The marker steps through x 700, 710 up to 890 and starts over after 20 steps, so it stays
      // on the TV monitor. Being 8 wide, it never overlaps its last place.
      const int x = 700 + (step % 20) * 10;
      // Wipes the old marker by painting the whole strip blue across the monitor, including the
      // part over its white half. Tests that look for white there must not use these rows.
      painter->fill(canvas, 640, 300, 640, 20, kBlue);
      painter->fill(canvas, x, 300, 8, 8, kBlack);
      // `done` is checked under the receiver's lock, and the 5 ms wait also sets the pace of the
      // moves.
      if (receiver->waitFor(done, 5ms)) return true;
    }
    return false;
  }

  static void expectColour(const video::Picture& picture, int x, int y, Rgb colour) {
    const YCbCr expected = bt709(colour);
    SCOPED_TRACE(::testing::Message() << "at " << x << "," << y);
    EXPECT_NEAR(picture.plane(0)[y * picture.stride(0) + x], expected.y, 2);
    // A chroma row serves two picture rows, and a Cb, Cr pair serves two columns and starts at an
    // even byte. For (637, 357) that is row 178, with Cb at byte 636 and Cr at 637.
    const std::uint8_t* uv = picture.plane(1) + (y / 2) * picture.stride(1) + (x & ~1);
    EXPECT_NEAR(uv[0], expected.cb, 2);
    EXPECT_NEAR(uv[1], expected.cr, 2);
  }

  // Members are destroyed in reverse order, so the service and the painter go while the server
  // object is still there.
  std::unique_ptr<TestXServer> server;
  std::unique_ptr<Painter> painter;
  xcb_window_t victim = 0, canvas = 0;
  std::shared_ptr<X11CaptureService> service;
  base::SerialQueue queue{"app.pelorin.capture"};
  std::shared_ptr<Receiver> receiver = std::make_shared<Receiver>();
};

TEST_F(X11Capture, ContentListsMonitorsAndTheWindowManagersClients) {
  // No window manager runs on this server, so the test sets the root's client list itself.
  const xcb_window_t clients[] = {victim};
  painter->property(painter->screen->root, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW, 32, clients, 1);
  // The control characters \x01 and \n should vanish and the stray byte \xFF should become U+FFFD,
  // whose UTF-8 form is EF BF BD.
  const std::string title = "Fenêtre\x01 de\n test\xFF";
  painter->property(victim, "_NET_WM_NAME", painter->atom("UTF8_STRING"), 8, title.data(), title.size());
  const std::uint32_t pid = 4242;
  painter->property(victim, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, &pid, 1);
  // Two strings, instance and class, each ended by a zero byte. sizeof counts both zeros, 12 bytes
  // in all, and the class, the second one, is the name expected below.
  const char wmClass[] = "essai\0Essai";
  painter->property(victim, "WM_CLASS", XCB_ATOM_STRING, 8, wmClass, sizeof wmClass);

  const ShareableContent found = content();
  const ShareableDisplay tv = display("TV");
  EXPECT_EQ(tv.frame, (CaptureRect{640, 0, 640, 360}));
  EXPECT_FALSE(tv.uuid.empty());
  ASSERT_EQ(found.windows.size(), 1u);
  const ShareableWindow& window = found.windows[0];
  EXPECT_EQ(window.windowID, victim);
  EXPECT_EQ(window.frame, (CaptureRect{100, 400, 200, 100}));
  EXPECT_EQ(window.title, "Fenêtre de test\xEF\xBF\xBD");
  EXPECT_TRUE(window.onScreen);
  ASSERT_TRUE(window.owningApplication.has_value());
  EXPECT_EQ(window.owningApplication->processID, 4242);
  EXPECT_EQ(window.owningApplication->applicationName, "Essai");
}

// The desktop's background and its docks and panels are no source to share.
TEST_F(X11Capture, DesktopWindowsDocksAndPanelsAreLeftOutWhenAsked) {
  const xcb_window_t background = painter->window(0, 0, 1280, 720, false);
  const xcb_window_t panel = painter->window(0, 690, 1280, 30, false);
  const xcb_window_t clients[] = {background, victim, panel};
  painter->property(painter->screen->root, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW, 32, clients, 3);
  const xcb_atom_t desktop = painter->atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  painter->property(background, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, 32, &desktop, 1);
  // A panel may name more than one type; any of them counts.
  const xcb_atom_t panelTypes[] = {painter->atom("_KDE_NET_WM_WINDOW_TYPE_OVERRIDE"),
                                   painter->atom("_NET_WM_WINDOW_TYPE_DOCK")};
  painter->property(panel, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, 32, panelTypes, 2);
  const xcb_atom_t normal = painter->atom("_NET_WM_WINDOW_TYPE_NORMAL");
  painter->property(victim, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, 32, &normal, 1);

  auto listed = [&](bool excludingDesktopWindows) {
    std::vector<xcb_window_t> ids;
    auto answer = service->readContent(true, excludingDesktopWindows);
    EXPECT_TRUE(std::holds_alternative<ShareableContent>(answer));
    if (const auto* content = std::get_if<ShareableContent>(&answer)) {
      for (const auto& window : content->windows) ids.push_back(window.windowID);
    }
    return ids;
  };
  EXPECT_EQ(listed(true), std::vector<xcb_window_t>{victim});
  // The full list keeps the order of the root's client list, which here is not the order in which
  // the windows were made.
  EXPECT_EQ(listed(false), (std::vector<xcb_window_t>{background, victim, panel}));
}

// Destroying the service waits for the content readers it started: no
// answer comes once it is gone (in a program that ends, the queue the answer
// is posted to goes next).
TEST_F(X11Capture, NoContentAnswerComesAfterTheServiceIsGone) {
  // Atomic, since the answers may come on threads other than the test's.
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i) {
    service->shareableContent(true, true, [&](CaptureService::ContentResult result) {
      // Makes it likely that readers are still busy when the service is dropped, so that a
      // destructor which did not wait would leave the count below 3.
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(std::holds_alternative<ShareableContent>(result));
      ++answered;
    });
  }
  // The count is read right after this with no further wait, so the destructor itself has to have
  // waited for all three.
  service.reset();
  EXPECT_EQ(answered, 3);
}

TEST_F(X11Capture, KnownColoursComeOutAsBt709WhateverTheScaling) {
  struct Point {
    int x, y;
    Rgb colour;
  };
  struct Case {
    const char* name;
    // Called only when its case runs, because making a filter can have effects: the last one maps
    // another window over the monitor.
    std::function<ContentFilter()> filter;
    int width, height;
    std::vector<Point> points;
    std::function<void()> afterStart = [] {};
  };
  // Points are in picture coordinates. In the halved screen (80, 90) shows the screen's (160,
  // 180), which is red. A 640 by 360 monitor in 640 by 480 leaves 120 rows, 60 above and 60 below,
  // so rows 30 and 450 are black.
  const std::vector<Case> cases = {
      {"monitor at its own size", [&] { return ContentFilter::ofDisplay(display("TV")); }, 640, 360,
       {{160, 180, kBlue}, {480, 180, kWhite}, {2, 2, kBlue}, {637, 357, kWhite}}},
      {"whole screen halved", [&] { return ContentFilter::ofDisplay(display("screen")); }, 640, 360,
       {{80, 90, kRed}, {240, 90, kGreen}, {400, 90, kBlue}, {560, 90, kWhite}, {320, 270, kGrey}}},
      {"monitor with bars", [&] { return ContentFilter::ofDisplay(display("TV")); }, 640, 480,
       {{320, 30, kBlack}, {160, 240, kBlue}, {480, 240, kWhite}, {320, 450, kBlack}}},
      {"covered window", [&] { return ContentFilter::ofWindow({victim, {}, "", true, std::nullopt}); }, 200, 100,
       {{100, 50, kYellow}, {4, 4, kYellow}},
       // Covered, its pixels were lost: it paints again once redirected, as on an Expose.
       [&] { painter->fill(victim, 0, 0, 200, 100, kYellow); }},
      {"excluded window painted black", [&] {
         ShareableWindow cover{canvas, {}, "", true, std::nullopt};
         // Only a part of the screen: a window over the TV monitor's left half.
         const xcb_window_t left = painter->window(640, 0, 320, 360, true);
         // The canvas beneath is blue here as well, so black at (160, 180) can only come from the
         // exclusion, not from a window missed or seen through.
         painter->fill(left, 0, 0, 320, 360, kBlue);
         cover.windowID = left;
         return ContentFilter::ofDisplay(display("TV"), {cover});
       },
       640, 360, {{160, 180, kBlack}, {480, 180, kWhite}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh receiver for each case, so that no picture of the case before can satisfy the wait.
    receiver = std::make_shared<Receiver>();
    auto stream = start(c.filter(), configuration(c.width, c.height, 30));
    c.afterStart();
    // The first picture may be older than the repaint in afterStart, so the wait is for the first
    // point to have its luma, not just for any picture.
    const YCbCr first = bt709(c.points[0].colour);
    ASSERT_TRUE(receiver->waitFor([&] {
      const auto& p = receiver->latest;
      return p && std::abs(p->plane(0)[c.points[0].y * p->stride(0) + c.points[0].x] - first.y) <= 2;
    }));
    // Held to the end of the case, so the stream cannot replace `latest` while its pixels are
    // compared.
    std::lock_guard lock(receiver->mutex_);
    const video::Picture& picture = *receiver->latest;
    ASSERT_TRUE(picture.hasSize(c.width, c.height));
    EXPECT_EQ(picture.attachments, (video::ColorAttachments{1, 1, 1}));
    for (const Point& p : c.points) expectColour(picture, p.x, p.y, p.colour);
  }
}

TEST_F(X11Capture, AStillScreenGivesNoPictureAndChangesArePaced) {
  auto stream = start(ContentFilter::ofDisplay(display("TV")), configuration(640, 360, 10, true));
  // The first picture comes without any change on the screen; later ones need one.
  ASSERT_TRUE(receiver->waitFor([&] { return receiver->times.size() == 1; }));
  // Nothing changes: no second picture (a slow machine only makes this easier).
  EXPECT_FALSE(receiver->waitFor([&] { return receiver->times.size() > 1; }, 400ms));
  // Moves come about every 5 ms, far faster than the stream's 100 ms, so without pacing the gaps
  // would be much shorter.
  ASSERT_TRUE(moveMarkerUntil([&] { return receiver->times.size() >= 5; }));
  std::lock_guard lock(receiver->mutex_);
  for (std::size_t i = 1; i < receiver->times.size(); ++i) {
    // Times are in nanoseconds, so the interval of a tenth of a second is 100'000'000.
    const auto gap = receiver->times[i].value - receiver->times[i - 1].value;
    EXPECT_GE(gap, 100'000'000) << i;
  }
}

TEST_F(X11Capture, TheConsumerHoldsAtMostQueueDepthPictures) {
  receiver->keepPictures = true;
  auto c = configuration(640, 360, 60);
  c.queueDepth = 2;
  auto stream = start(ContentFilter::ofDisplay(display("TV")), c);
  // From here both pictures the depth allows are held by the receiver.
  ASSERT_TRUE(moveMarkerUntil([&] { return receiver->kept.size() >= 2; }));
  const auto deadline = std::chrono::steady_clock::now() + 300ms;
  // The screen keeps changing for 300 ms, about 18 intervals at 60 pictures a second, so a stream
  // that ignored the limit would have had ample time to deliver a third.
  moveMarkerUntil([&] { return std::chrono::steady_clock::now() > deadline; });
  {
    std::lock_guard lock(receiver->mutex_);
    EXPECT_EQ(receiver->kept.size(), 2u);
    receiver->kept.clear();
    // `latest` shares one of the two pictures, so clearing `kept` alone would give only the other
    // one back.
    receiver->latest.reset();
    receiver->keepPictures = false;
  }
  // Two pictures have been counted so far; a third shows that the stream goes on once its pictures
  // are free again.
  EXPECT_TRUE(moveMarkerUntil([&] { return receiver->times.size() >= 3; }));
}

TEST_F(X11Capture, StreamsStopWithTheirCodeWhenTheirContentOrServerGoes) {
  struct Case {
    const char* name;
    bool window;
    std::function<void()> remove;
    int code;
  };
  // Declared outside the loop because the killing case fills in victimOfKill only when it runs,
  // while its `remove` was built beforehand with a reference to it.
  std::unique_ptr<Painter> other;
  xcb_window_t victimOfKill = 0;
  // The order matters: nothing can run after the server is gone, so that case is last.
  const std::vector<Case> cases = {
      {"monitor deleted", false, [&] { xrandr({"--delmonitor", "TV"}); }, kCaptureContentGone},
      {"window killed", true,
       [&] {
         // The tool finds the server through DISPLAY, which `env` sets for this one command.
         auto result = runProcess({"env", "DISPLAY=" + server->display(), "xdotool", "windowkill",
                                   std::to_string(victimOfKill)});
         EXPECT_EQ(result.exitCode, 0) << result.errors;
       },
       kCaptureContentGone},
      {"server killed", false, [&] { server.reset(); }, kCaptureConnectionInterrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case deleted the monitor, so the server case, the one whose name begins with "s",
    // has to set it up again.
    if (c.name[0] == 's') xrandr({"--setmonitor", "TV", "640/169x360/95+640+0", "none"});
    receiver = std::make_shared<Receiver>();
    ContentFilter filter;
    if (!c.window) {
      filter = ContentFilter::ofDisplay(display("TV"));
    } else {
      // A window of another client, which xdotool's kill disconnects.
      other = std::make_unique<Painter>(server->display());
      victimOfKill = other->window(10, 10, 100, 100, true);
      filter = ContentFilter::ofWindow({victimOfKill, {}, "", true, std::nullopt});
    }
    auto stream = start(filter, configuration(320, 180, 30));
    // Waits until the stream really delivers, so that the removal hits a running stream and not
    // one still starting.
    ASSERT_TRUE(receiver->waitFor([&] { return receiver->latest != nullptr; }));
    c.remove();
    ASSERT_TRUE(receiver->waitFor([&] { return receiver->stopped.has_value(); }));
    EXPECT_EQ(receiver->stopped->domain, kCaptureErrorDomain);
    EXPECT_EQ(receiver->stopped->code, c.code);
    EXPECT_FALSE(receiver->stopped->description.empty());
    // Stopping or dropping a stopped stream neither hangs nor crashes.
    bool completed = false;
    // The completion is expected to run before stopCapture returns for a stream already stopped:
    // the plain bool is read straight after it.
    stream->stopCapture([&](std::optional<CaptureError>) { completed = true; });
    EXPECT_TRUE(completed);
  }
}



// Switches the output "screen" between its own mode and a quarter-size one in
// one grab of the server, as a display service does: the screen shrinks with
// the small mode and grows back with the large one.
class ModeFlipper {
 public:
  explicit ModeFlipper(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        c_, xcb_randr_get_screen_resources_current(c_, root_), nullptr);
    // The first output listed is the one flipped. The arrays lie inside the replies, so IDs are
    // copied out before the replies are freed.
    output_ = xcb_randr_get_screen_resources_current_outputs(resources)[0];
    auto* info = xcb_randr_get_output_info_reply(
        c_, xcb_randr_get_output_info(c_, output_, resources->config_timestamp), nullptr);
    crtc_ = info->crtc;
    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(resources);
    // Modes are found by size, so the small one must have been added to the server before this
    // object is built; otherwise small_ stays 0.
    for (int i = 0; i < resources->num_modes; ++i) {
      if (modes[i].width == 1280 && modes[i].height == 720) large_ = modes[i].id;
      if (modes[i].width == 640 && modes[i].height == 360) small_ = modes[i].id;
    }
    std::free(info);
    std::free(resources);
  }
  ~ModeFlipper() { xcb_disconnect(c_); }
  // Zero is no valid ID, so this is false when a mode was not found or the output is not driven by
  // a CRTC.
  bool ready() const { return crtc_ != 0 && large_ != 0 && small_ != 0; }

  // The CRTC must fit inside the screen at every step. Shrinking therefore sets the mode first and
  // the screen size after it; growing enlarges the screen first. The grab keeps other clients from
  // seeing the state between the two.
  void flip(bool small) {
    xcb_grab_server(c_);
    if (small) {
      setCrtc(small_);
      setScreenSize(640, 360);
    } else {
      setScreenSize(1280, 720);
      setCrtc(large_);
    }
    xcb_ungrab_server(c_);
    // Waits until the server has handled the ungrab, so one flip is complete before the caller
    // goes on.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  void setCrtc(xcb_randr_mode_t mode) {
    // Read anew each time, because the server refuses a change that carries an outdated
    // configuration timestamp, and each flip may have moved it.
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        c_, xcb_randr_get_screen_resources_current(c_, root_), nullptr);
    auto* reply = xcb_randr_set_crtc_config_reply(
        c_,
        xcb_randr_set_crtc_config(c_, crtc_, XCB_CURRENT_TIME, resources->config_timestamp, 0, 0, mode,
                                  XCB_RANDR_ROTATION_ROTATE_0, 1, &output_),
        nullptr);
    EXPECT_TRUE(reply && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS);
    std::free(reply);
    std::free(resources);
  }
  void setScreenSize(std::uint16_t width, std::uint16_t height) {
    // The last two values are the size in millimetres: 640 by 360 pixels become 160 by 90. The
    // checked form waits for the server's verdict, and a null error means success.
    auto* error = xcb_request_check(c_, xcb_randr_set_screen_size_checked(c_, root_, width, height, width / 4,
                                                                           height / 4));
    EXPECT_EQ(error, nullptr);
    std::free(error);
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_randr_output_t output_ = 0;
  xcb_randr_crtc_t crtc_ = 0;
  xcb_randr_mode_t large_ = 0, small_ = 0;
};

// Another client may change the layout between a stream reading its
// display's area and grabbing it: after a shrink the screen no longer holds
// the rectangle asked for. The stream takes the display's new area and goes
// on; it never ends for it. Many flips while the screen keeps changing give
// such a grab every chance to come.
TEST_F(X11Capture, ALayoutChangedUnderAGrabEndsNoStream) {
  // A clock of 17.86 MHz over 800 by 372 dots, blanking included, gives 60 pictures a second. The
  // mode is created first, then attached to the output.
  xrandr({"--newmode", "m640", "17.86", "640", "656", "720", "800", "360", "363", "368", "372"});
  xrandr({"--addmode", "screen", "m640"});
  ModeFlipper flipper(server->display());
  ASSERT_TRUE(flipper.ready());
  auto stream = start(ContentFilter::ofDisplay(display("screen")), configuration(640, 360, 60));
  ASSERT_TRUE(receiver->waitFor([&] { return receiver->latest != nullptr; }));

  // Atomic, as the test thread clears it while the painting thread reads it.
  std::atomic<bool> painting = true;
  std::thread busy([&] {
    // Painting goes through a connection of its own, which is held up whenever the flipper has the
    // server grabbed. Any client may draw into the canvas by its ID.
    Painter own(server->display());
    // Red and blue alternate, so each fill really changes pixels and gives the stream a reason to
    // grab.
    for (int i = 0; painting; ++i) own.fill(canvas, 0, 0, 640, 360, i % 2 ? kRed : kBlue);
  });
  for (int flip = 0; flip < 2000; ++flip) {
    // Even steps go small and odd ones large, so the full run of 2000 ends with the large mode in
    // place.
    flipper.flip(flip % 2 == 0);
    // Taken only after the flip, so deliveries are not held up while the layout changes.
    std::lock_guard lock(receiver->mutex_);
    if (receiver->stopped) break;
  }
  // Counted after the last flip, so the wait that follows asks for a picture made in the final
  // layout. The painting thread is still running then, to bring about the change it needs.
  const std::size_t seen = receiver->count();
  EXPECT_TRUE(receiver->waitFor([&] { return receiver->times.size() > seen || receiver->stopped; }));
  painting = false;
  // A joinable thread destroyed ends the program, so nothing between its start and this line may
  // leave the test early; that is why the check above is an EXPECT.
  busy.join();
  std::lock_guard lock(receiver->mutex_);
  // The description is read only if the check fails, which is just when there is an error to read
  // it from.
  EXPECT_FALSE(receiver->stopped) << receiver->stopped->description;
  EXPECT_GT(receiver->times.size(), seen);
}

// Shared-memory segments of this process as /proc lists them: their
// permission bits (octal text).
std::vector<std::string> ourSegments() {
  std::ifstream list("/proc/sysvipc/shm");
  std::string line;
  std::getline(list, line);  // header
  std::vector<std::string> perms;
  while (std::getline(list, line)) {
    std::istringstream fields(line);
    std::string key, id, mode, size, creator;
    fields >> key >> id >> mode >> size >> creator;
    // Segments made by other processes, the X server among them, do not count.
    if (creator == std::to_string(getpid())) perms.push_back(mode);
  }
  return perms;
}

TEST_F(X11Capture, SharedMemoryIsOwnerOnlyAndGoesWithTheStream) {
  // Starts from none, so a segment found later belongs to the stream made here.
  ASSERT_TRUE(ourSegments().empty());
  {
    auto stream = start(ContentFilter::ofDisplay(display("TV")), configuration(640, 360, 30));
    ASSERT_TRUE(receiver->waitFor([&] { return receiver->latest != nullptr; }));
    const auto segments = ourSegments();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0], "1600");  // owner read and write, and already marked for removal (01000)
  }
  // Marked for removal once attached: it goes when both sides let go.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ourSegments().empty() && std::chrono::steady_clock::now() < deadline) {
    painter->sync();  // a round trip: the server has handled our detach by then
  }
  EXPECT_TRUE(ourSegments().empty());
}

// The same area grabbed by ffmpeg's x11grab and brought to the picture size
// by its scale and pad filters (BT.709, limited range): an independent
// reference of what a stream should deliver.
TEST_F(X11Capture, PicturesMatchAnFfmpegGrabThroughScaleAndPad) {
  // Some texture over the grey half, so the comparison has edges to see.
  for (int i = 0; i < 48; ++i) {
    // Twelve patches to a row, four rows. Patch 13 lies at (124, 460) with colour (177, 237, 171),
    // and the last ends at (1224, 660), inside the grey half. The TV monitor shows none of them.
    painter->fill(canvas, 20 + (i % 12) * 104, 380 + (i / 12) * 80, 60, 40,
                  {(i * 53) % 256, (i * 97) % 256, (i * 151) % 256});
  }
  struct Case {
    const char* name;
    const char* monitor;
    CaptureRect area;
    int width, height;
    std::string filters;
  };
  // A filter text ends in a comma because the colour conversion is appended to it, and is empty
  // where no scaling is needed. The pad filter puts the 360 rows at row 60 of 480, between equal
  // bars.
  const std::vector<Case> cases = {
      {"monitor, same size", "TV", {640, 0, 640, 360}, 640, 360, ""},
      {"screen halved", "screen", {0, 0, 1280, 720}, 640, 360, "scale=640:360:flags=bilinear,"},
      {"screen into 4:3 with bars", "screen", {0, 0, 1280, 720}, 640, 480,
       "scale=640:360:flags=bilinear,pad=640:480:0:60:black,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver = std::make_shared<Receiver>();
    auto stream = start(ContentFilter::ofDisplay(display(c.monitor)), configuration(c.width, c.height, 30));
    ASSERT_TRUE(receiver->waitFor([&] { return receiver->latest != nullptr; }));

    testing::TempDir dir;
    const std::string out = (dir / "reference.nv12").string();
    auto result = runProcess({"ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size",
                              std::to_string(c.area.width) + "x" + std::to_string(c.area.height), "-i",
                              server->display() + "+" + std::to_string(c.area.x) + "," + std::to_string(c.area.y),
                              "-frames:v", "1", "-vf",
                              c.filters + "scale=out_color_matrix=bt709:out_range=tv,format=nv12", "-f", "rawvideo",
                              out});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    std::ifstream file(out, std::ios::binary);
    const std::vector<std::uint8_t> reference((std::istreambuf_iterator<char>(file)), {});
    // NV12 has one luma byte a pixel and half as many chroma bytes: 640 * 360 * 3 / 2 = 345600. A
    // short file would otherwise be read past its end below.
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(c.width) * c.height * 3 / 2);

    std::lock_guard lock(receiver->mutex_);
    const video::Picture& picture = *receiver->latest;
    double squares = 0;
    std::size_t count = 0;
    for (int plane = 0; plane < 2; ++plane) {
      // The reference is packed without strides, its chroma directly after its luma. A chroma row
      // has as many bytes as a luma row, so one loop over c.width serves both planes.
      const std::uint8_t* ref = reference.data() + (plane ? c.width * c.height : 0);
      for (int y = 0; y < picture.planeRows(plane); ++y) {
        for (int x = 0; x < c.width; ++x) {
          const double d = picture.plane(plane)[y * picture.stride(plane) + x] - ref[y * c.width + x];
          squares += d * d;
          ++count;
        }
      }
    }
    const double mse = squares / static_cast<double>(count);
    // The floor of 35 dB allows a mean squared error of about 20.6, or roughly 4.5 levels a byte.
    // Equal pictures have no error to divide by and get 99.
    const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
    EXPECT_GE(psnr, 35) << "mse " << mse;
  }
}

// Pooled pictures get only what changed since they were last filled: after
// each change (patches, a window moved across the display, the pointer
// moved), once the screen is still, the latest picture is what a whole
// conversion of the screen gives, the pointer's own square apart.
TEST_F(X11Capture, PicturesUpdatedWhereTheScreenChangedEqualAWholeConversion) {
  const CaptureRect area{640, 0, 640, 360};
  auto stream = start(ContentFilter::ofDisplay(display("TV")), configuration(area.width, area.height, 60, true));
  ASSERT_TRUE(receiver->waitFor([&] { return receiver->latest != nullptr; }));
  std::uint32_t seed = 17;
  // Gives a value from 0 to limit - 1. The low 8 bits of the sequence are dropped, as they repeat
  // soonest.
  auto next = [&](int limit) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(limit));
  };
  std::set<std::uint32_t> surfaces;
  for (int step = 0; step < 12; ++step) {
    SCOPED_TRACE(step);
    // One to three patches, depending on the step, so damage comes both alone and in several
    // pieces.
    for (int patch = 0; patch <= step % 3; ++patch) {
      // Starts up to 20 pixels left of the display, and with a width of up to 90 may also pass its
      // right edge, so damage has to be cut to the captured area.
      painter->fill(canvas, area.x - 20 + next(area.width), next(area.height), 1 + next(90), 1 + next(50),
                    {next(256), next(256), next(256)});
    }
    // Steps 1, 5 and 9. The window is 200 wide and may land across an edge of the display.
    if (step % 4 == 1) {
      // Above the canvas now, then moved: the place it left changes too.
      const std::uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(painter->c, victim, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      const std::uint32_t place[] = {static_cast<std::uint32_t>(area.x - 50 + next(area.width)),
                                     static_cast<std::uint32_t>(next(area.height))};
      xcb_configure_window(painter->c, victim, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
    }
    // At least 40 pixels from each edge of the display, so the square left out of the comparison
    // lies wholly inside the picture.
    const int pointerX = area.x + 40 + next(area.width - 80), pointerY = 40 + next(area.height - 80);
    xcb_warp_pointer(painter->c, XCB_NONE, painter->screen->root, 0, 0, 0, 0, static_cast<std::int16_t>(pointerX),
                     static_cast<std::int16_t>(pointerY));
    // All the changes are done once this returns, so the image read next shows the state that the
    // pictures must reach.
    painter->sync();
    // Still from here on. The reference: the whole area, converted at once.
    auto* image = xcb_get_image_reply(painter->c,
                                      xcb_get_image(painter->c, XCB_IMAGE_FORMAT_Z_PIXMAP, painter->screen->root,
                                                    static_cast<std::int16_t>(area.x), 0, 640, 360, ~0u),
                                      nullptr);
    ASSERT_NE(image, nullptr);
    auto whole = video::Picture::make(area.width, area.height);
    // The rows are taken as 4 bytes a pixel without padding, 2560 bytes each. The copy into
    // `whole` is finished before the image is freed.
    convertToNV12(xcb_get_image_data(image), area.width * 4, area.width, area.height, *whole,
                  {0, 0, area.width, area.height});
    std::free(image);
    // The pointer drawn in the pictures is no part of the grab: its square
    // around the hot spot is left out.
    const int px = pointerX - area.x, py = pointerY;
    auto pointer = [&](int x, int y) { return x >= px - 34 && x < px + 34 && y >= py - 34 && y < py + 34; };
    auto differences = [&](const video::Picture& picture) {
      int count = 0;
      for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
          if (pointer(x, y)) continue;
          count += picture.plane(0)[y * picture.stride(0) + x] != whole->plane(0)[y * whole->stride(0) + x];
          // Two picture rows share a chroma row, so it is compared on even rows only; x runs over
          // its Cb and Cr bytes alike.
          if (y % 2 == 0) {
            count += picture.plane(1)[(y / 2) * picture.stride(1) + x] != whole->plane(1)[(y / 2) * whole->stride(1) + x];
          }
        }
      }
      return count;
    };
    // A picture grabbed during the changes may miss the last of them, whose
    // damage then brings another grab; a region left stale stays so, since
    // nothing changes any more.
    for (;;) {
      // Held from the comparison into the wait, which gives it up only while sleeping, so no
      // picture can arrive unnoticed between the two.
      std::unique_lock lock(receiver->mutex_);
      const int left = differences(*receiver->latest);
      if (left == 0) {
        // Notes which surface was found right. With only one ever in use, the updating of a
        // picture that has missed some changes would not be tested.
        surfaces.insert(receiver->latest->surfaceID());
        break;
      }
      const std::size_t seen = receiver->times.size();
      ASSERT_TRUE(receiver->changed_.wait_for(lock, 10s, [&] { return receiver->times.size() > seen; }))
          << left << " bytes differ from a whole conversion and no newer picture came";
    }
  }
  EXPECT_GE(surfaces.size(), 2u) << "the pool's pictures took turns";
}

// Xorg with the dummy driver: two outputs of different sizes are two
// displays, and switching one off stops its stream alone.
TEST(X11CaptureOutputs, EachOutputIsADisplayAndAnOutputSwitchedOffStopsItsStream) {
  auto server = TestXServer::xorgDummy();
  ASSERT_TRUE(server->running()) << server->failure();
  auto xrandr = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"xrandr", "-d", server->display()});
    auto result = runProcess(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.errors;
  };
  // 74.25 MHz over 1650 by 750 dots is 60 pictures a second. Placing the output at 1920 puts it to
  // the right of the first, making a screen of 3200 by 1080.
  xrandr({"--newmode", "m1280", "74.25", "1280", "1390", "1430", "1650", "720", "725", "730", "750"});
  xrandr({"--addmode", "DUMMY1", "m1280"});
  xrandr({"--output", "DUMMY1", "--mode", "m1280", "--pos", "1920x0"});
  Painter painter(server->display());
  const xcb_window_t canvas = painter.window(0, 0, 3200, 1080, true);
  painter.fill(canvas, 0, 0, 1920, 1080, kRed);
  painter.fill(canvas, 1920, 0, 1280, 720, kGreen);

  X11CaptureService service(server->display());
  auto content = std::get<ShareableContent>(service.readContent(false));
  std::map<std::string, ShareableDisplay> byName;
  for (const auto& display : content.displays) {
    for (const char* name : {"DUMMY0", "DUMMY1"}) {
      if (display.displayID == painter.atom(name)) byName[name] = display;
    }
  }
  // Stops here if one is missing, because byName[...] below would quietly add an empty display
  // instead.
  ASSERT_EQ(byName.size(), 2u);
  EXPECT_EQ(byName["DUMMY0"].frame, (CaptureRect{0, 0, 1920, 1080}));
  EXPECT_EQ(byName["DUMMY1"].frame, (CaptureRect{1920, 0, 1280, 720}));

  base::SerialQueue queue("app.pelorin.capture");
  std::map<std::string, std::shared_ptr<Receiver>> receivers;
  // Declared after the receivers, the queue, the service and the server, so the streams are
  // destroyed before any of them.
  std::vector<std::shared_ptr<CaptureStream>> streams;
  for (const auto& [name, colour] : {std::pair{"DUMMY0", kRed}, std::pair{"DUMMY1", kGreen}}) {
    auto receiver = receivers[name] = std::make_shared<Receiver>();
    StreamConfiguration c;
    c.width = 640;
    c.height = 360;
    c.minimumFrameInterval = base::MediaTime::make(1, 30);
    c.showsCursor = false;
    c.scalesToFit = true;
    auto stream = service.makeStream(ContentFilter::ofDisplay(byName[name]), c, receiver);
    stream->addStreamOutput(receiver, StreamOutputType::screen, queue);
    // The answer is not looked at; the first picture shows that the start worked.
    stream->startCapture([](std::optional<CaptureError>) {});
    ASSERT_TRUE(receiver->waitFor([&] { return receiver->latest != nullptr; })) << name;
    std::lock_guard lock(receiver->mutex_);
    const YCbCr expected = bt709(colour);
    const video::Picture& picture = *receiver->latest;
    // Both outputs have the picture's 16:9 shape, so there are no bars and points close to two
    // corners must show the output's own colour.
    for (auto [x, y] : {std::pair{4, 4}, std::pair{320, 180}, std::pair{635, 355}}) {
      EXPECT_NEAR(picture.plane(0)[y * picture.stride(0) + x], expected.y, 2) << name << " " << x << "," << y;
    }
    streams.push_back(stream);
  }

  // Both streams are running by now.
  xrandr({"--output", "DUMMY1", "--off"});
  ASSERT_TRUE(receivers["DUMMY1"]->waitFor([&] { return receivers["DUMMY1"]->stopped.has_value(); }));
  EXPECT_EQ(receivers["DUMMY1"]->stopped->code, kCaptureContentGone);
  // Looked at only after the other stream's stop has arrived, so the change of layout has had its
  // effect.
  std::lock_guard lock(receivers["DUMMY0"]->mutex_);
  EXPECT_FALSE(receivers["DUMMY0"]->stopped.has_value());
}

}  // namespace
}  // namespace pelorin::platform
