// Collection: Coll aux moves lidar segments from the link to m_ldrlist; Coll main reads
// the encoder and the camera, keeps the encoder history, and gives every segment and
// frame the head angle at its instant once encoder steps on both sides have arrived.
//
// The steps below take the queues and the time as arguments, so that the ageing and
// matching rules are tested without threads or devices.
#pragma once

#include "base/queue.h"
#include "hubstate.h"

#include <atomic>
#include <cstdint>

// A segment or frame is handed on once it is this old, so that the encoder steps after
// its instant have arrived...
constexpr int64_t COLL_MATCH_AGE_US = 150000;
// ...and dropped when it waited longer than this. A record stamped this far in the
// future (a clock stepped back) is as stale: it would never age and would block the
// records behind it.
constexpr int64_t COLL_STALE_AGE_US = 400000;

// True when a record of age `age_us` (now minus its time) is to be dropped.
bool coll_is_stale(int64_t age_us);

// A camera that has delivered no buffer for this long is taken as gone (unplugged, or
// its driver stopped): it is closed and opened again, and a camera that could not be
// opened is tried again, at most once per retry interval, so that a camera that comes
// back is used again without restarting the service.
constexpr int64_t COLL_CAM_STALL_US = 5000000;
constexpr int64_t COLL_CAM_RETRY_US = 2000000;

// True when Coll main should (re)open the camera now: none is open, or the open one
// has been silent for longer than the stall limit; never twice within the retry
// interval (last_try_us: monotonic µs of the last attempt).
bool coll_cam_reopen_due(bool open, int64_t last_dequeue_us, int64_t last_try_us, int64_t now_mono);

// Where the records that wait for unread encoder reports begin: the `hold_after` of the
// two match steps, on each one's clock (see coll_hold_from).
struct coll_hold {
	int64_t mono;
	int64_t real;
	// Monotonic µs at which the hold ends unless reports come; COLL_NO_HOLD while
	// reports are known to wait.
	int64_t lapse_mono;
};

// When Coll main next has work in its lists, in µs from now (0: at once), or -1 when
// they are empty: the first segment (`segm_ts`, realtime µs, with now_real) or frame
// (`frame_ts`, monotonic) turns COLL_MATCH_AGE_US old, or the first encoder record's
// last report (`enc_report`) turns stale. A null pointer stands for an empty list. A
// first record under `hold` (null: none) is due when the hold lapses or the record
// reaches the hold's age limit, whichever comes first.
int64_t coll_next_due_us(const uint64_t *segm_ts, const int64_t *frame_ts, const int64_t *enc_report,
			 int64_t now_real, int64_t now_mono, const coll_hold *hold);

// When the camera's next (re)open check is due, monotonic µs; the counterpart of
// coll_cam_reopen_due.
int64_t coll_cam_check_at(bool open, int64_t last_dequeue_us, int64_t last_try_us);

struct enc_rec;

// Counters of Coll main, never reset.
struct coll_counters {
	uint32_t ldr_m, ldr_u, ldr_d;
	uint32_t cam_m, cam_u, cam_d;
};

// Drops the stale segments at the front of `list` (now_real: realtime µs). Returns
// how many were freed; each one is also taken off `live`.
uint32_t coll_drop_segms(shared_queue *list, int64_t now_real, std::atomic<int> *live);
// Drops the stale frames at the front of the waiting list (now_mono: monotonic µs).
uint32_t coll_drop_frames(local_queue *wait, int64_t now_mono, std::atomic<int> *live);
// Drops the encoder records whose last report is stale.
uint32_t coll_drop_encs(local_queue *history, int64_t now_mono, std::atomic<int> *live);

// Hands on every segment at the front of `list` that is old enough, with its head angle
// from `history` when one is found there (*matched or *unmatched counts it).
//
// A segment stamped after `hold_after` (realtime µs, from coll_hold_from) stays in the
// list, and the ones behind it with it: the step that dates it is in reports not read
// yet. A daemon that stood still longer than the match wait finds such segments due
// before its first read; once the reports are read they are matched, instead of going
// on without a head angle. A held segment goes on once it is COLL_HOLD_AGE_US old,
// matched or not, so that a device whose report times lag behind costs the head angle
// and not the segment (the drop limit would take it). COLL_NO_HOLD holds nothing.
// Returns true when a due segment was held.
constexpr int64_t COLL_NO_HOLD = INT64_MAX;
constexpr coll_hold COLL_HOLD_NONE{COLL_NO_HOLD, COLL_NO_HOLD, COLL_NO_HOLD};
constexpr int64_t COLL_HOLD_AGE_US = COLL_STALE_AGE_US - 10000;
bool coll_match_segms(shared_queue *list, const local_queue *history, int64_t now_real, int64_t hold_after,
		      int32_t spr, double zero_steps, shared_queue *out, uint32_t *matched, uint32_t *unmatched);
// The same for the camera waiting list, on the monotonic clock.
bool coll_match_frames(local_queue *wait, const local_queue *history, int64_t now_mono, int64_t hold_after,
		       int32_t spr, double zero_steps, shared_queue *out, uint32_t *matched, uint32_t *unmatched);

// The hold of the match steps. A record at or after the last step read has no step after
// it yet, so it cannot be matched before more reports are read. When the last report
// read brought a step, the head is turning and the next reports bring the later step:
// the hold begins at that step's time, and lasts while reports are known to wait
// (`more`) or, for a device fallen silent (a driver or producer starved of the CPU),
// until COLL_SILENT_HOLD_US after that step. Otherwise (a still head, or nothing read)
// no later step may come, and only the records after the last report read wait, while
// more reports are known to wait. `last` is the history's last record or null,
// `known_us` the monotonic time of the last report read, `real_off` realtime minus
// monotonic.
constexpr int64_t COLL_SILENT_HOLD_US = 300000;
coll_hold coll_hold_from(const enc_rec *last, bool stepped, bool more, int64_t known_us, int64_t now_mono,
			 int64_t real_off);

// Frees every record of a local list of encoder records or camera frames.
void coll_free_encs(local_queue *q, std::atomic<int> *live);
void coll_free_frames(local_queue *q, std::atomic<int> *live);

// Thread entries; the argument is &m_args.
void *thread_entry_collect_main(void *arg);
void *thread_entry_collect_aux(void *arg);
