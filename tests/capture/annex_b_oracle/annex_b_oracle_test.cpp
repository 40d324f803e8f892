// Samples and parameter sets read from an MP4 that ffmpeg made (SEI taken
// out, and x265 writing no version SEI, so only slices and parameter sets
// remain) must convert to the bytes of ffmpeg's mp4toannexb filters for the
// same file.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/h264.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelorin {
namespace {

// Each case has ffmpeg encode a short MP4 and turn it into a raw Annex B stream with its own
// filter, then converts the same MP4 through H264::annexB and compares the two streams whole.
// convertMp4 reads the parameter sets and the length size from the container's configuration
// record with fromAvcC or fromHvcC, hands them to annexB one packet at a time and joins the
// results in file order. The filters may write 3-byte start codes, so ffmpeg's stream passes
// through withLongStartCodes before the comparison.
struct Configuration {
  // Bytes in the length prefix before each NAL unit of a sample, 1 to 4.
  int lengthSize = 0;
  std::vector<Bytes> parameterSets;  // in index order
};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// avcC: SPS then PPS lists behind 16-bit lengths.
Configuration fromAvcC(const Bytes& record) {
  Configuration out;
  // The low two bits hold the size minus one, so a byte of 0xFF gives 3 + 1 = 4.
  out.lengthSize = (record.at(4) & 3) + 1;
  std::size_t at = 5;
  for (int list = 0; list < 2; ++list) {
    // The SPS count shares its byte with three reserved bits, so 0xE1 means one SPS. The PPS count
    // has the whole byte.
    const int count = record.at(at) & (list == 0 ? 0x1F : 0xFF);
    at += 1;
    for (int i = 0; i < count; ++i) {
      const std::size_t length = be16(&record.at(at));
      out.parameterSets.emplace_back(record.begin() + at + 2, record.begin() + at + 2 + length);
      at += 2 + length;
    }
  }
  return out;
}

// hvcC: arrays of NAL units by type after a 23-byte header; VPS, SPS, PPS kept.
Configuration fromHvcC(const Bytes& record) {
  Configuration out;
  out.lengthSize = (record.at(21) & 3) + 1;
  const int arrays = record.at(22);
  std::size_t at = 23;
  for (int a = 0; a < arrays; ++a) {
    // The top two bits are flags and not part of the type: 0xA0 is type 32, a VPS.
    const int type = record.at(at) & 0x3F;
    const int count = be16(&record.at(at + 1));
    at += 3;
    for (int i = 0; i < count; ++i) {
      const std::size_t length = be16(&record.at(at));
      // Arrays of other types, such as SEI, are still walked so that the offset lands on the next
      // array; only their units are left out.
      if (type >= 32 && type <= 34) out.parameterSets.emplace_back(record.begin() + at + 2, record.begin() + at + 2 + length);
      at += 2 + length;
    }
  }
  return out;
}

// Every 3-byte start code written as a 4-byte one.
Bytes withLongStartCodes(const Bytes& stream) {
  Bytes out;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    // A code with a zero before it is already long: in 00 00 00 01 the match at the second byte is
    // refused, while 00 00 01 65 becomes 00 00 00 01 65. NAL units escape this pattern in their
    // payload, so a match can only be a start code.
    const bool shortCode = i + 2 < stream.size() && stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 &&
                           (i == 0 || stream[i - 1] != 0);
    if (shortCode) out.push_back(0);
    out.push_back(stream[i]);
  }
  return out;
}

// A file that cannot be opened gives empty Bytes, which the test's check on the expected stream
// turns into a failure.
Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Converted {
  Bytes stream;
  int frames = 0, keyFrames = 0;
};

Converted convertMp4(const std::string& path, bool hevc) {
  Converted out;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) {
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  const AVCodecParameters* parameters = format->streams[0]->codecpar;
  const Bytes record(parameters->extradata, parameters->extradata + parameters->extradata_size);
  const Configuration configuration = hevc ? fromHvcC(record) : fromAvcC(record);
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(format, packet) == 0) {
    const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    // MP4 keeps the parameter sets in the record and not in the samples, so they go in front of
    // each key frame, where a decoder may start; other frames get an empty list.
    const Bytes unit = H264::annexB(std::span<const std::uint8_t>(packet->data, packet->size), configuration.lengthSize,
                                    key ? configuration.parameterSets : std::vector<Bytes>{}, 8'388'608);
    out.stream.insert(out.stream.end(), unit.begin(), unit.end());
    out.frames += 1;
    out.keyFrames += key;
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return out;
}

TEST(AnnexBOracle, MatchesFfmpegsFiltersForH264AndHevc) {
  struct Case {
    const char* name;
    std::vector<std::string> encoder;
    const char* withoutSei;
    const char* toAnnexB;
    const char* rawFormat;
    bool hevc;
  };
  // A key frame every 10 frames puts them at 0, 10 and 20 of the 30, hence the 3 expected below.
  // SEI is NAL type 6 in H.264 and types 39 and 40 in HEVC.
  const std::vector<Case> cases = {
      {"H.264",
       {"-c:v", "libx264", "-profile:v", "baseline", "-g", "10", "-bf", "0"},
       "filter_units=remove_types=6",
       "h264_mp4toannexb",
       "h264",
       false},
      {"HEVC",
       {"-c:v", "libx265", "-x265-params", "log-level=none:keyint=10:bframes=0:info=0"},
       "filter_units=remove_types=39|40",
       "hevc_mp4toannexb",
       "hevc",
       true},
  };
  testing::TempDir temp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mp4 = (temp / (std::string(c.rawFormat) + ".mp4")).string();
    const std::string raw = (temp / (std::string(c.rawFormat) + ".annexb")).string();
    std::vector<std::string> make = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=320x240:rate=30:duration=1", "-pix_fmt", "yuv420p"};
    make.insert(make.end(), c.encoder.begin(), c.encoder.end());
    make.insert(make.end(), {"-bsf:v", c.withoutSei, mp4});
    const auto made = testing::runProcess(make);
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    const auto filtered =
        testing::runProcess({"ffmpeg", "-v", "error", "-y", "-i", mp4, "-c:v", "copy", "-bsf:v", c.toAnnexB, "-f",
                             c.rawFormat, raw});
    ASSERT_EQ(filtered.exitCode, 0) << filtered.errors;

    const Converted ours = convertMp4(mp4, c.hevc);
    EXPECT_EQ(ours.frames, 30);
    EXPECT_EQ(ours.keyFrames, 3);
    const Bytes expected = withLongStartCodes(readFile(raw));
    // Two empty streams would compare equal, so an empty reference must fail first.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(ours.stream.size(), expected.size());
    // Compared as a bool, so a mismatch does not print both streams byte by byte.
    EXPECT_TRUE(ours.stream == expected);
  }
}

}  // namespace
}  // namespace pelorin
