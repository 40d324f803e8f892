#pragma once
// Encoded sound as a test received it, written into files FFmpeg reads, and
// the decoded sound examined.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace pelorin::testing {

using SoundPackets = std::vector<std::vector<std::uint8_t>>;

// Raw AAC-LC access units of 48 kHz stereo, each behind an ADTS header.
void writeAdts(const std::filesystem::path& path, const SoundPackets& packets);
// Opus packets of 48 kHz stereo, 960 samples each, in an Ogg stream.
void writeOggOpus(const std::filesystem::path& path, const SoundPackets& packets);

// The first channel of `path` decoded by ffmpeg at 48 kHz; nothing when
// ffmpeg fails.
std::optional<std::vector<float>> decodedSound(const std::filesystem::path& path);

// The pitch of a tone in `samples` (48 kHz): the median length of its
// periods, from rising zero crossings of swings wider than ±0.1, so short
// gaps or silence do not count. Nothing for fewer than `periods` periods.
std::optional<double> toneFrequency(const std::vector<float>& samples, std::size_t periods);

}  // namespace pelorin::testing
