// Queue linkage and clock helpers.
#include "base/clock.h"
#include "base/queue.h"
#include "base/wake.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <thread>
#include <vector>

namespace {

struct rec {
	qnode q;
	int v;
};

std::vector<int> values(local_queue *q)
{
	std::vector<int> out;
	for (qnode *n = q->first; n; n = n->next)
		out.push_back(qrecord<rec>(n)->v);
	return out;
}

TEST(LocalQueue, AppendRemoveKeepsLinks)
{
	local_queue q;
	rec r[4] = {};
	for (int i = 0; i < 4; i++) {
		r[i].v = i;
		lq_append(&q, qnode_of(&r[i]));
	}
	EXPECT_EQ(q.count, 4);
	// Middle, last, then first: each case relinks a different neighbour.
	lq_remove(&q, qnode_of(&r[1]));
	EXPECT_EQ(values(&q), (std::vector<int>{0, 2, 3}));
	lq_remove(&q, qnode_of(&r[3]));
	EXPECT_EQ(q.last, &r[2].q.next);
	lq_remove(&q, qnode_of(&r[0]));
	EXPECT_EQ(values(&q), (std::vector<int>{2}));
	EXPECT_EQ(r[2].q.prev, &q.first);
	// Appending after removals must land behind the survivor.
	lq_append(&q, qnode_of(&r[1]));
	EXPECT_EQ(values(&q), (std::vector<int>{2, 1}));
	EXPECT_EQ(lq_pop<rec>(&q)->v, 2);
	EXPECT_EQ(lq_pop<rec>(&q)->v, 1);
	EXPECT_EQ(lq_pop<rec>(&q), nullptr);
	EXPECT_EQ(q.count, 0);
	EXPECT_EQ(q.last, &q.first);
}

TEST(SharedQueue, TakeAllSplicesInOrder)
{
	shared_queue sq;
	local_queue lq;
	rec r[5] = {};
	for (int i = 0; i < 5; i++)
		r[i].v = i;
	lq_append(&lq, qnode_of(&r[0]));
	for (int i = 1; i < 5; i++)
		sq_append(&sq, qnode_of(&r[i]));
	sq_take_all(&sq, &lq);
	EXPECT_EQ(values(&lq), (std::vector<int>{0, 1, 2, 3, 4}));
	EXPECT_EQ(lq.count, 5);
	EXPECT_EQ(sq.count.load(), 0);
	EXPECT_EQ(sq_pop_front(&sq), nullptr);
	// The spliced records are removable from the local queue.
	lq_remove(&lq, qnode_of(&r[4]));
	lq_remove(&lq, qnode_of(&r[1]));
	EXPECT_EQ(values(&lq), (std::vector<int>{0, 2, 3}));
	// An empty shared queue takes appends again after being drained.
	sq_append(&sq, qnode_of(&r[4]));
	EXPECT_EQ(sq_pop<rec>(&sq)->v, 4);
}

// A producer thread that appends the records numbered in order, now and then letting
// the consumer run.
std::thread produce(shared_queue *sq, std::vector<rec> *recs)
{
	return std::thread([sq, recs] {
		for (size_t i = 0; i < recs->size(); i++) {
			(*recs)[i].v = static_cast<int>(i);
			sq_append(sq, qnode_of(&(*recs)[i]));
			if (i % 97 == 0)
				std::this_thread::yield();
		}
	});
}

TEST(SharedQueue, ProducerConsumerLosesNothing)
{
	shared_queue sq;
	constexpr int n = 20000;
	std::vector<rec> recs(n);
	std::thread prod = produce(&sq, &recs);
	int expect = 0;
	while (expect < n) {
		rec *r = sq_pop<rec>(&sq);
		if (!r)
			continue;
		ASSERT_EQ(r->v, expect);
		expect++;
	}
	prod.join();
	EXPECT_EQ(sq.count.load(), 0);
}

// A consumer that sleeps on the queue's wake-up signal and takes a few records per
// round, as the daemon's threads do: no wake-up may be lost (a lost one would leave
// it asleep with records queued), and an idle queue raises nothing.
TEST(SharedQueue, WakeOnAppendToEmptyLosesNoWakeUp)
{
	wake_sig w;
	ASSERT_EQ(wake_open(&w), 0);
	shared_queue sq;
	sq_set_wake(&sq, &w);
	EXPECT_FALSE(wake_clear(&w)) << "nothing raised yet";

	constexpr int n = 20000;
	std::vector<rec> recs(n);
	std::thread prod = produce(&sq, &recs);
	int expect = 0;
	int sleeps = 0;
	while (expect < n) {
		bool left = false;
		for (int k = 0; k < 3; k++) {
			rec *r = sq_pop<rec>(&sq);
			if (!r)
				break;
			ASSERT_EQ(r->v, expect);
			expect++;
			left = k == 2;
		}
		if (expect == n || (left && sq.count.load() > 0))
			continue;
		pollfd p = {wake_fd(&w), POLLIN, 0};
		ASSERT_EQ(::poll(&p, 1, 5000), 1) << "asleep with " << sq.count.load() << " records queued";
		(void)wake_clear(&w);
		sleeps++;
	}
	prod.join();
	EXPECT_GT(sleeps, 0);
	// Appends to a queue that is not empty raise nothing.
	rec a = {}, b = {};
	sq_append(&sq, qnode_of(&a));
	EXPECT_TRUE(wake_clear(&w));
	sq_append(&sq, qnode_of(&b));
	EXPECT_FALSE(wake_clear(&w));
	// A queue without a signal, and a signal never opened, are accepted.
	sq_set_wake(&sq, nullptr);
	EXPECT_EQ(sq_pop<rec>(&sq), &a);
	sq_append(&sq, qnode_of(&a));
	wake_sig never;
	wake_raise(&never);
	EXPECT_FALSE(wake_clear(&never));
	EXPECT_EQ(wake_fd(&never), -1);
}

TEST(Clock, MicrosecondsIn64Bits)
{
	struct timespec ts = {};
	// Seconds times a million overflows 32 bits: the helper must widen first.
	ts.tv_sec = 2000000000;
	ts.tv_nsec = 999999999;
	EXPECT_EQ(qor_timespec_us(ts), 2000000000LL * 1000000 + 999999);
	int64_t a = qor_mono_us();
	qor_sleep_us(2000);
	EXPECT_GE(qor_mono_us() - a, 2000);
	EXPECT_GT(qor_real_us(), 1600000000LL * 1000000);
}

} // namespace
