// Compression buffer of an output thread: one zstd context and one data area,
// created once and reused for every LDR or PTS packet of that thread.
//
// Lifecycle: compbuf_create, then per packet compbuf_reset, compbuf_chunk for
// each piece, compbuf_finish; compbuf_destory at the end. A buffer belongs to
// one thread; nothing in it is locked.
#pragma once

#include <cstdint>
#include <memory>

// Input area: the largest uncompressed payload of one packet.
constexpr uint32_t COMPBUF_INPUT_CAP = 512000;
// The fast negative level: the threads compress on a 3 ms cycle.
constexpr int COMPBUF_LEVEL = -1;
// Returned by compbuf_chunk when a piece does not fit the input area.
constexpr int COMPBUF_E2BIG = 70;

struct compbuf;

// Returns a buffer with an empty input, or null when the zstd context or the
// data area cannot be allocated.
compbuf *compbuf_create(void);
// Frees the context and the buffer; null is accepted.
void compbuf_destory(compbuf *cb);

// Empties the input area before the pieces of a new packet are appended.
void compbuf_reset(compbuf *cb);
// Bytes appended since the last reset.
uint32_t compbuf_fill(const compbuf *cb);
// Appends n bytes after the input already there and returns 0, or returns
// COMPBUF_E2BIG and appends nothing when they do not fit.
int compbuf_chunk(compbuf *cb, const void *data, uint32_t n);
// Compresses the whole input into one zstd frame (content size in its header).
// On success returns 0 and points *out at the frame inside the buffer (valid
// until the next finish or destroy) with *out_len its size; on failure returns
// -EIO and leaves *out and *out_len as they were.
int compbuf_finish(compbuf *cb, const uint8_t **out, uint32_t *out_len);

struct compbuf_deleter {
	void operator()(compbuf *cb) const { compbuf_destory(cb); }
};
using compbuf_ptr = std::unique_ptr<compbuf, compbuf_deleter>;
