#include "platform/canvas/qt/nv12_painter.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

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
  const DisplayRect fit = aspectFit(picture.width(), picture.height(),
                                    DisplayRect{double(area.x()), double(area.y()), double(area.width()),
                                                double(area.height())});
  const int width = static_cast<int>(std::lround(fit.width));
  const int height = static_cast<int>(std::lround(fit.height));
  if (width < 1 || height < 1) {
    painter.fillRect(area, Qt::black);
    return true;
  }
  const bool kept = converted_ == sequence && sequence != 0 && size_ == QSize(width, height);
  if (!kept) {
    converted_ = 0;
    if (!convert(picture, width, height)) {
      painter.fillRect(area, Qt::black);
      return false;
    }
    converted_ = sequence;
  }
  // The picture covers its rectangle: only the bars around it are filled.
  const QRect target(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2, width, height);
  painter.fillRect(QRect(area.left(), area.top(), area.width(), target.top() - area.top()), Qt::black);
  painter.fillRect(QRect(area.left(), target.bottom() + 1, area.width(), area.bottom() - target.bottom()), Qt::black);
  painter.fillRect(QRect(area.left(), target.top(), target.left() - area.left(), height), Qt::black);
  painter.fillRect(QRect(target.right() + 1, target.top(), area.right() - target.right(), height), Qt::black);
  painter.drawImage(target.topLeft(), image_, QRect(0, 0, width, height));
  return true;
}

void Nv12Painter::Planes::resize(int newWidth, int newHeight, bool withLuma) {
  width = newWidth;
  height = newHeight;
  const std::size_t chroma = std::size_t(chromaStride()) * std::size_t((height + 1) / 2);
  luma.resize(withLuma ? std::size_t(lumaStride()) * std::size_t(height) : 0);
  cb.resize(chroma);
  cr.resize(chroma);
}

bool Nv12Painter::convert(const video::Picture& picture, int width, int height) {
  // swscale converts planar 4:2:0 to RGB with its vectorised code, but
  // interleaved chroma pixel by pixel: the chroma is split apart first, and
  // a picture of another size is scaled plane by plane with libyuv, which is
  // several times faster than swscale's scaler. The converter works on
  // whole padded rows; the pixels past `width` are never drawn.
  split_.resize(picture.width(), picture.height(), false);
  libyuv::SplitUVPlane(picture.plane(1), static_cast<int>(picture.stride(1)), split_.cb.data(), split_.chromaStride(),
                       split_.cr.data(), split_.chromaStride(), split_.chromaStride(), (picture.height() + 1) / 2);
  // Four entries, as swscale reads them.
  const std::uint8_t* planes[4] = {picture.plane(0), split_.cb.data(), split_.cr.data(), nullptr};
  int strides[4] = {static_cast<int>(picture.stride(0)), split_.chromaStride(), split_.chromaStride(), 0};
  if (!picture.hasSize(width, height)) {
    scaled_.resize(width, height, true);
    // Averaging when shrinking keeps thin lines and text from breaking up.
    const auto filter = width < picture.width() ? libyuv::kFilterBox : libyuv::kFilterBilinear;
    if (libyuv::I420Scale(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2], picture.width(),
                          picture.height(), scaled_.luma.data(), scaled_.lumaStride(), scaled_.cb.data(),
                          scaled_.chromaStride(), scaled_.cr.data(), scaled_.chromaStride(), width, height,
                          filter) != 0) {
      return false;
    }
    planes[0] = scaled_.luma.data();
    planes[1] = scaled_.cb.data();
    planes[2] = scaled_.cr.data();
    strides[0] = scaled_.lumaStride();
    strides[1] = strides[2] = scaled_.chromaStride();
  }
  const int rowPixels = padded(width);
  if (image_.width() != rowPixels || image_.height() != height) {
    image_ = QImage(rowPixels, height, QImage::Format_RGB32);
  }
  if (image_.isNull()) return false;
  size_ = QSize(width, height);
  context_ = sws_getCachedContext(context_, rowPixels, height, AV_PIX_FMT_YUV420P, rowPixels, height, AV_PIX_FMT_BGRA,
                                  SWS_POINT, nullptr, nullptr, nullptr);
  if (!context_) return false;
  const int* coefficients = sws_getCoefficients(swsColorspace(picture.attachments.matrix));
  // Video range in, full range out.
  sws_setColorspaceDetails(context_, coefficients, 0, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  std::uint8_t* target[4] = {image_.bits(), nullptr, nullptr, nullptr};
  const int targetStrides[4] = {static_cast<int>(image_.bytesPerLine()), 0, 0, 0};
  return sws_scale(context_, planes, strides, 0, height, target, targetStrides) == height;
}

}  // namespace pelorin::platform
