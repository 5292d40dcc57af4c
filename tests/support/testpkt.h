// Packets of the station's streams as the tests send or expect them, built by the
// station's own encoders.
#pragma once

#include "stream/pkt.h"

#include <cstdint>
#include <vector>

// One whole PTS packet (header, then the compressed payload) of `pts` under `h`;
// h.count is set from pts. Empty when it cannot be built.
std::vector<uint8_t> testpkt_pts(pts_hdr h, const std::vector<pts_point> &pts);
// The same for an LDR packet.
std::vector<uint8_t> testpkt_ldr(ldr_hdr h, const std::vector<ldr_point> &pts);
