#include "platform/update/sim/sim_updater.h"
