// Process-wide records of the sensor daemon: collection settings, the calibration ring,
// sensor activity, switches and running flags, live-record counters, the hand-off
// queues between the threads and the worker table.
//
// main fills the settings and slot 0 of the ring before any worker starts and is the
// only writer of the ring afterwards. Everything the workers share at run time is an
// atomic, a shared_queue or a ring slot published through an atomic pointer.
#pragma once

#include "base/queue.h"
#include "base/unique_fd.h"
#include "base/wake.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

struct qor_config;
struct lidarlink;
struct camcap;

// Text settings keep at most 31 characters and their NUL.
constexpr size_t COLL_TEXT_SIZE = 32;

struct coll_cfg {
	char enc_path[COLL_TEXT_SIZE];
	uint32_t pulses_per_revolution;
	uint32_t steps_per_period;
	int32_t steps_per_revolution;
	char lidar_type[COLL_TEXT_SIZE];
	char lidar_ip[COLL_TEXT_SIZE];
	int32_t lidar_port;
	int32_t segms_per_scan;
	double valid_zone[2]; // degrees, lo and hi
	char cam_type[COLL_TEXT_SIZE];
	char cam_device[COLL_TEXT_SIZE];
	float cam_fps;
	int32_t cam_width;
	int32_t cam_height;
};

// The start values of the settings.
void coll_cfg_defaults(coll_cfg *c);
// Takes the lidar and camera settings of a loaded configuration, texts cut to 31
// characters. The encoder geometry is filled separately from the device.
void coll_cfg_from_config(coll_cfg *c, const qor_config *cfg);

// Calibration: the encoder position of the head's zero and the lidar's mounting.
struct coll_var {
	double zero_steps;
	double p_offset_hori; // metres
	double p_offset_vert; // metres
	double p_rot[9];      // row order
};

constexpr int COLL_VAR_SLOTS = 5;

// A record in force is never changed in place: a change is written to the next slot
// and then published. Readers take a copy through coll_var_current, which is always
// one whole record even if its slot is being rewritten meanwhile.
extern coll_var m_coll_var_arr[COLL_VAR_SLOTS];
extern int m_coll_var_idx;
extern std::atomic<const coll_var *> _g_coll_var_ptr;

// Writes slot 0 and publishes it (start-up, before the workers run).
void coll_var_init(const coll_var &v);
// Writes `v` into the next slot and publishes it; main thread only. Returns the slot.
int coll_var_publish(const coll_var &v);
// A copy of the record in force; any thread.
coll_var coll_var_current(void);

// Last sensor data seen: written by the collection threads, read by main.
struct coll_stat {
	std::atomic<int32_t> enc_millisteps{0}; // last encoder position
	std::atomic<uint32_t> enc_sec{0};       // monotonic s of the last encoder data
	std::atomic<uint32_t> ldr_sec{0};       // ... of the last lidar segments
	std::atomic<uint32_t> cam_sec{0};       // ... of the last accepted camera frame
};
extern coll_stat m_stat;

// Which sensors delivered lately, from main's check once a second.
struct hub_activity {
	int enc;
	int ldr;
	int cam;
};
// Active: the encoder and the lidar within 2 s of `sec`, the camera within 3 s
// (unsigned differences, as the seconds are 32-bit).
hub_activity hub_check_activity(uint32_t sec, uint32_t enc_sec, uint32_t ldr_sec, uint32_t cam_sec);

extern coll_cfg m_coll_cfg;
// 0 until a signal arrives, then its number.
extern std::atomic<int> main_running;
extern std::atomic<int> coll_running;
extern std::atomic<int> calc_running;
extern std::atomic<int> outp_running;
// 0: lidar segments and camera frames are dropped as they arrive.
extern std::atomic<int> m_coll_ctl;

// Records alive anywhere in the process, by kind.
extern std::atomic<int> g_ENC_cnt;
extern std::atomic<int> g_LDR_cnt;
extern std::atomic<int> g_CAM_cnt;
extern std::atomic<int> g_PTS_cnt;

// Lidar segments from Coll aux to Coll main.
extern shared_queue m_ldrlist;
struct coll2calc {
	shared_queue enc;
	shared_queue ldr;
	shared_queue cam;
};
extern coll2calc g_coll2calc;
struct calc2outp {
	shared_queue enc;
	shared_queue ldr;
	shared_queue cam;
	shared_queue pts;
};
extern calc2outp g_calc2outp;

// What the collection threads work with; owned by main.
struct coll_args {
	unique_fd enc_fd; // -1 when closed
	lidarlink *link;
	camcap *cam;     // null without a camera
	// How long the encoder's reports may gather before Coll main reads them: one read's
	// worth at the driver's report interval (0: each one is read as it comes).
	int64_t enc_pause_us;
};
extern coll_args m_args;

// Wake-up signals of the workers, so that each sleeps until there is work for it, and a
// stop raises the signals of the threads it stops. m_ldrlist raises Coll main's on an
// append. Coll main and Calc raise their consumers' signals themselves, once at the end
// of a round that handed records on (Calc's; Output main's for ENC, LDR and CAM, Output
// aux's for PTS): a consumer woken by the first record of a round would often find the
// rest of it not there yet and sleep again, only to be woken once more.
struct hub_wakes {
	wake_sig coll_main;
	wake_sig coll_aux;
	wake_sig calc;
	wake_sig outp_main;
	wake_sig outp_aux;
};
extern hub_wakes g_wake;

// Opens the wake-up signals, empties every hand-off queue and connects m_ldrlist to
// Coll main's signal. Returns 0, or -errno when a signal cannot be created.
int hub_queues_init(void);
// Frees the records left in the hand-off queues, keeping the counters right. Only
// once the threads that use the queues have been joined.
void hub_queues_free(void);

// Asks every worker to stop: Coll main and aux, Calc, Output main and aux.
void hub_break_all(void);
// Clear coll_running, calc_running or outp_running and wake the threads that run on it.
void coll_break(void);
void calc_break(void);
void outp_break(void);

// One worker thread.
struct hub_thread {
	const char *name;
	void *(*entry)(void *);
	void *arg;
	pthread_t id;
	int started;
};
using hub_thread_create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

// Starts the thread with SIGINT and SIGTERM blocked in it, so that the signals are
// taken by the main thread and never cut a worker's device or socket call short.
// Returns 0 or the error number of `create`.
int hub_thread_start(hub_thread *t, hub_thread_create_fn create = pthread_create);
// Joins a started thread and clears its mark; does nothing for one not started.
void hub_thread_join(hub_thread *t);
// The stop after a failed start: every running flag is cleared first, so that no
// thread already started is joined while it still loops, then the `n` threads are
// joined in table order.
void hub_threads_abort(hub_thread *t, int n);

// Truncation toward zero to int32, saturating at the limits, 0 for NaN: a plain
// conversion of an out-of-range double is undefined.
int32_t hub_trunc_i32(double v);

// Kernel thread id for the enter lines.
int hub_gettid(void);
