// Intrusive record queues: the hand-off between the acquisition threads.
//
// Every queued record begins with a qnode: `next`, then `prev`, which points at
// the previous record's `next` field (or at the queue's `first`). `last` points at
// the last record's `next` field, or at `first` when the queue is empty, so that
// appending and removing are O(1) without special cases.
//
// local_queue is used inside one thread; shared_queue adds a mutex that is held
// only for the pointer updates of one record. Neither owns its records: whoever
// takes a record out owns it. Neither may be copied or moved, since `last` can
// point into the queue itself.
//
// A shared_queue may name the wake-up signal of its consumer (sq_set_wake): an append
// to the empty queue raises it, so that the consumer sleeps until there is work. The
// consumer takes records until the queue is empty, or goes round again at once when
// it leaves some behind: only then is the next append guaranteed to raise.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <type_traits>

struct wake_sig;

struct qnode {
	qnode *next;
	qnode **prev;
};

struct local_queue {
	int count = 0;
	qnode *first = nullptr;
	qnode **last = &first;

	local_queue() = default;
	local_queue(const local_queue &) = delete;
	local_queue &operator=(const local_queue &) = delete;
};

void lq_init(local_queue *q);
void lq_append(local_queue *q, qnode *n);
void lq_remove(local_queue *q, qnode *n);
qnode *lq_pop_front(local_queue *q);

struct shared_queue {
	qnode *first = nullptr;
	qnode **last = &first;
	// Atomic so that statistics may read it without the lock.
	std::atomic<int> count{0};
	std::mutex lock;
	wake_sig *wake = nullptr; // raised by an append to the empty queue; under `lock`

	shared_queue() = default;
	shared_queue(const shared_queue &) = delete;
	shared_queue &operator=(const shared_queue &) = delete;
};

void sq_init(shared_queue *q);
// Names the consumer's wake-up signal (null: none). sq_init keeps it.
void sq_set_wake(shared_queue *q, wake_sig *w);
void sq_append(shared_queue *q, qnode *n);
qnode *sq_pop_front(shared_queue *q);
// Moves every record of the shared queue to the end of a local queue under one lock.
void sq_take_all(shared_queue *q, local_queue *out);

// Typed access for records whose first member is their qnode.
template <typename T> inline qnode *qnode_of(T *rec)
{
	static_assert(std::is_standard_layout_v<T>, "queued records must be standard layout");
	return reinterpret_cast<qnode *>(rec);
}

template <typename T> inline T *qrecord(qnode *n)
{
	static_assert(std::is_standard_layout_v<T>, "queued records must be standard layout");
	return reinterpret_cast<T *>(n);
}

template <typename T> inline T *sq_pop(shared_queue *q)
{
	return qrecord<T>(sq_pop_front(q));
}

template <typename T> inline T *lq_pop(local_queue *q)
{
	return qrecord<T>(lq_pop_front(q));
}

// The last record, or null: `last` points at its `next`, which is where it begins.
template <typename T> inline T *lq_last(const local_queue *q)
{
	static_assert(offsetof(qnode, next) == 0);
	return q->first ? qrecord<T>(reinterpret_cast<qnode *>(q->last)) : nullptr;
}
