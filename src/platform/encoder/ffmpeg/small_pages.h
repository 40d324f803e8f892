#pragma once
// libx264 asks the kernel for 2 MB pages on every buffer of 1.75 MB or more.
// Most of them are touched only at their start (each slice thread's output
// buffer is sized for a frame at quantiser 0, w × h × 4 bytes, and a slice
// fills a few kilobytes of it), yet every page touched is then 2 MB
// resident; and once the encoder closes, the allocator hands those ranges
// out again with the advice still on them. Small pages keep the encoder's
// resident memory at what it writes.
namespace pelorin::encoder::ffmpeg {

// Turns transparent huge pages off for this whole process, once; also for
// the ranges already advised. False where the kernel refuses.
bool keepSmallPages();

}  // namespace pelorin::encoder::ffmpeg
