// The writer of streamview: turns the checked packets queued by the receiver
// into files. Points go to "output.txt", valid camera images replace the file
// the viewer watches, and LDR packets are checked for gaps in their sequence.
//
// Lifecycle: the receiver creates nodes and appends them to the queue; the
// writer takes them one per millisecond and frees each when done. It ends
// when it finds the queue empty after the stop flag was set, so everything
// queued before a stop is still written.
#pragma once

#include "base/queue.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Segments per lidar scan, for the sequence check of LDR packets.
constexpr int WRITER_SEGMS_PER_SCAN = 22;

// One packet handed from the receiver to the writer: the payload (after
// decompression) and the packet's `msg` letter.
struct pkt_node {
	qnode q;
	uint8_t *payload;
	size_t len;
	int msg;
};

// The hand-off queue, with the payload bytes it holds: the receiver stops
// reading the socket while they exceed SVQUEUE_BYTES_MAX, so a peer sending
// faster than the files are written is slowed down by TCP instead of filling
// memory; nothing is dropped.
struct svqueue {
	shared_queue list;
	std::atomic<size_t> bytes{0};
};
constexpr size_t SVQUEUE_BYTES_MAX = 64u << 20;

void svqueue_push(svqueue *q, pkt_node *node);
// The first node, or null when the queue is empty; the caller owns it.
pkt_node *svqueue_pop(svqueue *q);
bool svqueue_full(const svqueue *q);

// A node holding a copy of the n payload bytes, or null when memory runs out.
pkt_node *pkt_node_create(const uint8_t *payload, size_t n, int msg);
// Frees the node and its payload; null is accepted.
void pkt_node_free(pkt_node *node);

struct svwriter {
	FILE *out = nullptr;                    // "output.txt", owned by the receiver
	svqueue *queue = nullptr;               // filled by the receiver
	const std::atomic<int> *stop = nullptr; // nonzero: finish the queue and end
	const char *cam_temp = nullptr;         // where an image is written first
	const char *cam_path = nullptr;         // the file the viewer watches
	FILE *log = stdout;                     // progress lines
	FILE *err = stderr;                     // diagnostics
	int last_seg_seq = 0;
	bool out_reported = false; // each file's first write error is reported, once
	bool cam_reported = false;
	std::atomic<bool> failed{false}; // some output was lost: the exit status is 1
};

// Handles one node (the caller still owns it).
void svwriter_handle(svwriter *w, const pkt_node *node);

// Reports a write error on "output.txt" (err: errno) unless one was already
// reported, and marks the run as failed. The receiver uses it for the close.
void svwriter_out_error(svwriter *w, int err);

// The writer thread's body.
void thread_func_write(svwriter *w);
