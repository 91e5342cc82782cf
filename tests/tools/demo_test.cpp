// The main job end to end on a small filesystem with a short workload: both snapshots taken
// while files change, the full backup and the incremental verified; a broken tracking verdict
// makes the incremental a full copy; the manifests of a backup let a later verification catch a
// backup corrupted afterwards.
//
// Skipped while the driver does not carry out the start command.
#include "tests/tools/image_util.h"

#include "tools/tavctl/job.h"
#include "tools/tavctl/verify.h"

namespace {

using namespace tavctl;

class DemoJob : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

	job_options small() const
	{
		job_options o;
		o.fresh_bytes = 32 << 20;
		o.work_dir = dir.path();
		o.full_path = dir / "full.img";
		o.incremental_path = dir / "inc.tavinc";
		o.load.tasks = 3;
		o.load.files_per_task = 8;
		o.load.max_file_bytes = 64 << 10;
		o.load.pause_us = 2000;
		o.between = std::chrono::milliseconds(150);
		return o;
	}
	// Runs the job; false (with the test skipped) when the driver does not start sessions.
	bool run(const job_options &o, job_result *r)
	{
		*r = run_job(o);
		if (r->sessions_unsupported)
			return false;
		EXPECT_EQ(r->error, "");
		return true;
	}
	static void expect_all_pass(const job_result &r, size_t count)
	{
		EXPECT_EQ(r.verdicts.size(), count);
		for (auto &v : r.verdicts) {
			EXPECT_TRUE(v.pass) << v.name << ": " << v.detail;
			for (auto &p : v.problems)
				ADD_FAILURE() << v.name << ": " << p;
		}
		EXPECT_EQ(r.exit_code(), 0);
	}

	temp_dir dir;
};

TEST_F(DemoJob, ASmallRunVerifiesBothBackups)
{
	job_result r;
	if (!run(small(), &r))
		GTEST_SKIP() << r.error;
	expect_all_pass(r, 5);
	EXPECT_TRUE(r.snap[0].taken && r.snap[1].taken);
	EXPECT_EQ(r.device_bytes, 32u << 20);
	EXPECT_GT(r.files_at[0], 0u);
	EXPECT_GT(r.workload_ops, 3u * 8) << "the workload changed files after making them";
	EXPECT_TRUE(r.tracking);
	EXPECT_FALSE(r.fell_back);
	EXPECT_GT(r.change_records, 0u);
	EXPECT_GT(r.incremental.bytes_read, 0u);
	EXPECT_LT(r.incremental.bytes_read, r.device_bytes / 2) << "the incremental copies the changed part";
	EXPECT_EQ(r.full.bytes_read, r.device_bytes);
	EXPECT_EQ(r.restored_path, small().full_path) << "applied onto the full backup itself";
}

TEST_F(DemoJob, ABrokenTrackingVerdictMakesTheIncrementalAFullCopy)
{
	job_options o = small();
	o.break_tracking = true;
	job_result r;
	if (!run(o, &r))
		GTEST_SKIP() << r.error;
	EXPECT_FALSE(r.tracking);
	EXPECT_TRUE(r.fell_back);
	EXPECT_EQ(r.incremental.bytes_read, r.device_bytes);
	EXPECT_EQ(r.incremental.ranges, 1u);
	expect_all_pass(r, 5);
}

TEST_F(DemoJob, ABackupsManifestsCatchALaterCorruption)
{
	job_options o = small();
	o.apply_in_place = false;
	o.full_manifest = o.full_path + ".manifest";
	o.incremental_manifest = o.incremental_path + ".manifest";
	job_result r;
	if (!run(o, &r))
		GTEST_SKIP() << r.error;
	expect_all_pass(r, 5);

	verify_request req{o.full_path, "", o.incremental_path, "", dir / "restored-later.img"};
	verify_outcome later = verify_backup(req);
	EXPECT_TRUE(later.full_manifest && later.incremental_manifest);
	EXPECT_TRUE(later.verified()) << later.error;
	EXPECT_EQ(later.verdicts.size(), 9u);
	EXPECT_EQ(read_host(req.result), read_host(r.restored_path)) << "the same image as the job's";

	// A file's data changed in the full backup: its digest and the image hash say so, for the
	// full backup and for full + incremental alike (when the incremental does not cover it).
	manifest m;
	std::string why;
	ASSERT_EQ(read_manifest(o.full_manifest, &m, &why), 0) << why;
	ASSERT_FALSE(m.files.empty());
	const std::string victim = m.files.begin()->first;
	flip_byte(o.full_path, file_data_offset(o.full_path, victim) + 3);
	verify_outcome bad = verify_backup(req);
	EXPECT_EQ(bad.error, "");
	EXPECT_FALSE(bad.verified());
	bool digest_caught = false;
	for (auto &v : bad.verdicts)
		if (v.name == "full backup files = the manifest's digests") {
			EXPECT_FALSE(v.pass);
			ASSERT_FALSE(v.problems.empty());
			EXPECT_EQ(v.problems[0].rfind(victim + ": contents differ", 0), 0u) << v.problems[0];
			digest_caught = true;
		}
	EXPECT_TRUE(digest_caught);
}

} // namespace
