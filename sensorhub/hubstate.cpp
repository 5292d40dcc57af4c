// Process-wide records of the sensor daemon.
#include "hubstate.h"

#include "calc.h"
#include "config/qor_config.h"
#include "liverec.h"
#include "records.h"

#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

coll_cfg m_coll_cfg;
coll_var m_coll_var_arr[COLL_VAR_SLOTS];
int m_coll_var_idx;
std::atomic<const coll_var *> _g_coll_var_ptr{nullptr};
coll_stat m_stat;

std::atomic<int> main_running{0};
std::atomic<int> coll_running{0};
std::atomic<int> calc_running{0};
std::atomic<int> outp_running{0};
std::atomic<int> m_coll_ctl{0};

std::atomic<int> g_ENC_cnt{0};
std::atomic<int> g_LDR_cnt{0};
std::atomic<int> g_CAM_cnt{0};
std::atomic<int> g_PTS_cnt{0};

shared_queue m_ldrlist;
coll2calc g_coll2calc;
calc2outp g_calc2outp;
coll_args m_args = {unique_fd(), nullptr, nullptr, 0};

static void copy_text(char dst[COLL_TEXT_SIZE], const char *src)
{
	size_t n = strnlen(src, COLL_TEXT_SIZE - 1);
	std::memcpy(dst, src, n);
	std::memset(dst + n, 0, COLL_TEXT_SIZE - n);
}

void coll_cfg_defaults(coll_cfg *c)
{
	*c = coll_cfg{};
	copy_text(c->enc_path, "/dev/tachio-encoder");
	copy_text(c->lidar_type, "H1");
	copy_text(c->lidar_ip, "192.168.0.240");
	c->lidar_port = 2111;
	c->segms_per_scan = 22;
	copy_text(c->cam_type, "IMX415");
	copy_text(c->cam_device, "/dev/video0");
	c->cam_fps = 1.0f;
	c->cam_width = 1920;
	c->cam_height = 1080;
}

void coll_cfg_from_config(coll_cfg *c, const qor_config *cfg)
{
	copy_text(c->lidar_type, cfg->lidar.type);
	copy_text(c->lidar_ip, cfg->lidar.ip);
	c->lidar_port = cfg->lidar.port;
	c->valid_zone[0] = cfg->lidar.valid_zone[0];
	c->valid_zone[1] = cfg->lidar.valid_zone[1];
	copy_text(c->cam_type, cfg->camera.type);
	copy_text(c->cam_device, cfg->camera.device);
	c->cam_fps = static_cast<float>(cfg->camera.fps);
	c->cam_width = cfg->camera.width;
	c->cam_height = cfg->camera.height;
	// Every lidar type in use has 22 segments per scan.
	if (std::strcmp(c->lidar_type, "H1") == 0)
		c->segms_per_scan = 22;
}

// A slot is rewritten five changes after it was published, and nothing tells the writer
// that a reader has finished with it. Every field is therefore read and written as an
// atomic, and each slot carries a sequence number, odd while the slot is being written,
// so that a reader that finds the slot rewritten under it reads it again.
static std::atomic<uint32_t> m_coll_var_seq[COLL_VAR_SLOTS];

// Applies fn to each field of `a` with the matching field of `b`.
template <typename A, typename B, typename Fn> static void each_field(A &a, B &b, Fn fn)
{
	fn(a.zero_steps, b.zero_steps);
	fn(a.p_offset_hori, b.p_offset_hori);
	fn(a.p_offset_vert, b.p_offset_vert);
	for (int i = 0; i < 9; i++)
		fn(a.p_rot[i], b.p_rot[i]);
}

static void slot_store(int idx, const coll_var &v)
{
	std::atomic<uint32_t> &seq = m_coll_var_seq[idx];
	uint32_t s = seq.load(std::memory_order_relaxed);
	seq.store(s + 1, std::memory_order_relaxed);
	// Release: a reader that sees any new field also sees the odd sequence number.
	each_field(m_coll_var_arr[idx], v, [](double &dst, const double &src) {
		std::atomic_ref<double>(dst).store(src, std::memory_order_release);
	});
	seq.store(s + 2, std::memory_order_release);
}

static coll_var slot_load(int idx)
{
	std::atomic<uint32_t> &seq = m_coll_var_seq[idx];
	coll_var out;
	for (;;) {
		uint32_t s1 = seq.load(std::memory_order_acquire);
		// Acquire loads keep the second look at the sequence number after them.
		each_field(out, m_coll_var_arr[idx], [](double &dst, double &src) {
			dst = std::atomic_ref<double>(src).load(std::memory_order_acquire);
		});
		uint32_t s2 = seq.load(std::memory_order_relaxed);
		if (s1 == s2 && (s1 & 1) == 0)
			return out;
	}
}

