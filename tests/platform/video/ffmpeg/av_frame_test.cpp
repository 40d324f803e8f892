// A composed picture goes to libx264 as it is (no copy) and comes back
// unchanged through lossless coding and FFmpeg's own H.264 decoder.
#include "platform/video/ffmpeg/av_frame.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <vector>

namespace pelorin::video {
namespace {

// FFmpeg's free functions take the address of a pointer and set it to null; here that is the
// deleter's own copy. The packet deleter below works the same way.
struct CodecFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

TEST(AvFrame, EncodersTakeThePictureWithoutACopy) {
  std::shared_ptr<Picture> picture = Picture::make(320, 180);
  ASSERT_TRUE(picture);
  for (int plane = 0; plane < 2; ++plane) {
    for (int row = 0; row < picture->planeRows(plane); ++row) {
      for (int col = 0; col < picture->planeWidthBytes(plane); ++col) {
        // The values vary with row and column, so a shifted or swapped row would show. Luma runs
        // from 16 to 235 and chroma from 64 to 191, within limited range. In plane 1 neighbouring
        // bytes are Cb and Cr, which the factor 5 keeps apart.
        picture->plane(plane)[row * picture->stride(plane) + col] =
            static_cast<std::uint8_t>(plane == 0 ? 16 + (row * 3 + col) % 220 : 64 + (row + col * 5) % 128);
      }
    }
  }
  picture->attachments = {1, 1, 1};

  FramePtr frame = frameOf(picture);
  ASSERT_TRUE(frame);
  // Equal addresses prove that the frame points into the picture's own memory.
  EXPECT_EQ(frame->data[0], picture->plane(0));
  EXPECT_EQ(frame->data[1], picture->plane(1));
  EXPECT_EQ(frame->linesize[0], picture->stride(0));
  EXPECT_EQ(frame->colorspace, AVCOL_SPC_BT709);
  EXPECT_EQ(frame->color_range, AVCOL_RANGE_MPEG);
  // The weak pointer watches the number of holders without adding one. After the reset below,
  // expected and the frame keep the picture alive.
  std::weak_ptr<Picture> alive = picture;
  std::shared_ptr<const Picture> expected = picture;
  picture.reset();

  const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
  ASSERT_NE(x264, nullptr);
  std::unique_ptr<AVCodecContext, CodecFree> encoder(avcodec_alloc_context3(x264));
  encoder->width = 320;
  encoder->height = 180;
  encoder->pix_fmt = AV_PIX_FMT_NV12;
  encoder->time_base = {1, 30};
  av_opt_set(encoder->priv_data, "qp", "0", 0);  // lossless
  av_opt_set(encoder->priv_data, "preset", "ultrafast", 0);
  ASSERT_EQ(avcodec_open2(encoder.get(), x264, nullptr), 0);
  frame->pts = 0;
  ASSERT_EQ(avcodec_send_frame(encoder.get(), frame.get()), 0);
  // The encoder keeps its own reference for as long as it needs the pixels, so the test's frame
  // can go at once.
  frame.reset();
  // A null frame announces the end of the input; the encoder then hands out everything it still
  // holds.
  ASSERT_EQ(avcodec_send_frame(encoder.get(), nullptr), 0);

  std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264)));
  ASSERT_EQ(avcodec_open2(decoder.get(), avcodec_find_decoder(AV_CODEC_ID_H264), nullptr), 0);
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  // The loop ends when the drained encoder has no packet left. One packet object serves every
  // round, so its data is released each time.
  while (avcodec_receive_packet(encoder.get(), packet.get()) == 0) {
    ASSERT_EQ(avcodec_send_packet(decoder.get(), packet.get()), 0);
    av_packet_unref(packet.get());
  }
  encoder.reset();
  // The one holder left is expected, which the comparison below still needs.
  EXPECT_EQ(alive.use_count(), 1);  // the encoder let go of it
  // A null packet drains the decoder, which may otherwise hold the picture back for reordering.
  avcodec_send_packet(decoder.get(), nullptr);
  FramePtr decoded(av_frame_alloc());
  ASSERT_EQ(avcodec_receive_frame(decoder.get(), decoded.get()), 0);
  ASSERT_EQ(decoded->width, 320);
  ASSERT_EQ(decoded->height, 180);

  for (int row = 0; row < 180; ++row) {
    // Each side is indexed by its own row length, as the padding after the 320 pixels may differ.
    for (int col = 0; col < 320; ++col) {
      ASSERT_EQ(decoded->data[0][row * decoded->linesize[0] + col], expected->plane(0)[row * expected->stride(0) + col])
          << col << "," << row;
    }
  }
  // Decoded chroma may come planar or interleaved.
  for (int row = 0; row < 90; ++row) {
    for (int col = 0; col < 160; ++col) {
      // Chroma has half the size both ways, 160 by 90 pairs, and each pair takes two bytes: column
      // 3 has Cb at byte 6 and Cr at byte 7.
      const std::uint8_t* ours = expected->plane(1) + row * expected->stride(1) + 2 * col;
      std::uint8_t cb = 0;
      std::uint8_t cr = 0;
      if (decoded->format == AV_PIX_FMT_NV12) {
        cb = decoded->data[1][row * decoded->linesize[1] + 2 * col];
        cr = decoded->data[1][row * decoded->linesize[1] + 2 * col + 1];
      } else {
        // In the planar layout Cb and Cr have a plane each, with one byte per column.
        cb = decoded->data[1][row * decoded->linesize[1] + col];
        cr = decoded->data[2][row * decoded->linesize[2] + col];
      }
      ASSERT_EQ(cb, ours[0]) << col << "," << row;
      ASSERT_EQ(cr, ours[1]) << col << "," << row;
    }
  }
}

}  // namespace
}  // namespace pelorin::video
