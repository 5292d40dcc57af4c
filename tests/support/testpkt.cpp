// Stream packets for the tests.
#include "testpkt.h"

#include "stream/pkt_build.h"

#include <algorithm>

namespace {

// One packet of a stream whose payload the station builds into a reused buffer
// (`build`, as pkt_build_pts and pkt_build_ldr): header and payload copied out as one.
template <typename Hdr, typename Point, typename Build>
std::vector<uint8_t> build_packet(Hdr h, const std::vector<Point> &pts, Build build)
{
	compbuf_ptr cb(compbuf_create());
	h.count = static_cast<uint16_t>(pts.size());
	uint8_t hdr[PKT_HDR_SIZE];
	const uint8_t *payload = nullptr;
	uint32_t len = 0;
	if (!cb || build(cb.get(), &h, pts.data(), pts.size(), hdr, &payload, &len) != 0)
		return {};
	std::vector<uint8_t> out(PKT_HDR_SIZE + size_t{len});
	std::copy(hdr, hdr + PKT_HDR_SIZE, out.begin());
	if (len > 0)
		std::copy(payload, payload + len, out.begin() + PKT_HDR_SIZE);
	return out;
}

} // namespace

std::vector<uint8_t> testpkt_pts(pts_hdr h, const std::vector<pts_point> &pts)
{
	return build_packet(h, pts, pkt_build_pts);
}

std::vector<uint8_t> testpkt_ldr(ldr_hdr h, const std::vector<ldr_point> &pts)
{
	return build_packet(h, pts, pkt_build_ldr);
}
