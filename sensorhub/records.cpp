// Allocation of the pipeline records.
#include "records.h"

#include <cstdlib>
#include <cstring>

// Header plus `n` trailing elements, or 0 when that size does not fit a size_t
// (size_t is 32 bits on the board, and a camera frame can be large).
static size_t block_size(size_t header, size_t elem, size_t n)
{
	if (n > (SIZE_MAX - header) / elem)
		return 0;
	return header + elem * n;
}

lidar_segm *rec_segm_alloc(uint32_t count)
{
	size_t sz = block_size(sizeof(lidar_segm), sizeof(lidar_point), count);
	if (!sz)
		return nullptr;
	auto *s = static_cast<lidar_segm *>(std::malloc(sz));
	if (!s)
		return nullptr;
	std::memset(s, 0, sizeof(*s));
	s->count = count;
	return s;
}

void rec_segm_free(lidar_segm *s)
{
	std::free(s);
}

enc_rec *rec_enc_alloc(void)
{
	return static_cast<enc_rec *>(std::calloc(1, sizeof(enc_rec)));
}

enc_rec *rec_enc_dup(const enc_rec *r)
{
	enc_rec *c = rec_enc_alloc();
	if (!c)
		return nullptr;
	*c = *r;
	c->q.next = nullptr;
	c->q.prev = nullptr;
	return c;
}

void rec_enc_free(enc_rec *r)
{
	std::free(r);
}

cam_frame *rec_cam_alloc(uint32_t size)
{
	size_t sz = block_size(sizeof(cam_frame), 1, size);
	if (!sz)
		return nullptr;
	auto *f = static_cast<cam_frame *>(std::malloc(sz));
	if (!f)
		return nullptr;
	std::memset(f, 0, sizeof(*f));
	f->size = size;
	return f;
}

void rec_cam_free(cam_frame *f)
{
	std::free(f);
}
