// Encrypted repositories: a round trip, a wrong and a missing key told apart, a store that shows
// neither contents nor plaintext digests; the key file and the records' parsers.
#include <sys/stat.h>

#include "backup/format.h"
#include "tests/backup/store_fixture.h"

using namespace backup;
using namespace store_test;

namespace {

const uint32_t CHUNK = 8192;

key key_of(uint8_t v)
{
	key k;
	k.bytes.fill(v);
	return k;
}

bool contains(const std::vector<uint8_t> &hay, const void *needle, size_t n)
{
	return std::search(hay.begin(), hay.end(), (const uint8_t *)needle, (const uint8_t *)needle + n) != hay.end();
}

TEST(StoreCrypto, EncryptedRoundTripWrongKeyMissingKeyAndNothingInTheClear)
{
	scratch t;
	const key k = key_of(7), other = key_of(8);
	repo_options o;
	o.master = &k;
	auto s = local(t.dir + "/repo");
	auto r = make_repo(s, CHUNK, o, true);
	ASSERT_TRUE(r);
	device d(20 * CHUNK);
	// A text that compresses well, so compression and then sealing both act.
	for (size_t i = 0; i < d.bytes.size(); i++)
		d.bytes[i] = "plaintext-marker "[i % 17];
	d.bytes[3 * CHUNK] = 1;
	auto p = r->take(full_of("secretdev", d, 1000));
	ASSERT_TRUE(p.ok()) << p.message();
	EXPECT_EQ(restored(*r, *p, t.dir), d.bytes);

	// Nothing under the store names or holds a plaintext digest, the contents or the device name.
	for (const std::string &f : files_under(t.dir + "/repo")) {
		const auto b = test_files::read_file(t.dir + "/repo/" + f);
		EXPECT_FALSE(contains(b, "plaintext-marker", 16)) << f;
		EXPECT_FALSE(contains(b, "secretdev", 9)) << f;
		for (size_t i = 0; i < p->chunks.size(); i++) {
			const digest plain = sha256(std::span<const uint8_t>(d.bytes.data() + i * CHUNK, CHUNK));
			EXPECT_EQ(f.find(hex(plain)), std::string::npos) << f;
			EXPECT_FALSE(contains(b, plain.data(), plain.size())) << f;
		}
	}

	repo_options wrong;
	wrong.master = &other;
	auto w = repository::open(s, wrong);
	ASSERT_FALSE(w.ok());
	EXPECT_NE(w.message().find("wrong key for repository " + t.dir + "/repo"), std::string::npos) << w.message();
	auto none = repository::open(s, {});
	ASSERT_FALSE(none.ok());
	EXPECT_NE(none.message().find("is encrypted: its key is needed"), std::string::npos) << none.message();
	auto again = repository::open(s, o);
	ASSERT_TRUE(again.ok());
	auto l = (*again)->points();
	ASSERT_TRUE(l.ok());
	ASSERT_EQ(l->points.size(), 1u);
	EXPECT_EQ(restored(**again, l->points[0], t.dir), d.bytes);

	// A key for a plain repository is refused too: it would protect nothing.
	auto plain_store = local(t.dir + "/plain");
	ASSERT_TRUE(make_repo(plain_store, CHUNK));
	EXPECT_FALSE(repository::open(plain_store, o).ok());
}

TEST(StoreCrypto, KeyFileIsMadeWithMode0600AndParsedStrictly)
{
	scratch t;
	const std::string path = t.dir + "/key";
	umask(022);
	ASSERT_TRUE(create_key_file(path).ok());
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	EXPECT_FALSE(create_key_file(path).ok()) << "an existing key file is never replaced";
	auto k = read_key_file(path);
	ASSERT_TRUE(k.ok()) << k.message();
	const std::string text = encode_key_file(*k);
	EXPECT_EQ(test_files::read_file(path), std::vector<uint8_t>(text.begin(), text.end()));

	struct {
		const char *what;
		std::string text;
	} bad[] = {
		{"short", text.substr(0, 74)},
		{"no newline", text.substr(0, 74) + "x"},
		{"upper case", "tav-key 1 " + std::string(64, 'A') + "\n"},
		{"other version", "tav-key 2 " + std::string(64, 'a') + "\n"},
		{"trailing byte", text + "\n"},
	};
	for (auto &c : bad) {
		auto r = parse_key_file(std::span<const uint8_t>((const uint8_t *)c.text.data(), c.text.size()));
		ASSERT_FALSE(r.ok()) << c.what;
		EXPECT_EQ(r.message().find(text.substr(10, 64)), std::string::npos) << "an error never quotes a key";
	}
}

TEST(StoreCrypto, ObjectsOpenOnlyUnderTheirNameAndKeyAndDamageIsSeenWithoutTheKey)
{
	const key k = key_of(1);
	const std::array<uint8_t, 16> id{};
	const repo_keys rk = derive_keys(k, id), other = derive_keys(key_of(2), id);
	EXPECT_NE(rk.naming, rk.sealing);
	std::vector<uint8_t> plain(5000, 'x');
	auto o = encode_object(object_kind::chunk, plain, "chunks/aa/a", &rk, 1);
	ASSERT_TRUE(o.ok());
	auto h = parse_object_header(*o);
	ASSERT_TRUE(h.ok());
	EXPECT_EQ(h->comp, compression::zstd);
	EXPECT_TRUE(h->sealed);
	auto back = open_object(*o, object_kind::chunk, "chunks/aa/a", &rk);
	ASSERT_TRUE(back.ok()) << back.message();
	EXPECT_EQ(*back, plain);
	EXPECT_FALSE(open_object(*o, object_kind::chunk, "chunks/aa/b", &rk).ok()) << "another name";
	EXPECT_FALSE(open_object(*o, object_kind::chunk, "chunks/aa/a", &other).ok()) << "another key";
	EXPECT_FALSE(open_object(*o, object_kind::index, "chunks/aa/a", &rk).ok()) << "another kind";
	for (size_t i : {0ul, 9ul, 30ul, o->size() - 1}) {
		auto dmg = *o;
		dmg[i] ^= 0x10;
		EXPECT_FALSE(parse_object_header(dmg).ok()) << "flip at " << i;
	}
	// Data that does not shrink is stored raw.
	std::vector<uint8_t> noise(4096);
	random_bytes(noise);
	auto raw = encode_object(object_kind::chunk, noise, "n", nullptr, 1);
	ASSERT_TRUE(raw.ok());
	EXPECT_EQ(parse_object_header(*raw)->comp, compression::none);
	EXPECT_EQ(raw->size(), object_header_bytes + noise.size());
}

// A backup's workers encode chunk after chunk in the same buffers and a restore's open them in
// the same buffers: what comes out must be the object encode_object makes and the content it
// held, whatever larger or other object the buffers held before.
TEST(StoreCrypto, ObjectsInReusedBuffersAreTheSameObjectsAndContents)
{
	const repo_keys rk = derive_keys(key_of(3), std::array<uint8_t, 16>{});
	auto text = [](size_t n) {
		std::vector<uint8_t> v(n);
		for (size_t i = 0; i < n; i++)
			v[i] = "chunks named by content "[i % 24];
		return v;
	};
	auto noise = [](size_t n) {
		std::vector<uint8_t> v(n);
		random_bytes(v);
		return v;
	};
	const std::vector<uint8_t> contents[] = {text(6000), noise(5000), text(100), noise(40), noise(7000), text(1)};
	for (const repo_keys *keys : {(const repo_keys *)nullptr, &rk}) {
		std::vector<uint8_t> framed, out, opened;
		for (const auto &plain : contents) {
			SCOPED_TRACE(std::to_string(plain.size()) + (keys ? " bytes, sealed" : " bytes"));
			framed.assign(object_header_bytes, 0xee); // the room holds leftovers
			framed.insert(framed.end(), plain.begin(), plain.end());
			auto o = encode_object_into(object_kind::chunk, framed, "chunks/aa/a", keys, 1, out);
			ASSERT_TRUE(o.ok()) << o.message();
			auto h = parse_object_header(*o);
			ASSERT_TRUE(h.ok()) << h.message();
			const bool in_place = o->data() == framed.data();
			EXPECT_EQ(in_place, !keys && h->comp == compression::none) << "a raw unsealed chunk is not copied";
			if (!keys) {
				auto whole = encode_object(object_kind::chunk, plain, "chunks/aa/a", nullptr, 1);
				ASSERT_TRUE(whole.ok());
				EXPECT_TRUE(std::equal(o->begin(), o->end(), whole->begin(), whole->end())) << "the same bytes";
			}
			const std::vector<uint8_t> stored(o->begin(), o->end());
			auto back = open_object_into(stored, object_kind::chunk, "chunks/aa/a", keys, opened);
			ASSERT_TRUE(back.ok()) << back.message();
			EXPECT_TRUE(std::equal(back->begin(), back->end(), plain.begin(), plain.end()));
			EXPECT_EQ(back->data() == stored.data() + object_header_bytes, in_place) << "opened where it lies";
			EXPECT_EQ(*open_object(stored, object_kind::chunk, "chunks/aa/a", keys), plain);
			auto dmg = stored;
			dmg.back() ^= 1;
			EXPECT_FALSE(open_object_into(dmg, object_kind::chunk, "chunks/aa/a", keys, opened).ok());
		}
	}
}

TEST(StoreCrypto, IndexAndConfigRoundTripAndRefuseDamage)
{
	point_index p;
	p.id = "00000000000000002000-0123456789abcdef";
	p.parent = "00000000000000001000-0123456789abcdef";
	p.device = "sda1";
	p.device_bytes = 3 * 4096 + 5;
	p.block_size = 512;
	p.chunk_bytes = 4096;
	p.time_ns = 2000;
	p.tracking = false;
	p.kind = point_kind::incremental;
	p.reason = "changed blocks";
	p.bytes_read = 9;
	p.bytes_stored = 7;
	p.chunks.resize(4);
	p.chunks[2][5] = 1;
	auto b = encode_index(p);
	auto q = parse_index(b);
	ASSERT_TRUE(q.ok()) << q.message();
	EXPECT_EQ(encode_index(*q), b);
	struct {
		const char *what;
		size_t at;
		uint8_t value;
	} flips[] = {{"magic", 0, 'X'}, {"version", 8, 2}, {"kind", 12, 3}, {"chunk count", 56, 9},
		     {"chunk size", 17, 0x11}, {"id", 80, 'x'}, {"parent newer", 80 + 37 + 4, '9'}};
	for (auto &f : flips) {
		auto d = b;
		d[f.at] = f.value;
		EXPECT_FALSE(parse_index(d).ok()) << f.what;
	}
	b.pop_back();
	EXPECT_FALSE(parse_index(b).ok()) << "truncated";

	// A point of a group ends with the group's fields; one without them (every older index)
	// parses as of no group, and a group's fields that do not hold together are refused.
	EXPECT_TRUE(q->group.id.empty());
	point_index g = *q;
	g.group = group_mark{"00000000000000001990-00000000000000aa", 2, 1990, 2001};
	auto gb = encode_index(g);
	{
		// Only the flag at 14 tells the group's fields are there; all before them is as it was.
		std::vector<uint8_t> head(gb.begin(), gb.begin() + (long)b.size());
		EXPECT_EQ(head[14], 1);
		head[14] = 0;
		EXPECT_EQ(head, b);
	}
	auto gq = parse_index(gb);
	ASSERT_TRUE(gq.ok()) << gq.message();
	EXPECT_EQ(gq->group, g.group);
	const size_t tail = gb.size() - 24 - 37; // where the group's fields begin
	struct {
		const char *what;
		size_t at;
		uint8_t value;
	} group_flips[] = {{"an unknown flag", 14, 3},   {"no flag, fields left over", 14, 0},
			   {"a window that ends before it starts", tail + 8, 0}, {"no devices", tail + 16, 0},
			   {"more than 16 devices", tail + 16, 17}, {"a reserved byte", tail + 20, 1},
			   {"a bad group id", tail + 24, 'x'}};
	for (auto &f : group_flips) {
		auto d = gb;
		d[f.at] = f.value;
		EXPECT_FALSE(parse_index(d).ok()) << f.what;
	}
	gb.pop_back();
	EXPECT_FALSE(parse_index(gb).ok()) << "a truncated group";

	repo_config c;
	c.chunk_bytes = 1 << 20;
	c.encrypted = true;
	c.key_check[0] = 1;
	auto cb = encode_config(c);
	auto c2 = parse_config(cb);
	ASSERT_TRUE(c2.ok());
	EXPECT_TRUE(c2->encrypted);
	EXPECT_EQ(c2->key_check, c.key_check);
	cb[20] ^= 1;
	EXPECT_FALSE(parse_config(cb).ok());
}

} // namespace
