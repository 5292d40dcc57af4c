// Intrusive record queues.
#include "base/queue.h"

#include "base/wake.h"

void lq_init(local_queue *q)
{
	q->count = 0;
	q->first = nullptr;
	q->last = &q->first;
}

void lq_append(local_queue *q, qnode *n)
{
	n->next = nullptr;
	// The new record's prev is the field that pointed at nothing until now: the old last record's
	// next, or first on an empty queue.
	n->prev = q->last;
	*q->last = n;
	q->last = &n->next;
	q->count++;
}

void lq_remove(local_queue *q, qnode *n)
{
	// n must be in q. The field its prev points at is rewired past it, and when n was the last
	// record, last moves back to that field.
	if (n->next)
		n->next->prev = n->prev;
	else
		q->last = n->prev;
	*n->prev = n->next;
	q->count--;
}

qnode *lq_pop_front(local_queue *q)
{
	qnode *n = q->first;
	if (n)
		lq_remove(q, n);
	return n;
}

void sq_init(shared_queue *q)
{
	std::lock_guard<std::mutex> g(q->lock);
	q->first = nullptr;
	q->last = &q->first;
	q->count = 0;
}

void sq_set_wake(shared_queue *q, wake_sig *w)
{
	std::lock_guard<std::mutex> g(q->lock);
	q->wake = w;
}

void sq_append(shared_queue *q, qnode *n)
{
	n->next = nullptr;
	wake_sig *w;
	{
		std::lock_guard<std::mutex> g(q->lock);
		n->prev = q->last;
		*q->last = n;
		q->last = &n->next;
		// Only the first record needs a wake-up: the consumer empties the queue
		// before it sleeps again.
		w = q->count++ == 0 ? q->wake : nullptr;
	}
	// Raised after the lock is released. w is null unless the queue was empty, and wake_raise
	// accepts null.
	wake_raise(w);
}

qnode *sq_pop_front(shared_queue *q)
{
	std::lock_guard<std::mutex> g(q->lock);
	qnode *n = q->first;
	if (!n)
		return nullptr;
	q->first = n->next;
	if (n->next)
		n->next->prev = &q->first;
	else
		q->last = &q->first;
	q->count--;
	return n;
}

void sq_take_all(shared_queue *q, local_queue *out)
{
	std::lock_guard<std::mutex> g(q->lock);
	if (!q->first)
		return;
	// Splices the whole chain in one step: its first record's prev is aimed at out's tail field,
	// and out's last takes the shared queue's last.
	q->first->prev = out->last;
	*out->last = q->first;
	out->last = q->last;
	out->count += q->count;
	q->first = nullptr;
	q->last = &q->first;
	q->count = 0;
}
