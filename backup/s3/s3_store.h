// The object store of a repository in an S3 bucket: object NAME is the key PREFIX + NAME of BUCKET
// for a location "s3://BUCKET/PREFIX" (docs/store.md). It has no locks, so the repository runs its
// lockless rules there: many machines may back up into one location at once.
//
// put_if_absent is a HEAD and then a PUT that asks the service not to replace an object
// (If-None-Match: *). A service that honours the condition makes it exact; on one that ignores it,
// two writers that both find the name free within the HEAD's round trip both write, the later
// replacing. The repository is built so that this costs nothing: chunks are named by their
// content, so a racing writer stores the same content (sealed with another nonce: equally valid);
// index names are a time and 64 random bits, so two writers never pick one; the config is written
// once, by the repository's create (create a repository from one place before a fleet uses it).
//
// Errors are those of s3::client (its errno kinds), except that an absent object is a system
// error with errno ENOENT, as the object-store interface has it. Credentials are never part of a
// message or of where().
#pragma once

#include <memory>
#include <string>

#include "backup/result.h"
#include "backup/s3/s3_client.h"
#include "backup/store.h"

namespace backup {

struct s3_store_options {
	// Endpoint, region, credentials, timeouts and retries; empty fields come from the
	// environment (s3::config_from_env: AWS_ENDPOINT_URL, AWS_REGION, AWS_ACCESS_KEY_ID,
	// AWS_SECRET_ACCESS_KEY).
	s3::config client;
	bool create = false; // make the bucket when it does not exist
	// Requests in flight at most, and as many as the repository keeps in flight (its workers'
	// puts and gets): each 4 MiB upload waits mostly on the gateway's write to its store, so a
	// handful at once hide that latency, and more add memory and gateway load for little.
	unsigned requests = s3::upload_pool::default_threads;
};

// Requests an S3 store has sent (each retry counts; s3::client::attempts), for tests and figures;
// 0 for a store of another kind.
uint64_t s3_requests_sent(const object_store &s);

// Opens "s3://BUCKET[/PREFIX]". Sends nothing unless create is set: then it makes the bucket when
// the service does not have it.
result<std::shared_ptr<object_store>> open_s3_store(const std::string &url, const s3_store_options &o = {});

} // namespace backup
