// Assertions, as the kernel has them.
//
//   BUG() / BUG_ON(cond)
//       A state the code cannot go on from. Logs "kernel BUG at <file>:<line>!" and the function
//       that hit it (its symbol as %pS prints it, kernel/kallsyms.h: the bare address when the
//       function is not in the table), then aborts the process. A site with more to say logs
//       its own record first (printk(KERN_ERR "BUG: ...")) and then calls BUG().
//       Because the process dies with its log, the log's last records (the BUG record and what
//       the site logged before it) are also written to stderr, as a dying kernel's console
//       would show them, whatever the console level.
//   WARN_ON(cond) / WARN_ON_ONCE(cond) / WARN(cond, fmt, ...)
//       A state that should not happen but that the caller can recover from. When cond holds,
//       logs "WARNING: at <file>:<line> <symbol>" (WARN adds its message as a record of its
//       own) and carries on; WARN_ON_ONCE logs on its site's first hit only. Each evaluates to
//       cond, so that the caller can write "if (WARN_ON(x)) return -EINVAL;".
//
// Context: every context; none of them sleeps.
#pragma once

#include <atomic>

#include "kernel/printk.h"
#include "kernel/types.h"

[[noreturn]] void __bug(const char *file, int line);
void __warn(const char *file, int line);

#define BUG() __bug(__FILE__, __LINE__)

#define BUG_ON(cond)                  \
	do {                          \
		if (unlikely(cond))   \
			BUG();        \
	} while (0)

#define WARN_ON(cond)                                  \
	({                                             \
		bool __warn_cond = !!(cond);           \
		if (unlikely(__warn_cond))             \
			__warn(__FILE__, __LINE__);    \
		__warn_cond;                           \
	})

#define WARN(cond, ...)                                \
	({                                             \
		bool __warn_cond = !!(cond);           \
		if (unlikely(__warn_cond)) {           \
			__warn(__FILE__, __LINE__);    \
			printk(__VA_ARGS__);           \
		}                                      \
		__warn_cond;                           \
	})

#define WARN_ON_ONCE(cond)                                                         \
	({                                                                         \
		static std::atomic<bool> __warned{false};                          \
		bool __warn_cond = !!(cond);                                       \
		if (unlikely(__warn_cond) && !__warned.exchange(true))             \
			__warn(__FILE__, __LINE__);                                \
		__warn_cond;                                                       \
	})
