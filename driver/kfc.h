// Backing-file access through the buffer an IO thread's process lends to the module.
//
// The module never hands its own memory to the backing file. Data moves between a kernel page
// and the lent buffer with copy_to_user/copy_from_user, and between the lent buffer and the
// file with the file's own read/write (or read_iter/write_iter) operations on that user address,
// positionally, as pread/pwrite would. The lent buffer is cut into windows (struct user_buffer):
// a write window that gathers consecutive writes into one file write per window capacity, and a
// read window that keeps the last run read from the file.
//
// Context of everything here: the IO thread of a session, a thread of the lending process (so
// `current->mm` is the address space the windows live in), process context, no lock held.
// Every call may sleep (user copies fault pages in, file I/O blocks). Only the IO thread uses
// its windows and its file, so nothing here locks.
//
// Errors are logged at error level where they are detected ("tav: ERROR: ..."); the results
// below are what the transfer layer turns into a session error.
//
// Coherence between the windows is the caller's job, not this layer's:
//  - a read through the read window of a range that the write window holds dirty returns the
//    file's older bytes: flush the write window (or read from it) first;
//  - the read window is not told about later writes: once a range it holds has been written
//    again and the write window flushed, a read served from the read window returns the older
//    bytes: empty the read window (pos = 0, file_pos = 0) when a write touches its range.
#pragma once

#include "kernel/bio.h"
#include "kernel/fs.h"
#include "kernel/types.h"

// One window onto the lent buffer. Its first `pos` bytes mirror the file bytes from offset
// file_pos - pos up to file_pos; when dirty is 1 they are newer than the file's. An empty
// window has pos == 0 and file_pos == 0. Start a window zero-filled apart from addr and size.
struct user_buffer {
	unsigned long addr; // the window's first byte, in the lending process; fixed
	int size;           // capacity in bytes; fixed
	int pos;            // valid bytes from addr; 0 = empty
	int used;           // set with dirty by every write into the window, cleared by a reset flush
	int dirty;          // 1 while the valid bytes have not been written to the file
	loff_t file_pos;    // file offset just past the last valid byte
};

// Moves one piece between its page and the file at offset pos through window ub:
// rw 1 writes (bvec_buffered_write), rw 0 reads (bvec_buffered_read).
// Result: bvec->bv_len on success; 0 on any failure (logged). Any other rw is logged and
// answered with bv_len although nothing moved.
int bvec_to_file_f_op(u64 rw, struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);

// Copies the piece into the write window. A write that starts inside the window's data or at
// its end and fits in the capacity joins the window; any other write first flushes a dirty
// window (or forgets a clean one) and starts a new run at pos. A window that becomes exactly
// full is written to the file in one call and stays filled and clean.
// Result: bv_len; 0 for an empty piece or a fault on the lent buffer (logged; the window
// then may hold the run it had before, or be empty after a flush); -1 when writing the window
// to the file failed (the unwritten bytes are dropped: the window was emptied, or, when full,
// marked clean).
int bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);

// Copies file bytes [pos, pos + bv_len) into the piece: from the window when it holds the whole
// range, otherwise after flushing a dirty window and filling the window with ub->size bytes from
// pos (a short fill that still brings bv_len bytes is accepted, as at the end of the file).
// Result: bv_len; 0 on a fault on the lent buffer (logged) or when the range could not be
// brought into the window in two fills; -1 when the flush or the fill failed (the window is
// then empty).
int bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);

// Writes a dirty window's bytes to the file at file_pos - pos and marks it clean; with reset
// non-zero also empties it (pos, used, file_pos 0), whether or not the write succeeded.
// Result: the bytes written (the window's pos); 0 when it was clean or empty; -1 when the write
// was short or failed (logged).
int flush_ub(struct file *file, struct user_buffer *ub, int reset);

// Flushes a dirty window with reset, then fills it with up to ub->size bytes read from file
// offset pos, of which at least `size` must come (a fill short of ub->size is accepted then,
// as at the end of the file).
// Result: the bytes now in the window; -1 when the flush or the fill failed (the window is
// then empty).
int populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, int size);

// Flushes a dirty window with reset, then fills it with exactly len bytes (len <= ub->size) read
// from file offset pos: a read-ahead of a range known to be in the file, served from the window
// afterwards.
// Result: len; -1 when the flush or the read failed or came short (the window is then empty).
int fill_ub(struct file *file, struct user_buffer *ub, loff_t pos, int len);

// Positional transfer of s bytes between user address m_buf and file offset pos with the
// file's read/write operation, or read_iter/write_iter when it has no plain one; rw non-zero
// writes. The file's own offset is neither used nor moved; no permission or range checks are
// made. Result: s when all moved; the count moved when it is at least need; otherwise 0
// (logged: also for a null file or a file with no operation for the direction).
ssize_t buf_to_file_f_op(int rw, struct file *file, void __user *m_buf, loff_t pos, ssize_t s, ssize_t need);

// The synchronous read and write paths over a one-segment user buffer: a kiocb set up by
// init_sync_kiocb at *ppos, a user iov_iter over [buf, buf + len), and the file's read_iter or
// write_iter. Result: that operation's; *ppos becomes the kiocb's new position when the result
// is positive and is left alone otherwise.
// REQUIRES: file->f_op->read_iter (write_iter) is set.
ssize_t read_iter(struct file *file, char __user *buf, size_t len, loff_t *ppos);
ssize_t write_iter(struct file *file, const char __user *buf, size_t len, loff_t *ppos);

// Drops the caller's reference on file; nothing for null. Safe in every context (fput).
void kernel_close_file(struct file *file);
