#pragma once
// Paints an NV12 picture aspect-fit on black: converts and scales it to the
// fitting size into an image kept for the next paint, which reuses it while
// the picture (told by its sequence number) and the size stay the same. The
// working buffers are kept from one picture to the next.
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QSize>
#include <cstdint>
#include <vector>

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
  // swscale's vectorised converter reads and writes whole vectors past a
  // row's last pixel: every row it touches is padded to this many pixels,
  // as the pictures' own rows are.
  static constexpr int kRowPixels = 64;
  static int padded(int width) { return (width + kRowPixels - 1) / kRowPixels * kRowPixels; }

  // Planar 4:2:0, rows padded.
  struct Planes {
    int width = 0, height = 0;
    std::vector<std::uint8_t> luma, cb, cr;
    int lumaStride() const { return padded(width); }
    int chromaStride() const { return lumaStride() / 2; }
    void resize(int newWidth, int newHeight, bool withLuma);
  };

  bool convert(const video::Picture& picture, int width, int height);

  SwsContext* context_ = nullptr;
  QImage image_;                 // the picture at the fitting size, at the left of padded rows
  QSize size_;                   // the fitting size
  Planes split_;                 // the picture's chroma apart (no luma)
  Planes scaled_;                // the picture scaled to the fitting size
  std::uint64_t converted_ = 0;  // sequence of the picture in image_; 0: none
};

}  // namespace pelorin::platform
