#pragma once
// TVs whose names look alike. Anyone on the network can announce a device
// under the name of the user's TV: a start must not slip to it, and a list
// must tell the two apart.
#include <map>
#include <string>
#include <vector>

#include "cast/cast_device.h"

namespace pelorin::lookalike_tvs {

// True when `device` shows the name of one of the `known` TVs (device id →
// shown name of the TVs the user cast to) under another id. The caller asks
// it only for a device that was never cast to.
bool posesAsKnownTV(const CastDevice& device, const std::map<std::string, std::string>& known);

// The names that tell listed TVs apart: a listed device whose name looks
// like the name of another listed device, or of a `known` TV under another
// id, is shown as its name, " · " and the shortest end of its id that none
// of those others shares (after "…" when cut), and its address besides when
// even the whole ids look alike. Only the devices that need it are in the
// result (device id → name to show).
std::map<std::string, std::string> distinctNames(const std::vector<CastDevice>& listed,
                                                 const std::map<std::string, std::string>& known);

}  // namespace pelorin::lookalike_tvs
