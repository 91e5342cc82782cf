// Machines backing up into one S3 bucket through the tools: tavd programs, each with a disk of its
// own with ext4 mounted on the host, and tavctl restoring, comparing, forgetting and pruning with
// --repo s3://BUCKET/PREFIX.
//
// Needs what the other host tests need and an S3 service named by the AWS_* variables (the Ceph
// cluster scripts/test.sh starts with scripts/ceph-dev.sh); without either every case is skipped
// with one line saying what is missing. Everything a case starts, attaches or mounts is removed in
// TearDown, also when the case fails.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backup/s3/s3_client.h"
#include "tests/support/shell.h"
#include "tools/tavd/hostmount.h"

namespace {

using nlohmann::json;
using test_shell::sh;

std::string trim(std::string s)
{
	while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
		s.pop_back();
	return s;
}

std::string quoted(const std::string &s)
{
	return "'" + s + "'";
}

std::string random_name()
{
	std::random_device rd;
	char b[17];
	snprintf(b, sizeof(b), "%08x%08x", rd(), rd());
	return b;
}

bool host_usable(std::string *why)
{
	if (geteuid() != 0) {
		*why = "not root";
		return false;
	}
	for (const char *dev : {"/dev/fuse", "/dev/loop-control"})
		if (access(dev, R_OK | W_OK) != 0) {
			*why = std::string(dev) + " is missing";
			return false;
		}
	for (const char *tool : {"losetup", "mkfs.ext4"})
		if (sh(std::string("command -v ") + tool + " >/dev/null") != 0) {
			*why = std::string(tool) + " is not installed";
			return false;
		}
	std::string free_loop;
	if (sh("losetup -f", &free_loop) != 0) {
		*why = "no free loop device";
		return false;
	}
	return true;
}

// Random bytes of a seed: two machines given the same seed hold the same file.
std::string random_bytes(size_t n, uint64_t seed)
{
	std::mt19937_64 rng(seed);
	std::string s(n, '\0');
	for (size_t i = 0; i + 8 <= n; i += 8) {
		uint64_t v = rng();
		memcpy(&s[i], &v, 8);
	}
	return s;
}

// One machine: a tavd program serving one disk, attached and mounted on the host. Points are kept
// by device name, so the machines of one bucket name their disks apart (disk).
struct machine {
	std::string name, disk, image, fuse, socket, log, loop, mnt;
	pid_t pid = -1;

	// Starts tavd (env: extra variables of its environment) and waits for "tavd: ready".
	bool start(const std::vector<std::pair<std::string, std::string>> &env = {})
	{
		{
			std::ofstream truncate(log);
		}
		pid = fork();
		if (pid < 0)
			return false;
		if (pid == 0) {
			int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			dup2(fd, 1);
			dup2(fd, 2);
			for (auto &[k, v] : env)
				setenv(k.c_str(), v.c_str(), 1);
			execl(TAVD_BINARY, "tavd", "--disk", (disk + "=" + image).c_str(), "--fuse", fuse.c_str(), "--socket",
			      socket.c_str(), (char *)nullptr);
			_exit(127);
		}
		for (int i = 0; i < 300; i++) {
			if (text().find("tavd: ready") != std::string::npos)
				return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		}
		return false;
	}
	std::string text() const
	{
		std::ifstream in(log);
		return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	}
	// SIGTERM: the service takes the host's mount and loop device away itself before it ends.
	void stop()
	{
		if (pid <= 0)
			return;
		kill(pid, SIGTERM);
		int status = 0;
		for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		if (waitpid(pid, &status, WNOHANG) == 0) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
		}
		pid = -1;
	}
};

struct run_result {
	int rc = -1;
	std::string out;
};

run_result tavctl(const std::string &args, const std::string &env = "")
{
	run_result r;
	r.rc = sh(env + (env.empty() ? "" : " ") + TAVCTL_BINARY + std::string(" ") + args + " 2>&1", &r.out);
	return r;
}

// The last line of out that parses as a JSON object.
json last_json(const std::string &out)
{
	json found;
	size_t at = 0;
	while (at < out.size()) {
		size_t nl = out.find('\n', at);
		std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
		at = nl == std::string::npos ? out.size() : nl + 1;
		if (!line.empty() && line[0] == '{') {
			json j = json::parse(line, nullptr, false);
			if (!j.is_discarded())
				found = j;
		}
	}
	return found;
}

