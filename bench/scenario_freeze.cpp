// The freeze window of a start: from just before the freeze to just after the thaw, as the
// start request reports it, on mounted sparse RAM disks from 64 MiB to 1 TiB; against the
// naive alternative of copying the whole device while it stays frozen.
//
// The kernel's coarse clock counts in jiffies (4 ms), so a window shorter than a jiffy is
// reported as 0. The same window is therefore also taken on the fine clock, from the entry of
// the freeze_bdev call that froze the device to the return of the thaw_bdev call that thawed
// it (the points the driver's own timestamps bracket); and the start call itself
// (session::start: the start request, the backing file opened, the IO thread lent and joined)
// is timed on the host's steady clock, an upper bound of both.
//
// The naive copy is measured on 64 MiB and 1 GiB (the source node read in 1 MiB pieces into a
// host file, every byte written); the larger devices are extrapolated linearly from 1 GiB.
//
// The same window is then taken on the machine's own ext4 (machine/ext4fs.h, as tavctl uses it)
// of each size, on a disk over a sparse host image made by mkfs.ext4, while writer tasks keep
// creating, rewriting and removing files: the freeze waits for the operations in progress and
// writes the filesystem's dirty metadata (bitmaps, group descriptors, superblock) before the
// device is frozen.
#include <algorithm>
#include <string>
#include <vector>

#include "bench/scenario_agent.h"

#include "agent/reader.h"
#include "bench/harness.h"
#include "kernel/trace.h"
#include "machine/disks.h"
#include "machine/ext4fs.h"
#include "machine/process.h"
#include "machine/syscalls.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace {

struct device_size {
	const char *tag;
	u64 bytes;
};

const device_size SIZES[] = {
	{"64m", 64ULL << 20}, {"1g", 1ULL << 30}, {"64g", 64ULL << 30}, {"1t", 1ULL << 40}};

const int EXT4_WRITERS = 4;

// One writer task on the ext4: files of its own, each written in 16 KiB pieces, rewritten from
// the start now and then, and removed after a while, so that block and inode bitmaps, inodes,
// the directory and the group descriptors keep changing. Runs until stop is raised.
int ext4_writer(struct ext4_fs *fs, int id, std::atomic<bool> *stop, std::atomic<long> *ops,
		std::atomic<int> *errors)
{
	std::vector<unsigned char> buf(16384, (unsigned char)(0x40 + id));
	for (unsigned long n = 0; !stop->load(); n++) {
		char path[64];
		snprintf(path, sizeof(path), "/w%d.%lu", id, n % 32);
		unsigned int flags = n % 7 == 0 ? EXT4_WRITE_TRUNC : 0;
		ssize_t w = ext4_write(fs, path, buf.data(), buf.size(), (n % 16) * buf.size(), flags);
		if (w != (ssize_t)buf.size()) {
			errors->fetch_add(1);
			return 1;
		}
		if (n % 32 == 31) {
			snprintf(path, sizeof(path), "/w%d.%lu", id, (n / 32) % 32);
			(void)ext4_unlink(fs, path);
		}
		ops->fetch_add(1);
	}
	return 0;
}

// The ext4 figures of one device size.
// Starts a session on src and notes, in ms, the window its reply gives, the window the freeze
// trace gives (when it has one) and the time of the start call. Null (and why) when it failed.
std::unique_ptr<agent::session> timed_start(agent_env &env, const agent_source &src, std::vector<double> &window,
					    std::vector<double> &fine, std::vector<double> &call, std::string *why)
{
	double t0 = now_seconds();
	auto s = start_snapshot(env, src, false, 64, why);
	double t = now_seconds() - t0;
	if (!s)
		return s;
	window.push_back((double)s->frozen_duration().count() / 1e6);
	struct freeze_trace ft = freeze_trace_of(src.dev);
	if (ft.freeze_start_ns && ft.thaw_end_ns > ft.freeze_start_ns)
		fine.push_back((double)(ft.thaw_end_ns - ft.freeze_start_ns) / 1e6);
	call.push_back(t * 1e3);
	return s;
}

