// The S3 object store: names under a key prefix of a bucket, through s3::client.
#include "backup/s3/s3_store.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace backup {

namespace {

// At most n requests at once; the others wait for a turn.
class request_slots {
public:
	explicit request_slots(unsigned n) : free_(n) {}
	void take()
	{
		std::unique_lock<std::mutex> g(m_);
		cv_.wait(g, [&] { return free_ > 0; });
		free_--;
	}
	void give()
	{
		{
			std::lock_guard<std::mutex> g(m_);
			free_++;
		}
		cv_.notify_one();
	}

private:
	std::mutex m_;
	std::condition_variable cv_;
	unsigned free_; // under m_
};

struct slot {
	request_slots &s;
	explicit slot(request_slots &x) : s(x) { s.take(); }
	~slot() { s.give(); }
};

class s3_store : public object_store {
public:
	s3_store(std::unique_ptr<s3::client> c, s3::location loc, std::string where, unsigned requests)
		: c_(std::move(c)), loc_(std::move(loc)), where_(std::move(where)), requests_(std::max(1u, requests)),
		  slots_(requests_)
	{
	}

	const std::string &where() const override { return where_; }

	status put(std::string_view name, std::span<const uint8_t> data) override
	{
		if (!valid_object_name(name))
			return invalid_input("put " + std::string(name), "not an object name");
		slot sl(slots_);
		return c_->put(loc_.bucket, key(name), data);
	}

	result<bool> put_if_absent(std::string_view name, std::span<const uint8_t> data) override
	{
		if (!valid_object_name(name))
			return invalid_input("put " + std::string(name), "not an object name");
		const std::string k = key(name);
		// The HEAD settles it on a service that ignores the PUT's condition, but for a writer
		// racing within its round trip (see the header).
		slot sl(slots_);
		auto h = c_->head(loc_.bucket, k);
		if (!h.ok())
			return h.err();
		if (h->exists)
			return false;
		return c_->put_if_absent(loc_.bucket, k, data);
	}

	result<std::vector<uint8_t>> get(std::string_view name) override
	{
		const std::string op = "get " + std::string(name);
		if (!valid_object_name(name))
			return invalid_input(op, "not an object name");
		slot sl(slots_);
		auto r = c_->get(loc_.bucket, key(name));
		if (!r.ok() && r.err().err == ENOENT)
			return system_error(op, ENOENT, r.err().detail);
		return r;
	}

	result<bool> exists(std::string_view name) override
	{
		if (!valid_object_name(name))
			return invalid_input("exists " + std::string(name), "not an object name");
		slot sl(slots_);
		auto h = c_->head(loc_.bucket, key(name));
		if (!h.ok())
			return h.err();
		return h->exists;
	}

	result<std::vector<std::string>> list(std::string_view prefix) override
	{
		auto l = [&] {
			slot sl(slots_);
			return c_->list(loc_.bucket, key(prefix));
		}();
		if (!l.ok())
			return l.err();
		std::vector<std::string> out;
		out.reserve(l->size());
		for (const s3::listed_object &o : *l) {
			// Keys that are no object name (another program's, under the same prefix) are not
			// the repository's.
			std::string_view n = std::string_view(o.key).substr(loc_.prefix.size());
			if (valid_object_name(n))
				out.emplace_back(n);
		}
		// The service lists in byte order already; the interface promises it whatever it is.
		if (!std::is_sorted(out.begin(), out.end()))
			std::sort(out.begin(), out.end());
		return out;
	}

	status remove(std::string_view name) override
	{
		if (!valid_object_name(name))
			return invalid_input("remove " + std::string(name), "not an object name");
		slot sl(slots_);
		return c_->remove(loc_.bucket, key(name));
	}

	bool has_locks() const override { return false; }

	result<std::unique_ptr<store_lock>> lock(lock_mode, bool) override
	{
		return invalid_input("lock " + where_, "an S3 store has no locks");
	}

	unsigned concurrency() const override { return requests_; }
	uint64_t requests_sent() const { return c_->attempts(); }

private:
	std::string key(std::string_view name) const { return loc_.prefix + std::string(name); }

	std::unique_ptr<s3::client> c_;
	s3::location loc_;
	std::string where_;
	unsigned requests_;
	request_slots slots_; // one per request in flight; a listing holds one for all its pages
};

} // namespace

uint64_t s3_requests_sent(const object_store &s)
{
	auto *x = dynamic_cast<const s3_store *>(&s);
	return x ? x->requests_sent() : 0;
}

result<std::shared_ptr<object_store>> open_s3_store(const std::string &url, const s3_store_options &o)
{
	auto loc = s3::parse_url(url);
	if (!loc.ok())
		return loc.err();
	auto cfg = s3::config_from_env(o.client);
	if (!cfg.ok())
		return cfg.err();
	auto c = s3::client::make(std::move(*cfg));
	if (!c.ok())
		return c.err();
	if (o.create) {
		status s = (*c)->create_bucket(loc->bucket);
		if (!s.ok())
			return s.err();
	}
	std::string where = "s3://" + loc->bucket;
	if (!loc->prefix.empty())
		where += "/" + loc->prefix.substr(0, loc->prefix.size() - 1);
	return std::shared_ptr<object_store>(new s3_store(std::move(*c), std::move(*loc), std::move(where), o.requests));
}

} // namespace backup