class fleet_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string why;
		if (!host_usable(&why))
			GTEST_SKIP() << "host tests skipped: " << why;
		auto c = s3::config_from_env();
		if (!c)
			GTEST_SKIP() << "host tests skipped: no S3 service: " << c.message()
				     << " (scripts/test.sh starts one with scripts/ceph-dev.sh)";
		cfg_ = *c;
		auto cl = s3::client::make(cfg_);
		ASSERT_TRUE(cl) << cl.message();
		client_ = std::move(*cl);
		char tmpl[] = "/tmp/tav-fleet.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		bucket_ = "tav-fleet-" + random_name();
		repo_ = "s3://" + bucket_ + "/fleet";
	}

	void TearDown() override
	{
		for (auto &m : machines_) {
			if (!m->mnt.empty() && umount2(m->mnt.c_str(), 0) != 0)
				umount2(m->mnt.c_str(), MNT_DETACH);
			if (!m->loop.empty())
				sh("losetup -d " + m->loop);
			m->stop();
			// A sanitizer build's report of the service goes to its log only.
			EXPECT_EQ(m->text().find("Sanitizer"), std::string::npos) << m->name << ": " << m->text();
			std::string report;
			tavd::cleanup_fuse_dir(m->fuse, "", &report);
		}
		for (auto &cmd : at_end_)
			sh(cmd);
		// The cluster keeps its objects in memory: the bucket's go with the case.
		if (client_) {
			auto l = client_->list(bucket_, "");
			if (l)
				for (auto &o : *l)
					client_->remove(bucket_, o.key);
		}
		if (!dir_.empty()) {
			std::error_code ec;
			std::filesystem::remove_all(dir_, ec);
		}
	}

	// A machine with a disk of bytes; from: a template image its disk starts as (a clone), else a
	// fresh ext4. Its tavd is started and its disk mounted on the host.
	machine &add_machine(const std::string &name, uint64_t bytes, const std::string &from = "",
			     const std::vector<std::pair<std::string, std::string>> &env = {})
	{
		auto m = std::make_unique<machine>();
		m->name = name;
		m->disk = name + "-sda";
		m->image = dir_ + "/" + name + ".img";
		m->fuse = dir_ + "/" + name + "-fuse";
		m->socket = dir_ + "/" + name + ".sock";
		m->log = dir_ + "/" + name + ".log";
		std::filesystem::create_directories(m->fuse);
		machines_.push_back(std::move(m));
		machine &r = *machines_.back();
		std::string out;
		if (!from.empty())
			EXPECT_EQ(sh("cp --sparse=always " + from + " " + r.image, &out), 0) << out;
		else
			EXPECT_EQ(sh("truncate -s " + std::to_string(bytes) + " " + r.image, &out), 0) << out;
		EXPECT_TRUE(r.start(env)) << r.text();
		EXPECT_EQ(sh("losetup --find --show --direct-io=on " + r.fuse + "/" + r.disk, &out), 0) << out;
		r.loop = trim(out);
		// No lazy initialisation writing behind the backups' backs.
		if (from.empty())
			EXPECT_EQ(sh("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + r.loop, &out), 0) << out;
		const std::string mp = dir_ + "/" + name + "-mnt";
		std::filesystem::create_directories(mp);
		EXPECT_EQ(sh("mount " + r.loop + " " + mp, &out), 0) << out;
		r.mnt = mp;
		return r;
	}

	// A template disk: a fresh ext4 of bytes holding files (name, bytes), made outside any service.
	std::string make_template(uint64_t bytes, const std::map<std::string, std::string> &files)
	{
		const std::string img = dir_ + "/template.img";
		std::string out;
		EXPECT_EQ(sh("truncate -s " + std::to_string(bytes) + " " + img +
				     " && mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + img,
			     &out),
			  0)
			<< out;
		EXPECT_EQ(sh("losetup --find --show " + img, &out), 0) << out;
		const std::string loop = trim(out);
		const std::string mp = dir_ + "/template-mnt";
		std::filesystem::create_directories(mp);
		EXPECT_EQ(sh("mount " + loop + " " + mp, &out), 0) << out;
		for (auto &[name, data] : files)
			std::ofstream(mp + "/" + name, std::ios::binary) << data;
		EXPECT_EQ(umount2(mp.c_str(), 0), 0);
		sh("losetup -d " + loop);
		return img;
	}

	static void write_file(const machine &m, const std::string &name, const std::string &data)
	{
		std::ofstream(m.mnt + "/" + name, std::ios::binary) << data;
	}

	// A backup by the machine's service into repo, with a raw copy of its snapshot at raw.
	static run_result backup(const machine &m, const std::string &repo, const std::string &raw)
	{
		return tavctl("backup --socket " + m.socket + " --device " + m.disk + " --repo " + repo + " --raw-copy " + raw +
			      " --json");
	}

	// Restores the point id of repo and compares it with raw on the used blocks.
	void expect_restores(const std::string &id, const std::string &raw)
	{
		SCOPED_TRACE("point " + id);
		const std::string out = dir_ + "/restored.img";
		run_result r = tavctl("restore --repo " + repo_ + " --point " + id + " --out " + out + " --force --no-progress");
		ASSERT_EQ(r.rc, 0) << r.out;
		run_result c = tavctl("compare " + out + " " + raw);
		EXPECT_EQ(c.rc, 0) << c.out;
		unlink(out.c_str());
	}

	// Bytes of the chunk objects under the repository's prefix.
	uint64_t stored_chunk_bytes()
	{
		auto l = client_->list(bucket_, "fleet/chunks/");
		EXPECT_TRUE(l) << l.message();
		uint64_t sum = 0;
		if (l)
			for (auto &o : *l)
				sum += o.size;
		return sum;
	}

	size_t chunk_objects()
	{
		auto l = client_->list(bucket_, "fleet/chunks/");
		return l ? l->size() : 0;
	}

	json points()
	{
		run_result r = tavctl("points --repo " + repo_ + " --json");
		EXPECT_EQ(r.rc, 0) << r.out;
		return last_json(r.out);
	}

	s3::config cfg_;
	std::unique_ptr<s3::client> client_;
	std::string dir_, bucket_, repo_;
	std::vector<std::unique_ptr<machine>> machines_;
	std::vector<std::string> at_end_;
};

// Three machines back up into one bucket at the same time, three rounds with writes between them;
// two of them are clones of one template and so hold the same files. Every point of every machine
// restores equal to its snapshot on the used blocks, and the shared files are stored once: after
// the first round the bucket holds less than the random (incompressible) bytes written less half
// a copy of the shared files. Prints the stored bytes against the devices' used bytes.
TEST_F(fleet_test, three_machines_share_one_bucket_and_every_point_restores)
{
	constexpr uint64_t disk = 96ull << 20;
	constexpr size_t shared_bytes = 24u << 20;
	const std::string tmpl = make_template(disk, {{"shared-a", random_bytes(shared_bytes / 2, 1)},
						      {"shared-b", random_bytes(shared_bytes / 2, 2)}});
	machine &a = add_machine("a", disk, tmpl);
	machine &b = add_machine("b", disk, tmpl);
	machine &c = add_machine("c", disk);
	ASSERT_FALSE(HasFailure());
	write_file(c, "own", random_bytes(8u << 20, 3));
	// Random bytes do not compress: without sharing, the first round stores all of them.
	uint64_t random_first = 2 * shared_bytes + (8u << 20);
	std::vector<machine *> fleet = {&a, &b, &c};
	std::vector<std::pair<std::string, std::string>> taken; // point id, raw copy
	uint64_t used_sum = 0, stored_after_first = 0;
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		for (size_t i = 0; i < fleet.size(); i++)
		{
			const size_t n = (1u << 20) + i * 4096;
			write_file(*fleet[i], "r" + std::to_string(round), random_bytes(n, 100 + round * 10 + i));
			if (round == 0)
				random_first += n;
		}
		sync();
		std::vector<run_result> results(fleet.size());
		std::vector<std::thread> ts;
		for (size_t i = 0; i < fleet.size(); i++)
			ts.emplace_back([&, i] {
				results[i] = backup(*fleet[i], repo_, dir_ + "/" + fleet[i]->name + std::to_string(round) + ".raw");
			});
		for (auto &t : ts)
			t.join();
		for (size_t i = 0; i < fleet.size(); i++) {
			ASSERT_EQ(results[i].rc, 0) << fleet[i]->name << ": " << results[i].out;
			json j = last_json(results[i].out);
			ASSERT_TRUE(j.contains("point")) << results[i].out;
			EXPECT_EQ(j.value("kind", ""), round == 0 ? "full" : "incremental") << results[i].out;
			taken.push_back({j["point"]["id"].get<std::string>(), j.value("raw_copy", "")});
			if (round == 0)
				used_sum += j.value("used_bytes", (uint64_t)0);
		}
		if (round == 0)
			stored_after_first = stored_chunk_bytes();
	}
	for (auto &[id, raw] : taken)
		expect_restores(id, raw);
	EXPECT_EQ(points()["points"].size(), taken.size());

	EXPECT_GT(used_sum, random_first);
	EXPECT_LT(stored_after_first, random_first - shared_bytes / 2)
		<< "the shared files were stored more than once: " << stored_after_first << " bytes stored of "
		<< random_first << " random bytes written";
	const uint64_t stored = stored_chunk_bytes();
	printf("%s\n", json{{"fleet_dedup", {{"devices", fleet.size()},
					     {"used_bytes_first_round", used_sum},
					     {"random_bytes_first_round", random_first},
					     {"stored_bytes_first_round", stored_after_first},
					     {"ratio_first_round", (double)used_sum / (double)stored_after_first},
					     {"stored_bytes_after_all_rounds", stored},
					     {"points", taken.size()}}}}
			       .dump()
			       .c_str());
}

