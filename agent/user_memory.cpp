// Memory of the calling process, mapped through the system calls.
#include <sys/mman.h>

#include <cerrno>
#include <utility>

#include "agent/user_memory.h"
#include "machine/syscalls.h"

namespace agent {

namespace {
constexpr size_t page_bytes = 4096;
}

result<user_mapping> user_mapping::map(size_t bytes)
{
	// Rounds up to whole pages: 5000 bytes become (5000 + 4095) / 4096 * 4096 = 8192. Zero gets a
	// page too, since mmap refuses a zero length.
	size_t len = bytes ? (bytes + page_bytes - 1) / page_bytes * page_bytes : page_bytes;
	void *p = sys_mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return system_error("mmap of " + std::to_string(len) + " bytes", errno);
	return user_mapping(p, len);
}

// The source is left null and empty, so its destructor unmaps nothing and the region keeps one
// owner.
user_mapping::user_mapping(user_mapping &&o) noexcept : p_(std::exchange(o.p_, nullptr)), len_(std::exchange(o.len_, 0)) {}

user_mapping &user_mapping::operator=(user_mapping &&o) noexcept
{
	// Without this check a self-move would unmap the very memory it has to keep.
	if (this != &o) {
		reset();
		p_ = std::exchange(o.p_, nullptr);
		len_ = std::exchange(o.len_, 0);
	}
	return *this;
}

user_mapping::~user_mapping() { reset(); }

void user_mapping::reset()
{
	if (p_)
		sys_munmap(p_, len_);
	p_ = nullptr;
	len_ = 0;
}

} // namespace agent
