/*
 * Writes encoded packets into container files byte by byte, then uses ffmpeg to turn a file back
 * into samples and measures the pitch in them. Each writer wraps a packet in its own framing: a
 * seven-byte header for ADTS, or an Ogg page with sequence number, granule position and checksum.
 * On the way back, decodedSound yields 48 kHz samples, the rate toneFrequency assumes when it
 * converts a period length into hertz.
 */
#include "support/sound_files.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string>

#include "support/process.h"

namespace pelorin::testing {
namespace {

constexpr double kRate = 48000;

void put(std::ofstream& out, const std::vector<std::uint8_t>& bytes) {
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void little(std::vector<std::uint8_t>& bytes, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Ogg's checksum: polynomial 0x04C11DB7, not reflected, starting at zero.
std::uint32_t oggCrc(const std::vector<std::uint8_t>& page) {
  // Built once, on the first call. Entry i is byte i pushed through eight shift steps: entry 1
  // starts as 0x01000000, reaches the top bit after seven shifts and becomes 0x04C11DB7 on the
  // eighth.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> made{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t value = i << 24;
      for (int bit = 0; bit < 8; ++bit) value = (value & 0x80000000u) ? (value << 1) ^ 0x04C11DB7u : value << 1;
      made[i] = value;
    }
    return made;
  }();
  std::uint32_t crc = 0;
  for (std::uint8_t byte : page) crc = (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xFF];
  return crc;
}

// One packet per page.
std::vector<std::uint8_t> oggPage(const std::vector<std::uint8_t>& packet, std::uint8_t flags, std::uint64_t granule,
                                  std::uint32_t sequence) {
  std::vector<std::uint8_t> page{'O', 'g', 'g', 'S', 0, flags};
  little(page, granule, 8);
  little(page, 0x50656C6F, 4);  // stream serial number
  little(page, sequence, 4);
  little(page, 0, 4);  // checksum, filled in below
  // A value below 255 ends the packet, so 600 bytes give 255, 255, 90 and 510 bytes give 255, 255,
  // 0. The count is stored in one byte, which limits a packet to 65024 bytes.
  std::vector<std::uint8_t> lacing(packet.size() / 255, 255);
  lacing.push_back(static_cast<std::uint8_t>(packet.size() % 255));
  page.push_back(static_cast<std::uint8_t>(lacing.size()));
  page.insert(page.end(), lacing.begin(), lacing.end());
  page.insert(page.end(), packet.begin(), packet.end());
  const std::uint32_t crc = oggCrc(page);
  // The sum covers the page with this field still zero, so it is stored only afterwards. Offset 22
  // follows the 6 opening bytes, the granule (8), serial (4) and sequence (4).
  for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return page;
}

}  // namespace

void writeAdts(const std::filesystem::path& path, const SoundPackets& packets) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& packet : packets) {
    // The length counts the header too and is spread over three bytes as 2, 8 and 3 bits. A
    // 300-byte packet gives 307, stored as 0, 38 and 3; it must stay below 8192 to fit.
    const std::size_t length = packet.size() + 7;
    put(out, {0xFF, 0xF1,
              static_cast<std::uint8_t>((1 << 6) | (3 << 2)),  // LC, 48 kHz
              static_cast<std::uint8_t>((2 << 6) | (length >> 11)), static_cast<std::uint8_t>((length >> 3) & 0xFF),
              static_cast<std::uint8_t>(((length & 7) << 5) | 0x1F), 0xFC});
    put(out, packet);
  }
}

void writeOggOpus(const std::filesystem::path& path, const SoundPackets& packets) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint8_t> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2};
  little(head, 0, 2);  // pre-skip
  little(head, 48000, 4);
  little(head, 0, 2);  // output gain
  head.push_back(0);   // mapping family: mono or stereo
  std::vector<std::uint8_t> tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  little(tags, 0, 4);  // no vendor
  little(tags, 0, 4);  // no comments
  std::uint32_t sequence = 0;
  put(out, oggPage(head, 0x02, 0, sequence++));
  put(out, oggPage(tags, 0, 0, sequence++));
  std::uint64_t granule = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // The granule is the sample count at the end of the page: 960, 1920, 2880 and so on.
    granule += 960;
    put(out, oggPage(packets[i], i + 1 == packets.size() ? 0x04 : 0, granule, sequence++));
  }
}

std::optional<std::vector<float>> decodedSound(const std::filesystem::path& path) {
  auto result = runProcess({"ffmpeg", "-v", "error", "-i", path.string(), "-af", "pan=mono|c0=c0", "-ar", "48000",
                            "-f", "f32le", "-"});
  if (result.exitCode != 0) return std::nullopt;
  std::vector<float> samples(result.output.size() / sizeof(float));
  // The bytes are taken over as they are, so the host must be little-endian like f32le.
  if (!samples.empty()) std::memcpy(samples.data(), result.output.data(), samples.size() * sizeof(float));
  return samples;
}

std::optional<double> toneFrequency(const std::vector<float>& samples, std::size_t periods) {
  std::vector<std::size_t> lengths;
  std::optional<std::size_t> lastRise;
  bool low = false, high = false;  // swung past -0.1, past +0.1, since the last rise
  for (std::size_t i = 1; i < samples.size(); ++i) {
    low = low || samples[i] < -0.1f;
    high = high || samples[i] > 0.1f;
    // Requiring a swing below -0.1 first keeps noise around zero from counting as a rise.
    if (low && samples[i - 1] < 0 && samples[i] >= 0) {
      if (lastRise && high) lengths.push_back(i - *lastRise);
      lastRise = i;
      low = high = false;
    }
  }
  if (lengths.size() < periods) return std::nullopt;
  // A gap stretches only the period it falls in, so the median passes over it. A middle length of
  // 48 samples gives 1000 Hz.
  std::nth_element(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() / 2), lengths.end());
  return kRate / static_cast<double>(lengths[lengths.size() / 2]);
}

}  // namespace pelorin::testing