void ext4_freeze(agent_env &env, const device_size &d, const std::string &group)
{
	const std::string base = std::string("freeze.") + d.tag + ".ext4";
	const std::string image = env.dir + "/ext4-" + d.tag + ".img";
	FILE *f = fopen(image.c_str(), "w");
	if (!f || ftruncate(fileno(f), (off_t)d.bytes) != 0) {
		progress("bench: %s: image: %s", base.c_str(), strerror(errno));
		if (f)
			fclose(f);
		return;
	}
	fclose(f);
	// No journal (the machine's ext4 replays none), lazy inode tables and few inodes, so that
	// even the 1 TiB image is made in moments and stays sparse.
	std::string cmd = "mkfs.ext4 -q -F -b 4096 -O ^has_journal -m 0 -N 65536 -E lazy_itable_init=1,nodiscard '" +
			  image + "' >/dev/null 2>&1";
	if (system(cmd.c_str()) != 0) {
		progress("bench: %s: mkfs.ext4 failed", base.c_str());
		remove_host_file(image);
		return;
	}
	agent_source src;
	src.name = std::string("benchfx") + d.tag;
	int err = 0;
	src.disk = imagedisk_create(src.name.c_str(), image.c_str(), d.bytes, {}, &err);
	if (!src.disk) {
		progress("bench: %s: disk: %d", base.c_str(), err);
		remove_host_file(image);
		return;
	}
	src.dev = disk_devt(src.disk);
	src.bytes = d.bytes;
	src.node = "/dev/" + src.name;
	struct ext4_fs *fs = ext4_mount(src.dev, &err);
	if (!fs || (sys_mknod(src.node.c_str(), S_IFBLK | 0600, src.dev) != 0 && errno != EEXIST)) {
		progress("bench: %s: mount: %d", base.c_str(), err);
		if (fs)
			ext4_umount(fs);
		return;
	}

	std::atomic<bool> stop{false};
	std::atomic<long> ops{0};
	std::atomic<int> errors{0};
	std::vector<sim_task> writers;
	for (int i = 0; i < EXT4_WRITERS; i++) {
		writers.push_back(spawn_thread([fs, i, &stop, &ops, &errors] { return ext4_writer(fs, i, &stop, &ops, &errors); },
					       "bench_ext4w"));
		if (!writers.back())
			writers.pop_back();
	}
	// Let the writers get going, so that the first freeze already finds dirty metadata.
	while (ops.load() < 64 && errors.load() == 0 && !writers.empty())
		schedule_timeout_uninterruptible(1);

	std::vector<double> window, fine, call;
	std::string trouble;
	long ops_before = ops.load();
	for (int r = 0; r < options().repetitions && trouble.empty(); r++) {
		std::string why;
		long o0 = ops.load();
		// Some writes between two starts, so that each freeze has metadata to write.
		while (ops.load() < o0 + 32 && errors.load() == 0)
			schedule_timeout_uninterruptible(1);
		auto s = timed_start(env, src, window, fine, call, &why);
		if (!s) {
			trouble = why;
			break;
		}
		agent::status st = s->stop();
		if (!st)
			trouble = st.message();
	}
	long during = ops.load() - ops_before;
	stop.store(true);
	for (sim_task &w : writers)
		w.wait();
	if (errors.load() && trouble.empty())
		trouble = "a writer's write failed";
	if (writers.size() != (size_t)EXT4_WRITERS && trouble.empty())
		trouble = "writer tasks could not be started";
	int u = ext4_umount(fs);
	if (u && trouble.empty())
		trouble = "unmount: " + std::to_string(u);
	sys_unlink(src.node.c_str());
	src.node.clear();
	if (!trouble.empty())
		progress("bench: %s: %s", base.c_str(), trouble.c_str());

	char note[200];
	snprintf(note, sizeof(note), "%d writer tasks, %ld file writes during the starts", EXT4_WRITERS, during);
	auto add = [&](const std::string &name, const std::vector<double> &v, const std::string &what) {
		spread sp = spread_of(v);
		figure fg;
		fg.group = group + " / ext4 with writers";
		fg.name = name;
		fg.value = sp.median;
		fg.unit = "ms";
		fg.repetitions = sp.n;
		fg.note = what + "; " + note + (trouble.empty() ? "" : "; " + trouble);
		fg.set("q1", sp.q1);
		fg.set("q3", sp.q3);
		fg.set("max", v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()));
		fg.set("writers", EXT4_WRITERS);
		add_figure(fg);
	};
	add(base + ".window", window, "reply: just before the freeze to just after the thaw (jiffy clock)");
	add(base + ".window_fine", fine, "freeze_bdev entry to thaw_bdev return (ns clock)");
	add(base + ".start_call", call, "host clock around session::start");
	progress("bench: %s: window %.3f (fine %.3f), start call %.3f ms, %ld writes", base.c_str(), median(window),
		 median(fine), median(call), during);
	// src's destructor destroys the disk (nothing is mounted any more); the image goes with env.dir.
}

