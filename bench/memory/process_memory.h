#pragma once
// A process's memory by part, from /proc/PID/smaps: resident and
// proportional sizes summed by what each mapping holds.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace pelorin::bench {

struct PartSize {
  std::int64_t rssKiB = 0;
  std::int64_t pssKiB = 0;
  std::int64_t anonymousKiB = 0;
  int mappings = 0;
};

// The part a mapping belongs to, from its smaps header line's path (empty
// for an anonymous mapping):
// - "heap" for [heap], "stack" for [stack], "anonymous" for the rest of the
//   process's own memory (malloc arenas, thread stacks, encoder buffers);
// - "X server shared memory" (MIT-SHM segments: the X11 capture's image, the
//   window's backing store), "sound server shared memory" (PulseAudio's
//   pools), and "screen-cast buffers" for the other shared memory a
//   compositor or PipeWire hands over (memfd, /dev/shm, DMA-BUF);
// - a library or program by its file name ("libx264.so.164");
// - otherwise the path as it is.
std::string partOf(const std::string& path);

// The parts of one process (its smaps text); nothing when unreadable.
std::map<std::string, PartSize> partsFromSmaps(const std::string& smaps);
std::optional<std::map<std::string, PartSize>> partsOf(int pid);

}  // namespace pelorin::bench
