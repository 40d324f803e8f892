#pragma once
// Paints an NV12 picture aspect-fit on black: converts and scales it to the
// fitting size with libswscale into an image kept for the next paint, which
// reuses it while the picture (told by its sequence number) and the size stay
// the same.
#include <QImage>
#include <QPainter>
#include <QRect>
#include <cstdint>

#include "platform/video/picture.h"

struct SwsContext;

namespace pelorin::platform {

class Nv12Painter {
 public:
  Nv12Painter();
  ~Nv12Painter();
  Nv12Painter(const Nv12Painter&) = delete;
  Nv12Painter& operator=(const Nv12Painter&) = delete;

  // Fills `area` black and draws `picture` inside it; false (area left black)
  // when the picture cannot be converted.
  bool paint(QPainter& painter, const video::Picture& picture, std::uint64_t sequence, const QRect& area);
  // Black only; forgets the kept image.
  void paintBlack(QPainter& painter, const QRect& area);

 private:
  bool convert(const video::Picture& picture, int width, int height);

  SwsContext* context_ = nullptr;
  QImage image_;
  std::uint64_t converted_ = 0;  // sequence of the picture in image_; 0: none
};

}  // namespace pelorin::platform
