/*
 * Turns a location string into an open repository or into the finding that the directory holds the
 * old format. The string is sorted by scheme and the old format is ruled out before anything is
 * opened, so create never makes a chunk store inside an old directory. After that the key is
 * loaded, the object store is opened, and the repository is opened on top of it, or created when
 * absent and allowed.
 */
#include "backup/locator.h"

#include <sys/stat.h>

namespace backup {

namespace {

constexpr const char *s3_scheme = "s3://";

// rfind with position 0 compares at the start only, so a scheme later in the string does not
// match.
bool starts_with(const std::string &s, const char *p) { return s.rfind(p, 0) == 0; }

} // namespace

// An empty dir is refused first, since it would otherwise probe /index.json at the root. lstat
// does not follow links, so a symlink named index.json does not count.
bool is_old_format_dir(const std::string &dir)
{
	struct stat st;
	return !dir.empty() && lstat((dir + "/index.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

error old_format_refusal(const std::string &where, const std::string &what)
{
	return invalid_input(what + " " + where,
			     "repository " + where + " is in the old format, which is read only (its points list, verify "
			     "and restore): back up into a chunk store (README, \"Moving an old repository\")");
}

result<located> open_repository(const std::string &where, const locate_options &o)
{
	const std::string op = "repository " + where;
	located l;
	l.where = where;
	if (where.empty())
		return invalid_input("repository", "no location given (a directory or s3://BUCKET/PREFIX)");
	l.s3 = starts_with(where, s3_scheme);
	// "gs://x" or "file:///x" would otherwise become a relative directory of that name.
	if (!l.s3 && where.find("://") != std::string::npos)
		return invalid_input(op, "unknown scheme: a location is a directory or s3://BUCKET/PREFIX");

	if (!l.s3 && is_old_format_dir(where)) {
		if (!o.key_file.empty())
			return invalid_input(op, "repository " + where + " is in the old format, which is not encrypted: no key is used");
		l.old_format = true;
		return l;
	}

	if (!o.key_file.empty()) {
		auto k = read_key_file(o.key_file);
		if (!k.ok())
			return k.err();
		// On the heap because the repository keeps this pointer: moving the result to the caller
		// leaves the key's address unchanged.
		l.master = std::make_unique<key>(*k);
	}
	repo_options ro = o.repo;
	ro.master = l.master.get();

	std::shared_ptr<object_store> store;
	if (l.s3) {
		s3_store_options so = o.s3;
		so.create = o.create;
		auto s = open_s3_store(where, so);
		if (!s.ok())
			return s.err();
		store = *s;
	} else {
		local_store_options lo;
		lo.create = o.create;
		lo.sync = o.sync;
		auto s = open_local_store(where, lo);
		if (!s.ok()) {
			if (is_absent(s))
				return system_error(op, ENOENT, "no repository at " + where);
			return s.err();
		}
		store = *s;
	}

	auto r = repository::open(store, ro);
	// Only absence leads to a create; damage or a wrong key is returned as the error it is.
	if (!r.ok() && is_absent(r) && o.create) {
		create_options c;
		c.chunk_bytes = o.chunk_bytes;
		c.encrypted = l.master != nullptr;
		r = repository::create(store, c, ro);
		// Another writer may have made it between the open and the create: open theirs.
		if (!r.ok() && r.err().kind == error_kind::system && r.err().err == EEXIST)
			r = repository::open(store, ro);
		else
			l.created = r.ok();
	}
	if (!r.ok())
		return r.err();
	l.repo = std::move(*r);
	return l;
}

} // namespace backup
