// Screen pixels into NV12 (BT.709 limited range) on one thread: our
// converter at the same size (1920 × 1080, 3840 × 2160) and scaled from
// 2560 × 1440 to 1920 × 1080, libswscale doing the same beside it, and an
// MIT-SHM grab of a 1920 × 1080 Xvfb screen followed by the conversion;
// and each instruction set's converter at 1920 × 1080 (the single-pass AVX2
// ones beside the row-by-row one they replaced).
// The header names the cores the process may run on (allowed_cores).
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/capture/nv12_conversion.h"
#include "platform/capture/nv12_conversion_paths.h"
#include "support/x_server.h"

namespace {

using pelorin::platform::CaptureRect;
using pelorin::video::Picture;

// A moving-picture-like source: gradients in each channel.
std::vector<std::uint8_t> screenPixels(int width, int height) {
  // Widening the width first makes the whole product std::size_t, so large sizes can't overflow
  // int. Rows are packed without padding, which is why callers pass width * 4 as the stride.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      // Bytes go in as B, G, R, A, the order swscale is told to read. The casts keep the low 8
      // bits, so each gradient wraps: at x = 40, y = 0 blue is 280 - 256 = 24.
      p[0] = static_cast<std::uint8_t>(x * 7 + y);
      p[1] = static_cast<std::uint8_t>(x + y * 3);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = 0xFF;
    }
  }
  return pixels;
}

// The four arguments are source width and height, then destination width and height. Buffers and
// the destination rectangle are prepared before the loop, so only the conversion is timed.
void ours(benchmark::State& state) {
  const int sw = static_cast<int>(state.range(0)), sh = static_cast<int>(state.range(1));
  const int dw = static_cast<int>(state.range(2)), dh = static_cast<int>(state.range(3));
  auto source = screenPixels(sw, sh);
  auto picture = Picture::make(dw, dh);
  const CaptureRect dest = pelorin::platform::fittedRect(sw, sh, dw, dh, true);
  for (auto _ : state) {
    pelorin::platform::convertToNV12(source.data(), sw * 4, sw, sh, *picture, dest);
    benchmark::DoNotOptimize(picture->plane(0));
  }
  state.SetLabel(std::to_string(sw) + "x" + std::to_string(sh) + " -> " + std::to_string(dw) + "x" + std::to_string(dh));
}

void swscale(benchmark::State& state) {
  const int sw = static_cast<int>(state.range(0)), sh = static_cast<int>(state.range(1));
  const int dw = static_cast<int>(state.range(2)), dh = static_cast<int>(state.range(3));
  auto source = screenPixels(sw, sh);
  auto picture = Picture::make(dw, dh);
  // Built once and reused by each iteration, so the setup of the scaler stays out of the timing.
  SwsContext* context =
      sws_getContext(sw, sh, AV_PIX_FMT_BGRA, dw, dh, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
  // Range 1 marks the source as full range and 0 the output as limited; the second table selects
  // BT.709, where swscale would otherwise use its default matrix. Brightness 0 is neutral, and 1
  // << 16 is 1.0 in 16.16 fixed point for contrast and saturation.
  sws_setColorspaceDetails(context, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                           1 << 16, 1 << 16);
  const std::uint8_t* in[] = {source.data()};
  const int inStride[] = {sw * 4};
  std::uint8_t* out[] = {picture->plane(0), picture->plane(1)};
  const int outStride[] = {static_cast<int>(picture->stride(0)), static_cast<int>(picture->stride(1))};
  for (auto _ : state) {
    sws_scale(context, in, inStride, 0, sh, out, outStride);
    benchmark::DoNotOptimize(picture->plane(0));
  }
  sws_freeContext(context);
  state.SetLabel(std::to_string(sw) + "x" + std::to_string(sh) + " -> " + std::to_string(dw) + "x" + std::to_string(dh));
}

void path(benchmark::State& state) {
  const auto which = static_cast<pelorin::platform::Nv12Path>(state.range(0));
  // Checked before the path is run, since executing instructions the processor lacks would end the
  // process.
  if (!pelorin::platform::nv12PathAvailable(which)) {
    state.SkipWithError("not on this processor");
    return;
  }
  auto source = screenPixels(1920, 1080);
  auto picture = Picture::make(1920, 1080);
  for (auto _ : state) {
    pelorin::platform::convertRegionToNV12With(which, source.data(), 1920 * 4, 1920, 1080, *picture, 0, 0);
    benchmark::DoNotOptimize(picture->plane(0));
  }
  // Indexed by the numeric value of Nv12Path, so the order must follow the enum and each
  // registered path needs an entry here.
  const char* names[] = {"scalar", "sse2", "avx2 row by row", "avx2 single pass", "avx2 single pass, avx-vnni",
                         "avx2 single pass, avx-512 vnni"};
  state.SetLabel(names[state.range(0)]);
}

// One grab of the whole 1920 × 1080 screen through MIT-SHM, then the conversion.
void grabAndConvert(benchmark::State& state) {
  auto server = pelorin::testing::TestXServer::xvfb(1920, 1080);
  if (!server->running()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  xcb_connection_t* c = xcb_connect(server->display().c_str(), nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const std::size_t bytes = 1920u * 1080u * 4u;
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  auto* memory = static_cast<std::uint8_t*>(shmat(id, nullptr, 0));
  const xcb_shm_seg_t segment = xcb_generate_id(c);
  // Waiting for the check means the server has handled the attach before the segment is marked for
  // removal below. The last argument, 0, leaves the server's mapping writable, as it must store
  // the pixels there.
  std::free(xcb_request_check(c, xcb_shm_attach_checked(c, segment, static_cast<std::uint32_t>(id), 0)));
  // The segment stays usable while attached and disappears after the last detach, so it isn't left
  // behind if the process dies early.
  shmctl(id, IPC_RMID, nullptr);
  auto picture = Picture::make(1920, 1080);
  for (auto _ : state) {
    // Waiting for the reply ensures the pixels are in shared memory before the conversion reads
    // them. The reply holds only metadata and is the caller's to free.
    std::free(xcb_shm_get_image_reply(
        c, xcb_shm_get_image(c, root, 0, 0, 1920, 1080, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0), nullptr));
    pelorin::platform::convertToNV12(memory, 1920 * 4, 1920, 1080, *picture, {0, 0, 1920, 1080});
    benchmark::DoNotOptimize(picture->plane(0));
  }
  xcb_shm_detach(c, segment);
  xcb_disconnect(c);
  shmdt(memory);
}

}  // namespace

BENCHMARK(ours)->Args({1920, 1080, 1920, 1080})->Args({2560, 1440, 1920, 1080})->Args({3840, 2160, 3840, 2160})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(swscale)->Args({1920, 1080, 1920, 1080})->Args({2560, 1440, 1920, 1080})->Args({3840, 2160, 3840, 2160})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
// CPU time is summed over the whole process, so work on other threads would count too.
BENCHMARK(path)
    ->Arg(static_cast<int>(pelorin::platform::Nv12Path::sse2))
    ->Arg(static_cast<int>(pelorin::platform::Nv12Path::avx2RowByRow))
    ->Arg(static_cast<int>(pelorin::platform::Nv12Path::avx2))
    ->Arg(static_cast<int>(pelorin::platform::Nv12Path::avxVnni))
    ->Arg(static_cast<int>(pelorin::platform::Nv12Path::avx512Vnni))
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
// Wall time includes waiting for the X server, whose copying is done in another process.
BENCHMARK(grabAndConvert)->Unit(benchmark::kMillisecond)->UseRealTime();
