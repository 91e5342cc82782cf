// The bio builder of the test bed: bios over pages of their own, submitted and waited for, or
// never submitted at all.
//
// Every function here may sleep and is for process context.
#pragma once

#include "kernel/bio.h"
#include "kernel/blkdev.h"
#include "kernel/types.h"

namespace testbed {

// A bio of opf over bytes at sector of bdev, not submitted. Operations that carry data get
// order-0 pages of their own, the last one partly used when bytes is not a multiple of a page,
// filled from data when given (else every byte is fill); the others (flush, discard, write
// zeroes) get no pages and bi_size bytes. Null when the bio or a page could not be had.
// Release it with put_data_bio.
struct bio *data_bio(struct block_device *bdev, unsigned int opf, sector_t sector, unsigned int bytes,
		     unsigned char fill = 0, const void *data = nullptr);
// Frees the bio's pages and puts it.
void put_data_bio(struct bio *bio);
// Frees the pages of a bio (for an end_io that puts the bio itself).
void free_bio_pages(struct bio *bio);

// Submits data_bio(bdev, opf, sector, bytes, 0, data) and waits: reads land in out when given.
// Returns the bio's errno (-ENOMEM when it could not be built).
int do_bio(struct block_device *bdev, unsigned int opf, sector_t sector, unsigned int bytes,
	   const void *data = nullptr, void *out = nullptr);

// A bio that is never submitted: only its device, sector, size and operation are looked at.
// Put it with bio_put.
struct bio *fake_bio(struct block_device *bdev, unsigned int opf, sector_t sector, unsigned int bytes);

} // namespace testbed
