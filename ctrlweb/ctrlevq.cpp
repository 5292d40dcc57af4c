// The transition queue between the main thread and a consumer thread.
#include "ctrlevq.h"

#include <chrono>

void ctrlevq_listener(void *arg, const ctrlstate_event *ev)
{
	auto *q = static_cast<ctrlevq *>(arg);
	{
		std::lock_guard<std::mutex> g(q->lock);
		if (q->count == CTRLEVQ_SIZE) {
			q->head = (q->head + 1) % CTRLEVQ_SIZE;
			q->count--;
			q->dropped++;
		}
		q->ring[(q->head + q->count) % CTRLEVQ_SIZE] = *ev;
		q->count++;
	}
	q->ready.notify_one();
}

bool ctrlevq_pop(ctrlevq *q, ctrlstate_event *ev, int timeout_ms)
{
	std::unique_lock<std::mutex> g(q->lock);
	if (q->count == 0 && timeout_ms > 0)
		q->ready.wait_for(g, std::chrono::milliseconds(timeout_ms));
	if (q->count == 0)
		return false;
	*ev = q->ring[q->head];
	q->head = (q->head + 1) % CTRLEVQ_SIZE;
	q->count--;
	return true;
}

void ctrlevq_wake(ctrlevq *q)
{
	// Taking the lock orders the wake after a consumer that is about to wait.
	std::lock_guard<std::mutex> g(q->lock);
	q->ready.notify_all();
}
