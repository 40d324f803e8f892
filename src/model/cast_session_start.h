#pragma once
// The values of one Cast start that its handlers keep: fixed once wired,
// read on any thread.
#include <cstdint>
#include <memory>
#include <vector>

#include "model/cast_model.h"

namespace pelorin {

struct CastModel::SessionStart {
  SessionStart(CastSessionRequest request, CastDevice device)
      : request(std::move(request)), device(std::move(device)) {}

  std::int64_t token = 0;
  std::weak_ptr<CastModel*> model;
  CastSessionRequest request;
  CastDevice device;
  CastStartPicture picture;
  TilePlan plan;
  std::vector<CursorOverlay::Region> regions;
  CastPriority priority = CastPriority::reactive;
  CastStartSwitches switches;
  AudioCodec audioCodec = AudioCodec::aac;
  std::shared_ptr<AdaptiveStream> adaptive;
  std::weak_ptr<CastChannel> channel;
  std::weak_ptr<NativeSender> sender;
  std::weak_ptr<ScreenCapture> capture;
  std::shared_ptr<FirstFrameSignal> firstFrame;
};

}  // namespace pelorin
