#pragma once
// What kind of build this is. Subsystems that behave differently in the lab
// build take a flag; this is only its default at wiring time.
namespace pelorin::base {

bool isLabBuild();

}  // namespace pelorin::base
