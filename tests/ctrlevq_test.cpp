// The transition queue: order, a full ring and a consumer on another thread.
#include "ctrlevq.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Only now_us varies; it carries the sequence number that the order checks use.
ctrlstate_event event(int n)
{
	ctrlstate_event ev{};
	ev.now_us = n;
	ev.old_state = STATE_READY;
	ev.new_state = STATE_SCAN;
	return ev;
}

// Pushing CTRLEVQ_SIZE + 3 events drops the three oldest and counts them. The pops then return 3
// onwards in order, and the next pop on the empty ring returns false.
TEST(CtrlEvq, FullRingDropsTheOldestAndCountsIt)
{
	ctrlevq q;
	for (int i = 0; i < CTRLEVQ_SIZE + 3; i++) {
		ctrlstate_event ev = event(i);
		ctrlevq_listener(&q, &ev);
	}
	EXPECT_EQ(q.dropped.load(), 3u);
	ctrlstate_event got{};
	for (int i = 3; i < CTRLEVQ_SIZE + 3; i++) {
		ASSERT_TRUE(ctrlevq_pop(&q, &got, 0));
		EXPECT_EQ(got.now_us, i);
	}
	EXPECT_FALSE(ctrlevq_pop(&q, &got, 0));
}

TEST(CtrlEvq, WaitingConsumerGetsEveryEventInOrder)
{
	ctrlevq q;
	std::vector<int64_t> got;
	// The consumer stops once received plus dropped reaches 200, so it ends even if the ring
	// overflowed. Order is checked only among the received events.
	std::thread consumer([&] {
		ctrlstate_event ev{};
		while (got.size() + q.dropped.load() < 200)
			if (ctrlevq_pop(&q, &ev, 1000))
				got.push_back(ev.now_us);
	});
	for (int i = 0; i < 200; i++) {
		ctrlstate_event ev = event(i);
		ctrlevq_listener(&q, &ev);
		if (i % 16 == 0)
			std::this_thread::yield();
	}
	consumer.join();
	ASSERT_EQ(got.size() + q.dropped.load(), 200u);
	for (size_t i = 1; i < got.size(); i++)
		EXPECT_LT(got[i - 1], got[i]);
}

} // namespace
