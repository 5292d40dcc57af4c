// Stream packets for the tests.
#include "testpkt.h"

#include "stream/pkt_build.h"

#include <algorithm>

namespace {

// The header and the payload as one packet; the payload is built into the buffer's
// memory, so it is copied out here.
std::vector<uint8_t> whole(const uint8_t hdr[PKT_HDR_SIZE], const uint8_t *payload, uint32_t len)
{
	std::vector<uint8_t> out(PKT_HDR_SIZE + size_t{len});
	std::copy(hdr, hdr + PKT_HDR_SIZE, out.begin());
	if (len > 0)
		std::copy(payload, payload + len, out.begin() + PKT_HDR_SIZE);
	return out;
}

} // namespace

std::vector<uint8_t> testpkt_pts(pts_hdr h, const std::vector<pts_point> &pts)
{
	compbuf_ptr cb(compbuf_create());
	h.count = static_cast<uint16_t>(pts.size());
	uint8_t hdr[PKT_HDR_SIZE];
	const uint8_t *payload = nullptr;
	uint32_t len = 0;
	if (!cb || pkt_build_pts(cb.get(), &h, pts.data(), pts.size(), hdr, &payload, &len) != 0)
		return {};
	return whole(hdr, payload, len);
}

std::vector<uint8_t> testpkt_ldr(ldr_hdr h, const std::vector<ldr_point> &pts)
{
	compbuf_ptr cb(compbuf_create());
	h.count = static_cast<uint16_t>(pts.size());
	uint8_t hdr[PKT_HDR_SIZE];
	const uint8_t *payload = nullptr;
	uint32_t len = 0;
	if (!cb || pkt_build_ldr(cb.get(), &h, pts.data(), pts.size(), hdr, &payload, &len) != 0)
		return {};
	return whole(hdr, payload, len);
}
