// Reusable zstd compression context and buffer of the output threads.
#include "stream/compbuf.h"

#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

struct cctx_deleter {
	void operator()(ZSTD_CCtx *c) const { ZSTD_freeCCtx(c); }
};

} // namespace

struct compbuf {
	std::unique_ptr<ZSTD_CCtx, cctx_deleter> cctx;
	uint32_t cap = 0;    // whole data area: input, then room for the frame
	uint32_t in_cap = 0; // input part
	uint32_t fill = 0;
	std::unique_ptr<uint8_t[]> data;
};

compbuf *compbuf_create(void)
{
	std::unique_ptr<compbuf> cb(new (std::nothrow) compbuf);
	if (!cb)
		return nullptr;
	cb->cctx.reset(ZSTD_createCCtx());
	if (!cb->cctx)
		return nullptr;
	cb->in_cap = COMPBUF_INPUT_CAP;
	// The output part takes any frame of a full input, so compression of a
	// payload that fits never fails for lack of room.
	cb->cap = cb->in_cap + static_cast<uint32_t>(ZSTD_compressBound(COMPBUF_INPUT_CAP));
	cb->data.reset(new (std::nothrow) uint8_t[cb->cap]);
	if (!cb->data)
		return nullptr;
	return cb.release();
}

void compbuf_destory(compbuf *cb)
{
	delete cb;
}

void compbuf_reset(compbuf *cb)
{
	cb->fill = 0;
}

uint32_t compbuf_fill(const compbuf *cb)
{
	return cb->fill;
}

int compbuf_chunk(compbuf *cb, const void *data, uint32_t n)
{
	if (n > cb->in_cap - cb->fill)
		return COMPBUF_E2BIG;
	if (n)
		memcpy(cb->data.get() + cb->fill, data, n);
	cb->fill += n;
	return 0;
}

int compbuf_finish(compbuf *cb, const uint8_t **out, uint32_t *out_len)
{
	uint8_t *dst = cb->data.get() + cb->in_cap;
	size_t rc = ZSTD_compressCCtx(cb->cctx.get(), dst, cb->cap - cb->in_cap, cb->data.get(), cb->fill,
				      COMPBUF_LEVEL);
	if (ZSTD_isError(rc))
		return -EIO;
	*out = dst;
	*out_len = static_cast<uint32_t>(rc);
	return 0;
}
