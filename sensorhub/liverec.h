// Owning handles of the pipeline records that keep the live-record counters right.
//
// g_ENC_cnt, g_LDR_cnt, g_CAM_cnt and g_PTS_cnt count the records of each kind alive
// in the process. A record counted there is held by a live_ptr whenever it is not in
// a queue: the handle's free takes it off its counter, so no free site can forget the
// count. A record moves into a queue with live_push and out of one with live_pop; it
// stays counted in between.
#pragma once

#include "base/queue.h"
#include "calc.h"
#include "hubstate.h"
#include "records.h"

#include <atomic>
#include <memory>

inline void rec_free(lidar_segm *s)
{
	rec_segm_free(s);
}
inline void rec_free(enc_rec *r)
{
	rec_enc_free(r);
}
inline void rec_free(cam_frame *f)
{
	rec_cam_free(f);
}
inline void rec_free(pts_block *b)
{
	pts_free(b);
}

// The process-wide counter of each kind.
inline std::atomic<int> *rec_live_counter(const lidar_segm *)
{
	return &g_LDR_cnt;
}
inline std::atomic<int> *rec_live_counter(const enc_rec *)
{
	return &g_ENC_cnt;
}
inline std::atomic<int> *rec_live_counter(const cam_frame *)
{
	return &g_CAM_cnt;
}
inline std::atomic<int> *rec_live_counter(const pts_block *)
{
	return &g_PTS_cnt;
}

template <typename T> struct live_free {
	std::atomic<int> *live;
	void operator()(T *r) const
	{
		rec_free(r);
		live->fetch_sub(1, std::memory_order_relaxed);
	}
};
template <typename T> using live_ptr = std::unique_ptr<T, live_free<T>>;

// Takes charge of a record that is counted already, on `live` (null: its kind's
// counter; tests pass their own).
template <typename T> live_ptr<T> live_own(T *r, std::atomic<int> *live = nullptr)
{
	return live_ptr<T>(r, live_free<T>{live ? live : rec_live_counter(static_cast<const T *>(nullptr))});
}

// Counts a new record and takes charge of it; null stays null and is not counted.
template <typename T> live_ptr<T> live_new(T *r, std::atomic<int> *live = nullptr)
{
	live_ptr<T> p = live_own(r, live);
	if (p)
		p.get_deleter().live->fetch_add(1, std::memory_order_relaxed);
	return p;
}

// Appends the record to `q`, where it stays counted.
template <typename T> void live_push(shared_queue *q, live_ptr<T> r)
{
	sq_append(q, qnode_of(r.release()));
}

// The first record of `q`, or an empty handle.
template <typename T> live_ptr<T> live_pop(shared_queue *q, std::atomic<int> *live = nullptr)
{
	return live_own(sq_pop<T>(q), live);
}