void freeze_figures(void)
{
	if (!selected("freeze."))
		return;
	const std::string group = "freeze window: start on a mounted sparse RAM disk";
	agent_env env;
	if (!env.open("freeze"))
		return;
	const int reps = options().repetitions;
	double copy_ms_per_gib = 0; // from the largest device copied
	for (const device_size &d : SIZES) {
		agent_source src;
		if (!src.make(("benchfz" + std::string(d.tag)).c_str(), d.bytes))
			continue;
		std::vector<double> window, freeze, call, fine;
		std::string trouble;
		for (int r = 0; r < reps; r++) {
			std::string why;
			auto s = timed_start(env, src, window, fine, call, &why);
			if (!s) {
				trouble = why;
				break;
			}
			freeze.push_back((double)s->freeze_duration().count() / 1e6);
			agent::status st = s->stop();
			if (!st) {
				trouble = st.message();
				break;
			}
		}
		if (!trouble.empty())
			progress("bench: freeze.%s: %s", d.tag, trouble.c_str());

		std::string base = std::string("freeze.") + d.tag;
		bool copied = d.bytes <= (options().quick ? (64ULL << 20) : (1ULL << 30));
		std::string naive = base + (copied ? ".naive_copy" : ".naive_copy_extrapolated");
		double naive_ms = 0;
		int naive_reps = 0;
		if (copied) {
			std::vector<double> c;
			const std::string image = env.dir + "/naive.img";
			agent::copy_options co;
			co.sparse = false;
			int n = d.bytes >= (1ULL << 30) ? std::min(reps, 3) : reps;
			for (int r = 0; r < n; r++) {
				double t0 = now_seconds();
				auto st = agent::copy_device(src.node, image, co);
				double t = now_seconds() - t0;
				remove_host_file(image);
				if (!st) {
					progress("bench: %s: %s", naive.c_str(), st.message().c_str());
					break;
				}
				c.push_back(t * 1e3);
			}
			naive_ms = median(c);
			naive_reps = (int)c.size();
			copy_ms_per_gib = naive_ms / ((double)d.bytes / (1ULL << 30));
		} else {
			naive_ms = copy_ms_per_gib * ((double)d.bytes / (1ULL << 30));
			naive_reps = 0;
		}
		add_figure(group, naive, naive_ms, copied ? "ms" : "ms (extrapolated)", naive_reps, "",
			   copied ? "copy of the whole device, source node -> host file"
				  : "linear from the largest device copied");
		add_figure(group, base + ".window", median(window), "ms", (int)window.size(), naive,
			   "reply: just before the freeze to just after the thaw (jiffy clock)" +
				   (trouble.empty() ? std::string() : "; " + trouble));
		add_figure(group, base + ".freeze", median(freeze), "ms", (int)freeze.size(), "",
			   "reply: the freeze itself (jiffy clock)");
		char spread[96];
		snprintf(spread, sizeof(spread), "freeze_bdev entry to thaw_bdev return (ns clock); max %.3f ms",
			 fine.empty() ? 0.0 : *std::max_element(fine.begin(), fine.end()));
		add_figure(group, base + ".window_fine", median(fine), "ms", (int)fine.size(), naive, spread);
		add_figure(group, base + ".start_call", median(call), "ms", (int)call.size(), naive,
			   "host clock around session::start (request + lent thread)");
		progress("bench: freeze.%s: window %.3f (fine %.3f), start call %.3f, naive %.1f ms", d.tag,
			 median(window), median(fine), median(call), naive_ms);
	}
	for (const device_size &d : SIZES)
		if (selected(std::string("freeze.") + d.tag + ".ext4"))
			ext4_freeze(env, d, group);
}

} // namespace

BENCH_SCENARIO("freeze", 41, freeze_figures);

} // namespace bench
