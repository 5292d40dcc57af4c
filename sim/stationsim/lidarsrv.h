// The simulated lidar on 127.0.0.1: accepts the station, waits for the
// stream-on command and sends a point-data frame per segment, measured in the
// scene at the head's angle of the instant it is sent.
//
// Lifecycle: lidarsrv_start binds the port and starts the thread;
// lidarsrv_stop (safe with null, after the station's stop flag is set) joins
// it and frees it.
#pragma once

#include "station.h"

#include <string>

struct lidarsrv;

// Returns 0 and the bound port, or -1 with a message.
int lidarsrv_start(station *st, int port, double scan_rate, lidarsrv **out, int *bound, std::string *err);
void lidarsrv_stop(lidarsrv *ls);