// forget and prune over the bucket while two services back up into it: both succeed, the backups
// too, and every point forget kept restores equal to its snapshot.
TEST_F(fleet_test, forget_and_prune_run_while_two_services_back_up)
{
	constexpr uint64_t disk = 64ull << 20;
	machine &a = add_machine("a", disk);
	machine &b = add_machine("b", disk);
	ASSERT_FALSE(HasFailure());
	std::vector<machine *> two = {&a, &b};
	std::map<std::string, std::string> raw_of; // point id: its raw copy
	int n = 0;
	auto round = [&](machine &m) {
		write_file(m, "f" + std::to_string(n % 4), random_bytes(2u << 20, 500 + n));
		sync();
		const std::string raw = dir_ + "/" + m.name + std::to_string(n++) + ".raw";
		run_result r = backup(m, repo_, raw);
		EXPECT_EQ(r.rc, 0) << m.name << ": " << r.out;
		json j = last_json(r.out);
		if (j.contains("point"))
			raw_of[j["point"]["id"].get<std::string>()] = raw;
	};
	for (int i = 0; i < 3; i++)
		for (machine *m : two)
			round(*m);
	ASSERT_FALSE(HasFailure());

	// Each service's backups go on in a thread of its own; the main thread forgets and prunes.
	std::map<std::string, std::string> later_a, later_b;
	auto keep_going = [&](machine &m, std::map<std::string, std::string> *mine) {
		for (int i = 0; i < 3; i++) {
			const std::string raw = dir_ + "/" + m.name + "-later" + std::to_string(i) + ".raw";
			std::ofstream(m.mnt + "/later" + std::to_string(i), std::ios::binary)
				<< random_bytes(2u << 20, 900 + i + (m.name == "a" ? 0 : 50));
			sync();
			run_result r = backup(m, repo_, raw);
			EXPECT_EQ(r.rc, 0) << m.name << ": " << r.out;
			json j = last_json(r.out);
			if (j.contains("point"))
				(*mine)[j["point"]["id"].get<std::string>()] = raw;
		}
	};
	std::thread ta(keep_going, std::ref(a), &later_a), tb(keep_going, std::ref(b), &later_b);
	run_result f = tavctl("forget --repo " + repo_ + " --keep-last 2");
	run_result p = tavctl("prune --repo " + repo_);
	ta.join();
	tb.join();
	EXPECT_EQ(f.rc, 0) << f.out;
	EXPECT_EQ(p.rc, 0) << p.out;
	raw_of.insert(later_a.begin(), later_a.end());
	raw_of.insert(later_b.begin(), later_b.end());

	run_result f2 = tavctl("forget --repo " + repo_ + " --keep-last 2");
	EXPECT_EQ(f2.rc, 0) << f2.out;
	run_result p2 = tavctl("prune --repo " + repo_);
	EXPECT_EQ(p2.rc, 0) << p2.out;
	const json kept = points()["points"];
	ASSERT_EQ(kept.size(), 4u) << kept.dump();
	for (auto &pt : kept) {
		const std::string id = pt.value("id", "");
		ASSERT_TRUE(raw_of.count(id)) << "a point no backup of this case took: " << pt.dump();
		expect_restores(id, raw_of[id]);
	}
	run_result v = tavctl("verify --repo " + repo_);
	EXPECT_EQ(v.rc, 0) << v.out;
}

