/*
 * Switches transparent huge pages off once per process and remembers the kernel's answer.
 */
#include "platform/encoder/ffmpeg/small_pages.h"

#include <sys/prctl.h>

namespace pelorin::encoder::ffmpeg {

bool keepSmallPages() {
  static const bool kept = ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0;
  return kept;
}

}  // namespace pelorin::encoder::ffmpeg
