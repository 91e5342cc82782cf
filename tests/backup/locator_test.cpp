// The locator turns a --repo text into a repository: directories and s3:// locations, creation
// (encrypted with a key), old-format directories recognised rather than opened, and the key's
// errors told apart.
#include <sys/stat.h>

#include "backup/locator.h"
#include "tests/backup/store_fixture.h"

using namespace backup;
using namespace store_test;

namespace {

locate_options scratch_opts(std::string key_file = {}, bool create = false)
{
	locate_options o;
	o.key_file = std::move(key_file);
	o.create = create;
	o.sync = false;
	o.chunk_bytes = 4096;
	return o;
}

TEST(Locator, CreatesOpensAndKeepsTheKeyForTheRepositorysLife)
{
	scratch t;
	const std::string dir = t.dir + "/a/b/repo", kf = t.dir + "/key";
	ASSERT_TRUE(create_key_file(kf).ok());

	auto none = open_repository(dir, scratch_opts(kf));
	ASSERT_FALSE(none.ok());
	EXPECT_TRUE(is_absent(none)) << none.message();

	auto made = open_repository(dir, scratch_opts(kf, true));
	ASSERT_TRUE(made.ok()) << made.message();
	EXPECT_TRUE(made->created);
	EXPECT_TRUE(made->repo->config().encrypted);
	EXPECT_EQ(made->repo->config().chunk_bytes, 4096u);
	// The key the repository points at must survive the move out of the result.
	located l = std::move(*made);
	device d{3 * 4096, 7};
	auto p = l.repo->take(full_of("vda", d, 1000));
	ASSERT_TRUE(p.ok()) << p.message();
	EXPECT_EQ(restored(*l.repo, *p, t.dir), d.bytes);

	// create on an existing repository opens it.
	auto again = open_repository(dir, scratch_opts(kf, true));
	ASSERT_TRUE(again.ok()) << again.message();
	EXPECT_FALSE(again->created);
	EXPECT_EQ(again->repo->points()->points.size(), 1u);
}

TEST(Locator, RefusalsSayWhatIsWrong)
{
	scratch t;
	const std::string enc = t.dir + "/enc", plain = t.dir + "/plain", old = t.dir + "/old";
	const std::string kf = t.dir + "/key", other = t.dir + "/other", bad = t.dir + "/bad";
	ASSERT_TRUE(create_key_file(kf).ok());
	ASSERT_TRUE(create_key_file(other).ok());
	test_files::write_whole(bad, "tav-key 1 zz\n", 13);
	ASSERT_TRUE(open_repository(enc, scratch_opts(kf, true)).ok());
	ASSERT_TRUE(open_repository(plain, scratch_opts({}, true)).ok());

	struct {
		std::string where, key;
		error_kind kind;
		const char *says;
	} cases[] = {
		{"", "", error_kind::invalid, "no location"},
		{"gs://bucket/x", "", error_kind::invalid, "unknown scheme"},
		{"s3://", "", error_kind::invalid, ""},
		{enc, "", error_kind::invalid, "its key is needed"},
		{enc, other, error_kind::invalid, "wrong key"},
		{plain, kf, error_kind::invalid, "not encrypted"},
		{enc, t.dir + "/nokey", error_kind::system, "key file"},
		{enc, bad, error_kind::data, "key file"},
		{t.dir + "/nothing", "", error_kind::system, "no repository at"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.where + " key " + c.key);
		auto r = open_repository(c.where, scratch_opts(c.key));
		ASSERT_FALSE(r.ok());
		EXPECT_EQ(r.err().kind, c.kind) << r.message();
		EXPECT_NE(r.message().find(c.says), std::string::npos) << r.message();
		// Neither the key nor the file's text is ever quoted.
		EXPECT_EQ(r.message().find("tav-key"), std::string::npos) << r.message();
	}

	// An old-format directory is recognised, not opened, and never written.
	ASSERT_EQ(mkdir(old.c_str(), 0700), 0);
	test_files::write_whole(old + "/index.json", "{}", 2);
	for (bool create : {false, true}) {
		auto r = open_repository(old, scratch_opts({}, create));
		ASSERT_TRUE(r.ok()) << r.message();
		EXPECT_TRUE(r->old_format);
		EXPECT_EQ(r->repo, nullptr);
	}
	EXPECT_EQ(files_under(old), std::vector<std::string>{"index.json"});
	auto keyed = open_repository(old, scratch_opts(kf));
	ASSERT_FALSE(keyed.ok());
	EXPECT_NE(keyed.message().find("old format"), std::string::npos) << keyed.message();
	EXPECT_NE(old_format_refusal(old).message().find("Moving an old repository"), std::string::npos);
}

TEST(Locator, S3LocationsAreParsedWithoutSendingAnything)
{
	// No endpoint is reachable here: opening without create sends nothing, so the failure is
	// the repository's config fetch, and it names the location without any credential.
	locate_options o = scratch_opts();
	o.s3.client.endpoint = "http://127.0.0.1:9";
	o.s3.client.access_key = "AKIDLOCATORTEST";
	o.s3.client.secret_key = "secretlocatortest";
	o.s3.client.region = "us-east-1";
	o.s3.client.max_attempts = 1;
	o.s3.client.connect_timeout_ms = 500;
	auto r = open_repository("s3://bucket-x/some/prefix", o);
	ASSERT_FALSE(r.ok());
	EXPECT_EQ(r.message().find("secretlocatortest"), std::string::npos) << r.message();
	EXPECT_EQ(r.message().find("AKIDLOCATORTEST"), std::string::npos) << r.message();
	auto bad = open_repository("s3://Not_A_Bucket/x", o);
	ASSERT_FALSE(bad.ok());
	EXPECT_EQ(bad.err().kind, error_kind::invalid) << bad.message();
}

} // namespace
