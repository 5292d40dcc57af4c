// Hands the device state transitions from the main thread to a consumer on
// another thread (the scan recorder, the operator page's live feed).
//
// The main thread publishes through ctrlevq_listener, registered with
// ctrlstate_listen; it only copies the event into a fixed ring under a lock
// that the consumer holds for one copy at most, so the loop never waits on
// the consumer. When the ring is full the oldest event is dropped and
// counted: the newest transition is the one that tells the current state.
//
// Lifecycle: construct, ctrlstate_listen(ctx, ctrlevq_listener, &q) before
// the loop runs, pop from one consumer thread; the queue must outlive the
// context's listening (it is never removed from the context).
#pragma once

#include "ctrlstate.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

constexpr int CTRLEVQ_SIZE = 32;

struct ctrlevq {
	std::mutex lock;
	std::condition_variable ready;
	ctrlstate_event ring[CTRLEVQ_SIZE]{};
	int head = 0;  // oldest queued event
	int count = 0;
	std::atomic<uint32_t> dropped{0};

	ctrlevq() = default;
	ctrlevq(const ctrlevq &) = delete;
	ctrlevq &operator=(const ctrlevq &) = delete;
};

// The listener to register; `arg` is the ctrlevq.
void ctrlevq_listener(void *arg, const ctrlstate_event *ev);

// Takes the oldest event into *ev, waiting up to timeout_ms (0: no wait).
// Returns true when it took one.
bool ctrlevq_pop(ctrlevq *q, ctrlstate_event *ev, int timeout_ms);

// Wakes a consumer waiting in ctrlevq_pop without an event (to stop it).
void ctrlevq_wake(ctrlevq *q);