void coll_var_init(const coll_var &v)
{
	slot_store(0, v);
	m_coll_var_idx = 0;
	_g_coll_var_ptr.store(&m_coll_var_arr[0], std::memory_order_release);
}

int coll_var_publish(const coll_var &v)
{
	int idx = (m_coll_var_idx + 1) % COLL_VAR_SLOTS;
	slot_store(idx, v);
	m_coll_var_idx = idx;
	_g_coll_var_ptr.store(&m_coll_var_arr[idx], std::memory_order_release);
	return idx;
}

coll_var coll_var_current(void)
{
	const coll_var *p = _g_coll_var_ptr.load(std::memory_order_acquire);
	return slot_load(static_cast<int>(p - m_coll_var_arr));
}

hub_activity hub_check_activity(uint32_t sec, uint32_t enc_sec, uint32_t ldr_sec, uint32_t cam_sec)
{
	return hub_activity{
		sec - enc_sec <= 2u ? 1 : 0,
		sec - ldr_sec <= 2u ? 1 : 0,
		sec - cam_sec <= 3u ? 1 : 0,
	};
}

hub_wakes g_wake;

int hub_queues_init(void)
{
	for (wake_sig *w : {&g_wake.coll_main, &g_wake.coll_aux, &g_wake.calc, &g_wake.outp_main, &g_wake.outp_aux}) {
		if (w->fd.valid())
			continue;
		int rc = wake_open(w);
		if (rc < 0)
			return rc;
	}
	for (shared_queue *q : {&m_ldrlist, &g_coll2calc.enc, &g_coll2calc.ldr, &g_coll2calc.cam, &g_calc2outp.enc,
				&g_calc2outp.ldr, &g_calc2outp.cam, &g_calc2outp.pts})
		sq_init(q);
	sq_set_wake(&m_ldrlist, &g_wake.coll_main);
	return 0;
}

template <typename T> static void drain(shared_queue *q)
{
	while (live_pop<T>(q)) {
	}
}

void hub_queues_free(void)
{
	drain<lidar_segm>(&m_ldrlist);
	drain<enc_rec>(&g_coll2calc.enc);
	drain<lidar_segm>(&g_coll2calc.ldr);
	drain<cam_frame>(&g_coll2calc.cam);
	drain<enc_rec>(&g_calc2outp.enc);
	drain<lidar_segm>(&g_calc2outp.ldr);
	drain<cam_frame>(&g_calc2outp.cam);
	drain<pts_block>(&g_calc2outp.pts);
}

// The flag is cleared before the raise, so that a thread woken by it sees the stop.
void coll_break(void)
{
	coll_running.store(0);
	wake_raise(&g_wake.coll_main);
	wake_raise(&g_wake.coll_aux);
}

void calc_break(void)
{
	calc_running.store(0);
	wake_raise(&g_wake.calc);
}

void outp_break(void)
{
	outp_running.store(0);
	wake_raise(&g_wake.outp_main);
	wake_raise(&g_wake.outp_aux);
}

void hub_break_all(void)
{
	coll_break();
	calc_break();
	outp_break();
}

int hub_thread_start(hub_thread *t, hub_thread_create_fn create)
{
	sigset_t block, old;
	sigemptyset(&block);
	sigaddset(&block, SIGINT);
	sigaddset(&block, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &block, &old);
	int rc = create(&t->id, nullptr, t->entry, t->arg);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	if (rc == 0)
		t->started = 1;
	return rc;
}

void hub_thread_join(hub_thread *t)
{
	if (!t->started)
		return;
	(void)pthread_join(t->id, nullptr);
	t->started = 0;
}

void hub_threads_abort(hub_thread *t, int n)
{
	hub_break_all();
	for (int i = 0; i < n; i++)
		hub_thread_join(&t[i]);
}

int32_t hub_trunc_i32(double v)
{
	if (std::isnan(v))
		return 0;
	// Every value strictly between these truncates to a representable int32.
	if (v >= 2147483648.0)
		return INT32_MAX;
	if (v <= -2147483649.0)
		return INT32_MIN;
	return static_cast<int32_t>(v);
}

int hub_gettid(void)
{
	return static_cast<int>(::syscall(SYS_gettid));
}
