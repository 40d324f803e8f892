#pragma once
// A ScreenCapture on the simulated capture service, with two displays and a
// virtual main queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "base/virtual_main_queue.h"
#include "capture/screen_capture.h"
#include "cast/cast_error.h"
#include "platform/capture/sim/sim_capture_service.h"
#include "platform/display/sim/sim_display_server.h"
#include "platform/encoder/sim/sim_compression_session.h"

namespace pelorin::testing {

using platform::CaptureError;
using platform::ContentFilter;
using platform::SimCaptureService;
using Call = SimCaptureService::Call;
using namespace std::chrono_literals;

class CaptureFixture : public ::testing::Test {
 protected:
  CaptureFixture() {
    left = displays.addDisplay({.name = "Gauche", .modes = {{1, 1920, 1080, 1920, 1080, 60}}});
    right = displays.addDisplay({.name = "Droite", .origin = {1920, 0}, .modes = {{2, 1280, 720, 1280, 720, 60}}});
    capture = makeCapture();
  }
  // Lets dropped or unfinished work end, so no coroutine frame outlives the test.
  ~CaptureFixture() override {
    capture.reset();
    queue.advance(10s);
  }

  // `adjust` adds to the wiring (the sound, for instance).
  std::unique_ptr<ScreenCapture> makeCapture(const std::function<void(ScreenCapture::Wiring&)>& adjust = {},
                                             std::map<std::string, std::string> environment = {}) {
    ScreenCapture::Wiring wiring;
    wiring.mainQueue = &queue;
    wiring.service = service;
    // Read on the capture queue's thread: a clock of its own, not the main queue's.
    wiring.uptime = [this] { return uptime.load(); };
    wiring.encoderFactory = encoders;
    wiring.onSample = [this](std::optional<std::size_t> tile, const platform::CaptureSample& sample) {
      std::lock_guard lock(mutex);
      samples.emplace_back(tile, SimCaptureService::pictureNumber(*sample.picture));
      arrived.notify_all();
    };
    if (adjust) adjust(wiring);
    auto made = std::make_unique<ScreenCapture>(wiring, std::move(environment));
    made->onError = [this](const std::string& message) { errors.push_back(message); };
    return made;
  }

  platform::ShareableDisplay shareable(platform::DisplayId id) {
    auto info = displays.display(id).value();
    return {id, info.uuid,
            {static_cast<int>(info.bounds.x), static_cast<int>(info.bounds.y), static_cast<int>(info.bounds.width),
             static_cast<int>(info.bounds.height)}};
  }
  ContentFilter filterOf(platform::DisplayId id) { return ContentFilter::ofDisplay(shareable(id)); }

  static VideoQuality quality(std::int64_t frameRate = 30) { return {"test", 1280, 720, 4'000'000, frameRate}; }

  // Starts a task now and runs the queue until nothing is left at this instant.
  template <typename T>
  base::Handle<T> run(base::Task<T> task) {
    auto handle = base::spawn(queue, std::move(task));
    queue.runUntilIdle();
    return handle;
  }

  // Two tiles side by side in a 1280×720 picture; `hidden` tiles get no rectangle.
  static ScreenCapture::Rects halves(std::vector<std::size_t> hidden = {}) {
    ScreenCapture::Rects rects{Rect{0, 0, 640, 360}, Rect{640, 0, 640, 360}};
    for (std::size_t i : hidden) rects[i].reset();
    return rects;
  }

  base::Handle<> startTwoTiles(ScreenCapture::Rects frames, bool audio = false) {
    return run(capture->start({filterOf(left), filterOf(right)}, std::move(frames), quality(), audio, AudioCodec::aac,
                               {left, right}));
  }

  // Serves the queue, without moving its clock, until the task has ended
  // (its last steps may wait for the capture queue's thread).
  template <typename T>
  bool finish(const base::Handle<T>& handle) {
    return queue.runUntil([&] { return handle.done(); });
  }

  // Waits (in real time) until `count` samples reached the frame path.
  bool waitForSamples(std::size_t count) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, 10s, [&] { return samples.size() >= count; });
  }

  template <typename T>
  static std::string failureOf(const base::Handle<T>& handle) {
    try {
      handle.result();
    } catch (const base::TaskCancelled&) {
      return "cancelled";
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }

  base::VirtualMainQueue queue;
  platform::SimDisplayServer displays;
  std::shared_ptr<SimCaptureService> service = std::make_shared<SimCaptureService>(displays, queue);
  std::shared_ptr<encoder::sim::SimEncoderFactory> encoders = std::make_shared<encoder::sim::SimEncoderFactory>();
  platform::DisplayId left = 0, right = 0;
  std::unique_ptr<ScreenCapture> capture;
  std::vector<std::string> errors;
  std::atomic<std::uint64_t> uptime{1'000'000'000};

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<std::optional<std::size_t>, std::uint32_t>> samples;
};

}  // namespace pelorin::testing
