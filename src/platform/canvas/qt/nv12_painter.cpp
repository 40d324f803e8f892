#include "platform/canvas/qt/nv12_painter.h"

#include <cmath>

#include "platform/canvas/canvas.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace pelorin::platform {

namespace {

// ISO/IEC 23091-2 matrix code points to swscale's colour spaces; BT.709 when
// the picture says nothing.
int swsColorspace(int matrix) {
  switch (matrix) {
    case 5:
    case 6:
      return SWS_CS_ITU601;
    case 9:
    case 10:
      return SWS_CS_BT2020;
    default:
      return SWS_CS_ITU709;
  }
}

}  // namespace

Nv12Painter::Nv12Painter() = default;

Nv12Painter::~Nv12Painter() { sws_freeContext(context_); }

void Nv12Painter::paintBlack(QPainter& painter, const QRect& area) {
  painter.fillRect(area, Qt::black);
  converted_ = 0;
}

bool Nv12Painter::paint(QPainter& painter, const video::Picture& picture, std::uint64_t sequence, const QRect& area) {
  painter.fillRect(area, Qt::black);
  const DisplayRect fit = aspectFit(picture.width(), picture.height(),
                                    DisplayRect{double(area.x()), double(area.y()), double(area.width()),
                                                double(area.height())});
  const int width = static_cast<int>(std::lround(fit.width));
  const int height = static_cast<int>(std::lround(fit.height));
  if (width < 1 || height < 1) return true;
  const bool kept = converted_ == sequence && sequence != 0 && image_.width() == width && image_.height() == height;
  if (!kept) {
    converted_ = 0;
    if (!convert(picture, width, height)) return false;
    converted_ = sequence;
  }
  painter.drawImage(QPoint(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2), image_);
  return true;
}

bool Nv12Painter::convert(const video::Picture& picture, int width, int height) {
  const bool scaled = width != picture.width() || height != picture.height();
  context_ = sws_getCachedContext(context_, picture.width(), picture.height(), AV_PIX_FMT_NV12, width, height,
                                  AV_PIX_FMT_BGRA, scaled ? SWS_BILINEAR : SWS_POINT, nullptr, nullptr, nullptr);
  if (!context_) return false;
  const int* coefficients = sws_getCoefficients(swsColorspace(picture.attachments.matrix));
  // Video range in, full range out.
  sws_setColorspaceDetails(context_, coefficients, 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  if (image_.width() != width || image_.height() != height || image_.format() != QImage::Format_RGB32) {
    image_ = QImage(width, height, QImage::Format_RGB32);
    if (image_.isNull()) return false;
  }
  const std::uint8_t* source[] = {picture.plane(0), picture.plane(1)};
  const int sourceStrides[] = {static_cast<int>(picture.stride(0)), static_cast<int>(picture.stride(1))};
  std::uint8_t* target[] = {image_.bits()};
  const int targetStrides[] = {static_cast<int>(image_.bytesPerLine())};
  const int rows = sws_scale(context_, source, sourceStrides, 0, picture.height(), target, targetStrides);
  return rows == height;
}

}  // namespace pelorin::platform
