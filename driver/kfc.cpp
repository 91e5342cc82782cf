// Backing-file access through the lent user buffer: the two windows and the positional file
// I/O underneath them.
#include "driver/kfc.h"

#include "kernel/mm.h"
#include "kernel/printk.h"
#include "kernel/uaccess.h"

#define KFC_NAME "tav"

// ---------------------------------------------------------------- positional file I/O

ssize_t read_iter(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
	struct iovec iov = {.iov_base = buf, .iov_len = len};
	struct kiocb kiocb;
	struct iov_iter iter;
	ssize_t ret;

	// A synchronous kiocb makes read_iter finish before it returns, so kiocb, iov and iter can
	// live on this stack.
	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = *ppos;
	iov_iter_init(&iter, READ, &iov, 1, len);
	ret = file->f_op->read_iter(&kiocb, &iter);
	// On an error or end of file *ppos keeps its old value.
	if (ret > 0)
		*ppos = kiocb.ki_pos;
	return ret;
}

ssize_t write_iter(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
	struct iovec iov = {.iov_base = (void __user *)buf, .iov_len = len};
	struct kiocb kiocb;
	struct iov_iter iter;
	ssize_t ret;

	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = *ppos;
	iov_iter_init(&iter, WRITE, &iov, 1, len);
	ret = file->f_op->write_iter(&kiocb, &iter);
	if (ret > 0)
		*ppos = kiocb.ki_pos;
	return ret;
}

// Returns the byte count, which may be below s but not below need, or 0 on failure. Negative
// errnos are only logged here and do not reach the caller, so callers compare the result with the
// count they need.
ssize_t buf_to_file_f_op(int rw, struct file *file, void __user *m_buf, loff_t pos, ssize_t s, ssize_t need)
{
	const struct file_operations *fop;
	loff_t p = pos; // the operation advances it; the file's own f_pos stays out of this
	ssize_t ret;

	if (!file) {
		printk(KERN_ERR "%s: ERROR: An IO error occurred: file no longer exists.", KFC_NAME);
		return 0;
	}
	fop = file->f_op;

	if (rw) {
		// The plain method is preferred. Many filesystems supply only the iter form, hence the
		// fallback.
		if (fop && fop->write) {
			ret = fop->write(file, (const char __user *)m_buf, s, &p);
		} else if (fop && fop->write_iter) {
			ret = write_iter(file, (const char __user *)m_buf, s, &p);
		} else {
			printk(KERN_ERR "%s: ERROR: I don't know how to write with this file!\n", KFC_NAME);
			ret = -EIO;
		}
	} else {
		if (fop && fop->read) {
			ret = fop->read(file, (char __user *)m_buf, s, &p);
		} else if (fop && fop->read_iter) {
			ret = read_iter(file, (char __user *)m_buf, s, &p);
		} else {
			printk(KERN_ERR "%s: ERROR: I don't know how to read with this file!\n", KFC_NAME);
			ret = -EIO;
		}
	}

	if (ret == s)
		return s;
	// A short count that still covers what the caller needs (a read ending at the end of the
	// file) is not an error.
	if (ret >= need)
		return ret;

	// The offset logged is p, which has already moved past any bytes transferred: 4096 of 8192
	// bytes written at offset 0 logs offset 4096.
	if (rw) {
		if (ret > s)
			printk(KERN_ERR "%s: ERROR: An IO error occurred while writing to file: offset %llu, length %ld\n",
			       KFC_NAME, (unsigned long long)p, (long)s);
		else if (ret == -ENOSPC)
			printk(KERN_ERR "%s: ERROR: Out of space on file: offset %llu, length %ld\n", KFC_NAME,
			       (unsigned long long)p, (long)s);
		else
			printk(KERN_ERR
			       "%s: ERROR: An error occurred while writing to file: offset %llu, length %ld, got %ld @ %p\n",
			       KFC_NAME, (unsigned long long)p, (long)s, (long)ret, m_buf);
	} else {
		if (ret > s)
			printk(KERN_ERR
			       "%s: ERROR: An IO error occurred while reading from file: offset %llu, length %ld\n, needed %ld, got %ld\n",
			       KFC_NAME, (unsigned long long)p, (long)s, (long)need, (long)ret);
		else
			printk(KERN_ERR
			       "%s: ERROR: An error occurred while reading from file: offset %llu, length %ld, got %ld, needed %ld\n",
			       KFC_NAME, (unsigned long long)p, (long)s, (long)ret, (long)need);
	}
	return 0;
}

// Drops one reference; the file is really closed only when the last one goes. Null is accepted.
void kernel_close_file(struct file *file)
{
	if (file)
		fput(file);
}

// ---------------------------------------------------------------- windows

int flush_ub(struct file *file, struct user_buffer *ub, int reset)
{
	ssize_t written;
	int ret;

	// This early return skips the reset too, so a caller that wants a clean window forgotten must
	// clear it itself.
	if (!ub->dirty || !ub->pos)
		return 0;
	// need equals the full length, so a short write counts as a failure.
	written = buf_to_file_f_op(1, file, (void __user *)ub->addr, ub->file_pos - ub->pos, ub->pos, ub->pos);
	// The bytes are not retried: a failed flush leaves the session in error anyway.
	ub->dirty = 0;
	ret = written == ub->pos ? ub->pos : -1;
	if (reset) {
		ub->pos = 0;
		ub->used = 0;
		ub->file_pos = 0;
	}
	return ret;
}

int populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, int size)
{
	ssize_t got;

	// The read below overwrites the buffer, so unsaved bytes must reach the file first.
	if (ub->dirty && ub->pos && flush_ub(file, ub, 1) < 0)
		return -1;
	// Reads ahead a whole buffer but insists only on size bytes. With a 65536-byte buffer, a
	// 4096-byte request and 10000 bytes left in the file, got is 10000 and the window covers just
	// those.
	got = buf_to_file_f_op(0, file, (void __user *)ub->addr, pos, ub->size, size);
	if (got < size) {
		// The window's bytes were (partly) overwritten by the failed read: they mirror
		// nothing any more.
		ub->pos = 0;
		ub->file_pos = 0;
		return -1;
	}
	ub->pos = (int)got;
	ub->file_pos = pos + got;
	return (int)got;
}

// Unlike populate_ub this loads exactly len bytes without reading ahead, and a shorter read is a
// failure. len must fit in the buffer.
int fill_ub(struct file *file, struct user_buffer *ub, loff_t pos, int len)
{
	ssize_t got;

	if (ub->dirty && ub->pos && flush_ub(file, ub, 1) < 0)
		return -1;
	got = buf_to_file_f_op(0, file, (void __user *)ub->addr, pos, len, len);
	if (got != len) {
		ub->pos = 0;
		ub->used = 0;
		ub->file_pos = 0;
		return -1;
	}
	ub->pos = len;
	ub->used = 0;
	ub->file_pos = pos + len;
	return len;
}

int bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos)
{
	unsigned long dest = ub->addr;
	long len = bvec->bv_len;
	loff_t file_diff = 0;

	if (ub->pos) {
		loff_t start = ub->file_pos - ub->pos;

		// The write may overlap or directly extend the window, but may leave no gap, and must end
		// within the buffer. With size 16384, pos 8192 and file_pos 12288, the window starts at
		// 4096; 8192 bytes at offset 8192 fit, as they end at 16384, below 20480.
		if (start <= pos && pos <= ub->file_pos && pos + len <= ub->file_pos + (ub->size - ub->pos)) {
			dest = ub->addr + (unsigned long)(pos - start);
			file_diff = ub->file_pos - pos;
		} else if (ub->dirty) {
			if (flush_ub(file, ub, 1) < 0)
				return -1;
		} else {
			ub->pos = 0;
			// An empty window needs file_pos 0: with an old, higher end left here, the growth test
			// below would fail and pos would stay 0, so the new bytes would never be flushed.
			ub->file_pos = 0;
		}
	}
	if (len == 0)
		return 0;

	// dest is a user address, so the calling task must have the lent buffer mapped in its address
	// space.
	if (copy_to_user((void __user *)dest, (char *)page_address(bvec->bv_page) + bvec->bv_offset, len)) {
		printk(KERN_ERR "%s: ERROR: Error copying %ld bytes to user space at address %p! PAGE_SIZE(%ld)\n",
		       KFC_NAME, len, (void *)dest, (long)PAGE_SIZE);
		return 0;
	}

	ub->used = 1;
	ub->dirty = 1;
	if (pos + len > ub->file_pos) {
		// Only the part past the old end adds length. In the example above file_diff is 4096, so
		// pos grows by 4096 to 12288 and the start stays at 4096. A rewrite inside the window
		// changes neither field.
		ub->pos += (int)(len - file_diff);
		ub->file_pos = pos + len;
	}

	// A full window goes to the file at once and stays readable; the next write that does not
	// fit forgets it without another file call.
	if (ub->size && ub->pos == ub->size && flush_ub(file, ub, 0) < 0)
		return -1;
	return (int)len;
}

int bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos)
{
	long len = bvec->bv_len;
	int fills = 0;

	for (;;) {
		// The whole range must lie in the window; a partial hit is loaded again from pos.
		if (ub->pos > 0 && ub->file_pos - ub->pos <= pos && pos + len <= ub->file_pos) {
			unsigned long src = ub->addr + (unsigned long)(pos - (ub->file_pos - ub->pos));

			if (copy_from_user((char *)page_address(bvec->bv_page) + bvec->bv_offset,
					   (const void __user *)src, len)) {
				printk(KERN_ERR "%s: ERROR: Error copying %ld bytes from user space at address %p!\n",
				       KFC_NAME, len, (void *)src);
				return 0;
			}
			return (int)len;
		}
		if (populate_ub(file, ub, pos, (int)len) < 0)
			return -1;
		// A successful fill covers pos to pos + len, so a non-empty read hits on the second pass.
		// The limit ends the loop for an empty read at the end of the file.
		if (++fills == 2)
			return 0;
	}
}

// Both failure results of the helpers, 0 and -1, become 0 here for reads and writes. An empty bvec
// also takes that path.
int bvec_to_file_f_op(u64 rw, struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos)
{
	int ret;

	if (rw == 1) {
		ret = bvec_buffered_write(file, ub, bvec, pos);
		if (ret > 0)
			return ret;
		printk(KERN_ERR "%s: ERROR: An error occurred while writing to backing buffer!\n", KFC_NAME);
		return 0;
	}
	if (rw == 0) {
		ret = bvec_buffered_read(file, ub, bvec, pos);
		if (ret > 0)
			return ret;
		printk(KERN_ERR "%s: ERROR: An error occurred while reading from backing buffer!\n", KFC_NAME);
		return 0;
	}
	printk(KERN_ERR "%s: ERROR: I/O on file was not a READ or a WRITE!\n", KFC_NAME);
	return (int)bvec->bv_len;
}
