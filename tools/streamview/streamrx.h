// The receiving side of streamview: what each event of the packet reader
// prints, and the hand-off of every checked packet to the writer.
#pragma once

#include "encspeed.h"

#include "writer.h"
#include "stream/pkt_reader.h"

#include <cstdio>

// Logs one reader event (progress to `out`, problems to `err`) and, for a
// checked packet of any letter, appends a pkt_node with a copy of its payload
// to `queue`. A packet that cannot be copied for lack of memory is dropped
// with a line on `err`.
void streamrx_event(const pkt_event &ev, encspeed *speed, FILE *out, FILE *err, svqueue *queue);
