// The backing store seen from a session's IO thread: where each device block lives in the
// backing file, and how one queued bio is carried out against it through the two windows on the
// lent buffer (driver/kfc.h). runIOThread itself, the lent thread's loop, is declared in
// driver/cow.h.
//
// Layout of the backing file (no header, no index): the file is cut into chunk slots of
// chunk_len * blk_size bytes (128 KiB). A device chunk (chunk_len consecutive blocks) gets the
// next free slot, 0, 1, 2, ..., the first time a write reaches the IO thread for it; the slot is
// zeroed in full before its first data lands, so every block of it that was never written reads
// as zero. Block blk of the device lives at
//	(slot(blk / chunk_len) * chunk_len + blk % chunk_len) * blk_size
// and sector s at the position of its block plus (s % (blk_size / 512)) * 512. A chunk without a
// slot must not be read ("READ BEFORE WRITE"). The map from chunk to slot is the IO thread's own
// extent map and dies with it.
//
// The two windows are kept coherent here: every read returns the latest bytes written for its
// range. A write (data or the zeroing of a new slot) empties the read window when their ranges
// meet, and before the read window is filled from the file, the write window is flushed when it
// holds dirty bytes anywhere in the range the fill reads. A read that lies wholly inside the
// write window's data is served from the write window.
//
// Context of everything here: the session's IO thread (a thread of the lending process, so the
// windows' addresses are in current's address space), process context, no lock held. Everything
// may sleep. The windows, the slot counter and the extent map are the thread's own: nothing here
// locks apart from the extent map's own lock inside its search and add.
#pragma once

#include "driver/kfc.h"
#include "driver/session.h"
#include "kernel/bio.h"
#include "kernel/fs.h"
#include "kernel/types.h"

// Result of the transfer functions when a map entry could not be made, a new slot could not be
// zeroed or a chunk without a slot was read: all bits set.
#define TAV_IO_FAILED ((u32)-1)

// Carries out one bio against the backing file and always ends it. A bio of a session that is
// shutting down or in error ends with BLK_STS_IOERR without any transfer. Otherwise the bio's data
// is walked from its current position in single-page pieces; the direction is the lowest bit of
// its operation (1: its pages are written to the file, 0: they are filled from it). A piece that
// is not fully carried out logs "Failed to do file io!", puts the session in error ("FILE IO
// ERROR") and ends the bio with BLK_STS_IOERR; when all are done the bio ends with its status
// untouched. A bio without data (or with a size but no pages, such as a discard) ends at once.
// pos is the next free slot; file may be null (then every transfer fails).
void processBIO(struct cow_session *cs, u64 *pos, struct user_buffer *ubread, struct user_buffer *ubwrite,
		struct extent_map *em, struct file *file, struct bio *bio);

// One piece at device sector `sector`: a whole aligned block goes to processBlocks, anything
// else to processSectors. Result: the bytes moved (the piece's length on success), or
// TAV_IO_FAILED.
u32 processBVEC(struct cow_session *cs, u64 *pos, struct user_buffer *ubread, struct user_buffer *ubwrite,
		struct extent_map *em, struct file *file, u64 rw, u64 sector, struct bio_vec *bvec);
// A whole aligned block: blk_size, or 0 after logging "Failed to do IO on block".
u32 processBlocks(struct cow_session *cs, u64 *pos, struct user_buffer *ubread, struct user_buffer *ubwrite,
		  struct extent_map *em, struct file *file, u64 rw, u64 sector, struct bio_vec *bvec);
// Block blk: finds its slot (a write to a chunk without one takes slot *pos, raises *pos and
// zeroes the slot), then moves the piece. Result: the window layer's count (the piece's length,
// or 0 on failure), or TAV_IO_FAILED (map entry, zeroing, or read before write; logged). A slot
// whose zeroing failed stays assigned.
u32 processBlock(struct cow_session *cs, u64 *pos, struct user_buffer *ubread, struct user_buffer *ubwrite,
		 struct extent_map *em, struct file *file, u64 rw, u64 blk, struct bio_vec *bvec);
// The piece one 512-byte sector at a time, each at its own place. Result: the bytes done before
// a failed sector transfer (logged), or TAV_IO_FAILED as processBlock. Bytes beyond the last
// whole sector of the piece are not moved.
u32 processSectors(struct cow_session *cs, u64 *pos, struct user_buffer *ubread, struct user_buffer *ubwrite,
		   struct extent_map *em, struct file *file, u64 rw, u64 sector, struct bio_vec *bvec);

// The window for a transfer of len bytes at file_pos: writes always use ubwrite; a read uses
// ubwrite when it holds data and the whole range lies inside it, else ubread. It decides only;
// the coherence steps are taken by the transfer in processBlock/processSectors.
struct user_buffer *pickUB(struct cow_session *cs, u64 rw, loff_t file_pos, u32 len, struct user_buffer *ubread,
			   struct user_buffer *ubwrite);

// Zeroes count * size bytes of the file from pos: with the file's own zero-range fallocate when
// it has one and it succeeds (-EOPNOTSUPP falls back silently, any other error is logged and
// falls back), otherwise by writing count pieces of size zero bytes through window ub, so that
// they batch with the data that follows. 1 when zeroed (also for count <= 0), 0 on failure.
// REQUIRES: size <= PAGE_SIZE.
int zeroBlocks(struct file *file, struct user_buffer *ub, loff_t pos, int size, int count);

// Gives the calling thread its IO-thread properties: task flags PF_NOFREEZE and
// PF_LOCAL_THROTTLE, the name "tav_io/<id>/<thread_id>" cut to 15 characters, nice -19, every
// signal but SIGKILL and SIGSTOP ignored by the whole process (the handler table is shared by its
// threads) and the signal-pending flag cleared. Kept when the thread returns to user space.
void adjust_thread_properites(int id, int thread_id);
