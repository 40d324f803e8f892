#include "platform/autostart/sim/sim_launch_at_login.h"
