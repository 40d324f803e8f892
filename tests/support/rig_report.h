#pragma once
// What a test rig (a desktop, an X server) shows when it did not come up:
// every log of its folder on standard error, the state of its processes
// that still run (each thread's kernel wait, and its stack when gdb is on
// the machine), and, when PELORIN_KEEP_DESKTOP=1 asks, a copy of the folder
// in /tmp (the test's own temporary folder goes with the test).
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pelorin::testing {

// Timestamped lines of what the rig did, in `folder`/rig.log, so its logs
// can be read against the rig's own steps.
void rigNote(const std::filesystem::path& folder, const std::string& line);

// Prints the report of `rig` (its name) that failed with `why`; `processes`
// are the rig's processes still running, by name; the stacks are those of
// `stuck`, the one the rig waited on.
void reportRigFailure(const std::string& rig, const std::string& why, const TempDir& folder,
                      const std::vector<std::pair<std::string, pid_t>>& processes, const std::string& stuck);

}  // namespace pelorin::testing