// A service's gateway stopped in the middle of its backup: the backup fails with a clear error,
// no index names a missing chunk (verify --quick through the main gateway), and the next backup
// after the gateway's restart succeeds and restores; a gateway bounced during a backup leaves no
// index naming a missing chunk either. Wrong credentials: tavctl says so and exits 2
// at once.
TEST_F(fleet_test, a_gateway_stopped_mid_backup_and_wrong_credentials)
{
	const char *ceph_dir = std::getenv("TAV_CEPH_DIR");
	if (!ceph_dir)
		GTEST_SKIP() << "host tests skipped: TAV_CEPH_DIR not set (this case stops a gateway of the cluster "
				"scripts/ceph-dev.sh started)";
	const std::string gw = "f" + random_name();
	const std::string script = std::string(TAV_CEPH_DEV) + " gateway ";
	const std::string where = " " + gw + " " + quoted(ceph_dir);
	std::string out;
	ASSERT_EQ(sh(script + "start" + where + " 2>&1", &out), 0) << out;
	at_end_.push_back(script + "stop" + where);
	const std::string tag = "export AWS_ENDPOINT_URL=";
	const size_t at = out.find(tag);
	ASSERT_NE(at, std::string::npos) << out;
	const std::string endpoint = out.substr(at + tag.size(), out.find('\n', at) - at - tag.size());

	machine &m = add_machine("a", 256ull << 20, "", {{"AWS_ENDPOINT_URL", endpoint}});
	ASSERT_FALSE(HasFailure());
	write_file(m, "first", random_bytes(4u << 20, 1));
	sync();
	run_result first = backup(m, repo_, dir_ + "/first.raw");
	ASSERT_EQ(first.rc, 0) << first.out;
	const std::string first_id = last_json(first.out)["point"]["id"].get<std::string>();

	// Enough new data that the backup is still uploading when its first new chunk shows.
	write_file(m, "big", random_bytes(160u << 20, 2));
	sync();
	const size_t before = chunk_objects();
	run_result cut;
	std::atomic<bool> done{false};
	std::thread t([&] {
		cut = backup(m, repo_, dir_ + "/cut.raw");
		done = true;
	});
	while (!done && chunk_objects() == before)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	EXPECT_EQ(sh(script + "stop" + where + " 2>&1", &out), 0) << out;
	t.join();
	ASSERT_NE(cut.rc, 0) << "the backup ended before the gateway stopped: " << cut.out;
	EXPECT_NE(cut.out.find(endpoint), std::string::npos) << cut.out;

	run_result quick = tavctl("verify --quick --repo " + repo_);
	EXPECT_EQ(quick.rc, 0) << quick.out;
	const json pts = points()["points"];
	ASSERT_EQ(pts.size(), 1u) << pts.dump();
	EXPECT_EQ(pts[0].value("id", ""), first_id);

	ASSERT_EQ(sh(script + "start" + where + " 2>&1", &out), 0) << out;
	run_result next = backup(m, repo_, dir_ + "/next.raw");
	ASSERT_EQ(next.rc, 0) << next.out;
	expect_restores(last_json(next.out)["point"]["id"].get<std::string>(), dir_ + "/next.raw");

	// The gateway stopped and started again while a backup uploads: the uploads cut off run out
	// of retries and the later ones go through. The backup may fail or succeed, but no index may
	// name a chunk that was never stored, and a point it stored restores.
	write_file(m, "big", random_bytes(160u << 20, 3));
	sync();
	const size_t before_bounce = chunk_objects();
	const size_t points_before = points()["points"].size();
	run_result bounced;
	done = false;
	std::thread tb([&] {
		bounced = backup(m, repo_, dir_ + "/bounced.raw");
		done = true;
	});
	while (!done && chunk_objects() == before_bounce)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	EXPECT_EQ(sh(script + "stop" + where + " 2>&1 && " + script + "start" + where + " 2>&1", &out), 0) << out;
	tb.join();
	run_result quick2 = tavctl("verify --quick --repo " + repo_);
	EXPECT_EQ(quick2.rc, 0) << "an index names a missing chunk: " << quick2.out << "\nthe backup: " << bounced.out;
	if (bounced.rc == 0)
		expect_restores(last_json(bounced.out)["point"]["id"].get<std::string>(), dir_ + "/bounced.raw");
	else
		EXPECT_EQ(points()["points"].size(), points_before) << bounced.out;

	// A wrong secret: refused by the service on the first request, not retried.
	run_result wrong = tavctl("points --repo " + repo_, "AWS_SECRET_ACCESS_KEY=wrong" + random_name());
	EXPECT_EQ(wrong.rc, 2) << wrong.out;
	EXPECT_NE(wrong.out.find("wrong credentials"), std::string::npos) << wrong.out;
	EXPECT_EQ(wrong.out.find(cfg_.secret_key), std::string::npos) << "the secret is in a message";
}

} // namespace
