// User memory: the address space of a simulated process and the copies across its boundary.
//
// All simulated processes live in the host process, so a user address is a host address. An
// mm_struct records the regions a process is known to own: the memory it mapped through the
// system-call surface (machine/syscalls.h: sys_mmap) or declared as its own (sys_mem_register).
// A copy that lies wholly inside one known region with the needed protection is a plain memcpy,
// made while the region cannot be unmapped. Any other address is checked for real by the host
// (process_vm_readv/process_vm_writev on the own process): a bad or unmapped address is detected
// exactly, to the page, and never crashes.
//
// Context: the copies may sleep (they may fault pages in) and trip the sleep check in atomic
// context. A task without an address space (a kernel thread) copies nothing.
#pragma once

#include <memory>

#include "kernel/types.h"

struct mm_struct;

// Everything at or above this address is outside every process's address space.
#define TASK_SIZE_MAX 0x00007ffffffff000UL

// Region protections (the PROT_* values).
#define UREGION_READ 0x1
#define UREGION_WRITE 0x2
// Region flag: the layer mapped this memory with host mmap; forgetting the region unmaps it.
#define UREGION_HOST_MAPPING 0x100

// Returns the number of bytes NOT copied (0 on success). Copies what is reachable in address
// order and stops at the first unreachable byte; copy_from_user zeroes the destination bytes it
// could not fill. Each call is a fault point (FAULT_USER_COPY, site = the calling function):
// when it fires nothing is copied and n is returned. May sleep.
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n,
			   const char *site = __builtin_FUNCTION());
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n,
			     const char *site = __builtin_FUNCTION());
// Zeroes user memory; bytes not zeroed. A fault point like the copies. May sleep.
unsigned long clear_user(void __user *to, unsigned long n, const char *site = __builtin_FUNCTION());
// Copies a NUL-terminated string of at most count bytes (NUL included when it fits). Returns its
// length without the NUL (count when no NUL was found within count bytes), or -EFAULT when a
// byte before the end could not be read. May sleep.
long strncpy_from_user(char *dst, const char __user *src, long count, const char *site = __builtin_FUNCTION());

// True when [addr, addr + size) lies within the user part of the address space. Says nothing
// about whether the memory is mapped. Safe in every context.
static inline bool access_ok(const void __user *addr, unsigned long size)
{
	unsigned long a = (unsigned long)addr;
	return a + size >= a && a + size <= TASK_SIZE_MAX;
}

// 0 or -EFAULT; x gets the value read (0 on a fault). May sleep.
#define get_user(x, ptr)                                                                            \
	({                                                                                          \
		__typeof__(*(ptr)) __gu_val;                                                        \
		int __gu_err = copy_from_user(&__gu_val, (ptr), sizeof(__gu_val)) ? -EFAULT : 0;  \
		(x) = __gu_err ? (__typeof__(*(ptr)))0 : __gu_val;                                  \
		__gu_err;                                                                           \
	})
#define put_user(x, ptr)                                                                            \
	({                                                                                          \
		__typeof__(*(ptr)) __pu_val = (x);                                                  \
		copy_to_user((ptr), &__pu_val, sizeof(__pu_val)) ? -EFAULT : 0;                    \
	})

// --- Known regions (for machine/'s system calls and for tests) ---

// Adds [start, start + len) to mm's known regions with prot (UREGION_READ/WRITE) and flags
// (UREGION_HOST_MAPPING). owner is kept alive as long as any part of the region is known (a
// device mapping keeps its file this way). Returns 0, or -EINVAL for an empty, wrapping or
// overlapping range. May sleep.
int mm_region_add(struct mm_struct *mm, unsigned long start, unsigned long len, int prot, int flags,
		  std::shared_ptr<void> owner = {});
// Forgets the known parts of [start, start + len), splitting regions that stick out of it. Parts
// of host mappings are unmapped (host munmap) before the call returns, while no fast copy into
// them can be in flight; owners whose last part went are dropped after that, outside every lock.
// Returns the number of bytes forgotten. May sleep.
unsigned long mm_region_remove(struct mm_struct *mm, unsigned long start, unsigned long len);
// True when [start, start + len) lies inside one known region having every bit of prot.
bool mm_region_covers(struct mm_struct *mm, unsigned long start, unsigned long len, int prot);
// Number of known regions and their total length (for tests).
unsigned long mm_region_count(struct mm_struct *mm);
unsigned long mm_region_bytes(struct mm_struct *mm);

// Copies that took the checked path (the host verified the address) since the start, in all
// processes: tests use it to show which path a copy took.
unsigned long uaccess_checked_copies(void);
