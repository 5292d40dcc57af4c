// streamview's writer thread: points, camera images and the LDR sequence.
#include "writer.h"

#include "camfile.h"

#include "base/clock.h"
#include "stream/pkt.h"

#include <stb_image.h>

#include <climits>
#include <cstdlib>
#include <cstring>

pkt_node *pkt_node_create(const uint8_t *payload, size_t n, int msg)
{
	// calloc leaves the node's queue link and every other field zero.
	auto *node = static_cast<pkt_node *>(calloc(1, sizeof(pkt_node)));
	if (!node)
		return nullptr;
	// An empty payload still gets one byte, so a null pointer here always means no memory.
	node->payload = static_cast<uint8_t *>(malloc(n ? n : 1));
	if (!node->payload) {
		free(node);
		return nullptr;
	}
	if (n)
		memcpy(node->payload, payload, n);
	node->len = n;
	node->msg = msg;
	return node;
}

void pkt_node_free(pkt_node *node)
{
	if (!node)
		return;
	free(node->payload);
	free(node);
}

void svqueue_push(svqueue *q, pkt_node *node)
{
	// Bytes are added before the append and taken off on pop, so `bytes` sums the payloads still
	// queued.
	q->bytes += node->len;
	sq_append(&q->list, qnode_of(node));
}

pkt_node *svqueue_pop(svqueue *q)
{
	pkt_node *node = sq_pop<pkt_node>(&q->list);
	if (node)
		q->bytes -= node->len;
	return node;
}

bool svqueue_full(const svqueue *q)
{
	// Strictly greater: a queue holding exactly SVQUEUE_BYTES_MAX bytes still takes packets.
	return q->bytes.load() > SVQUEUE_BYTES_MAX;
}

void svwriter_out_error(svwriter *w, int err)
{
	// Every failure counts for the exit status, but only the first is printed.
	w->failed = true;
	if (w->out_reported)
		return;
	w->out_reported = true;
	fprintf(w->err, "write output.txt: %s\n", strerror(err));
}

static void write_points(svwriter *w, const uint8_t *p, size_t n)
{
	pts_hdr h;
	// The count comes from the network: the points it claims must be exactly
	// the bytes that arrived, or nothing of the packet is written.
	if (pkt_pts_decode(p, n, &h) != 0) {
		fprintf(w->err, "Invalid PTS packet len=%zu, dropped\n", n);
		return;
	}
	int err = 0;
	// The decode has matched the count to the length, so each index lies inside the packet. The
	// angle is arcsec / 3600 (5400 gives 1.5000) and coordinates are scaled by 0.001 (1234 gives
	// 1.234).
	for (size_t i = 0; i < h.count; i++) {
		pts_point pt;
		(void)pkt_pts_point_at(p, n, i, &pt);
		if (fprintf(w->out, "%.4lf %5d %2d %3d\t%.3lf\t%.3lf\t%.3lf\t%u\n", h.arcsec / 3600.0,
			    static_cast<int>(h.scan), h.segm, static_cast<int>(i), pt.x * 0.001, pt.y * 0.001,
			    pt.z * 0.001, pt.attr) < 0 &&
		    err == 0)
			err = errno;
	}
	// ferror also catches an error that no fprintf reported by its return; EIO stands in when no
	// errno was kept.
	if (err != 0 || ferror(w->out))
		svwriter_out_error(w, err != 0 ? err : EIO);
}

static void show_image(svwriter *w, const uint8_t *p, size_t n)
{
	img_hdr h;
	const uint8_t *jpeg = nullptr;
	// stb_image takes the length as an int, so larger images are refused.
	if (pkt_img_decode(p, n, &h, &jpeg) != 0 || h.size > INT_MAX) {
		fprintf(w->err, "Invalid IMG packet len=%zu, dropped\n", n);
		return;
	}
	int x = 0, y = 0, comp = 0;
	// Decoded only to check that it is an image; the pixels are freed at once and the JPEG bytes
	// themselves are written.
	stbi_uc *pixels = stbi_load_from_memory(jpeg, static_cast<int>(h.size), &x, &y, &comp, 0);
	if (!pixels) {
		fprintf(w->err, "Invalid jpeg data\n");
		return;
	}
	stbi_image_free(pixels);

	const char *call = "";
	int err = camfile_replace(w->cam_temp, w->cam_path, jpeg, h.size, &call);
	if (err == 0)
		return;
	w->failed = true;
	if (!w->cam_reported) {
		w->cam_reported = true;
		fprintf(w->err, "%s %s: %s\n", call, w->cam_temp, strerror(err));
	}
}

static void check_sequence(svwriter *w, const uint8_t *p, size_t n)
{
	ldr_hdr h;
	if (pkt_ldr_decode(p, n, &h) != 0) {
		fprintf(w->err, "Invalid LDR packet len=%zu, dropped\n", n);
		return;
	}
	// After segment 5 only 6 is expected, and after the last segment of a scan 0 comes next.
	if (h.segm != (w->last_seg_seq + 1) % WRITER_SEGMS_PER_SCAN)
		fprintf(w->err, "%.3lf Error: detect unorderd ldr packet\n", qor_mono_us() * 1e-6);
	// The seen segment becomes the reference even after a gap, so a gap is reported once and the
	// next segment in order passes.
	w->last_seg_seq = h.segm;
}

void svwriter_handle(svwriter *w, const pkt_node *node)
{
	switch (node->msg) {
	case PKT_MSG_PTS: write_points(w, node->payload, node->len); break;
	case PKT_MSG_IMG: show_image(w, node->payload, node->len); break;
	case PKT_MSG_LDR: check_sequence(w, node->payload, node->len); break;
	default: break;
	}
}

void thread_func_write(svwriter *w)
{
	fprintf(w->log, "Enter write thread\n");
	for (;;) {
		// Before every node, not only when idle: file output is paced and a
		// burst waits in the queue.
		qor_sleep_us(1000);
		pkt_node *node = svqueue_pop(w->queue);
		if (!node) {
			// Stop is honoured only once the queue is empty, so every node queued before it is
			// still written.
			if (w->stop->load() != 0) {
				fprintf(w->log, "write thread finished, exit\n");
				return;
			}
			continue;
		}
		svwriter_handle(w, node);
		// The writer owns each popped node and frees it after handling.
		pkt_node_free(node);
	}
}
