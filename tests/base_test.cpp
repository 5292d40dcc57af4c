// Queue linkage and clock helpers.
#include "base/clock.h"
#include "base/queue.h"

#include <gtest/gtest.h>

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

TEST(SharedQueue, ProducerConsumerLosesNothing)
{
	shared_queue sq;
	constexpr int n = 20000;
	std::vector<rec> recs(n);
	std::thread prod([&] {
		for (int i = 0; i < n; i++) {
			recs[i].v = i;
			sq_append(&sq, qnode_of(&recs[i]));
		}
	});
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
