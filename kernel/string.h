// The kernel's string and memory functions: memcpy, memmove, memset, memcmp, strlen, strnlen,
// strcmp, strncmp, strchr, strstr, strncpy and snprintf-free copies. They have the C library's
// names and meaning in the kernel too, so the layer takes them from it; strscpy is the kernel's
// own. All are safe in every context.
#pragma once

#include <string.h>

#include "kernel/types.h"

// Copies src into dest of size bytes, always NUL-terminated when size > 0. Returns the length
// copied, or -E2BIG when src did not fit (dest then holds its first size - 1 characters).
static inline ssize_t strscpy(char *dest, const char *src, size_t size)
{
	if (!size)
		return -E2BIG;
	size_t len = strnlen(src, size);
	if (len == size) {
		memcpy(dest, src, size - 1);
		dest[size - 1] = '\0';
		return -E2BIG;
	}
	memcpy(dest, src, len + 1);
	return (ssize_t)len;
}
