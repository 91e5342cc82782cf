// The bio builder.
#include "testbed/bio.h"

#include <algorithm>
#include <cstring>

#include "kernel/mm.h"

namespace testbed {

namespace {

bool carries_data(unsigned int opf)
{
	// Masks off the flag bits, so a write with extra request flags still counts as a write.
	unsigned int op = opf & REQ_OP_MASK;
	return op != REQ_OP_FLUSH && op != REQ_OP_DISCARD && op != REQ_OP_WRITE_ZEROES;
}

} // namespace

struct bio *data_bio(struct block_device *bdev, unsigned int opf, sector_t sector, unsigned int bytes,
		     unsigned char fill, const void *data)
{
	bool has_data = bytes && carries_data(opf);
	// Rounds up: 5000 bytes take two 4 KiB pages, holding 4096 and 904 bytes.
	unsigned int pages = has_data ? (bytes + (unsigned int)PAGE_SIZE - 1) / (unsigned int)PAGE_SIZE : 0;
	struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned short)pages);
	if (!bio)
		return nullptr;
	bio_set_dev(bio, bdev);
	bio->bi_opf = opf;
	bio->bi_iter.bi_sector = sector;
	for (unsigned int i = 0; i < pages; i++) {
		struct page *pg = alloc_page(GFP_KERNEL);
		unsigned int len = std::min<unsigned int>((unsigned int)PAGE_SIZE, bytes - i * (unsigned int)PAGE_SIZE);
		if (!pg) {
			// Works on a half-built bio, because it frees just the pages added so far.
			put_data_bio(bio);
			return nullptr;
		}
		// Fills the whole page first, so the tail beyond len holds no stale memory.
		memset(page_address(pg), fill, PAGE_SIZE);
		if (data)
			memcpy(page_address(pg), (const char *)data + (size_t)i * PAGE_SIZE, len);
		if (bio_add_page(bio, pg, len, 0) != (int)len) {
			// The refused page is not in the bio, so put_data_bio would miss it.
			__free_page(pg);
			put_data_bio(bio);
			return nullptr;
		}
	}
	// bio_add_page counts the size for data bios; without pages it must be set by hand.
	if (!has_data)
		bio->bi_iter.bi_size = bytes;
	return bio;
}

void free_bio_pages(struct bio *bio)
{
	struct bio_vec *bv;
	int i;
	// Walks the full vector, not bi_iter, which completion may have advanced.
	bio_for_each_bvec_all(bv, bio, i)
		__free_page(bv->bv_page);
}

void put_data_bio(struct bio *bio)
{
	free_bio_pages(bio);
	bio_put(bio);
}

int do_bio(struct block_device *bdev, unsigned int opf, sector_t sector, unsigned int bytes, const void *data,
	   void *out)
{
	struct bio *bio = data_bio(bdev, opf, sector, bytes, 0, data);
	if (!bio)
		return -ENOMEM;
	int ret = submit_bio_wait(bio);
	// Runs even after a failed request, so out is meaningful only when ret is 0.
	if (out) {
		struct bio_vec *bv;
		int i;
		size_t done = 0;
		bio_for_each_bvec_all(bv, bio, i)
		{
			memcpy((char *)out + done, (const char *)page_address(bv->bv_page) + bv->bv_offset, bv->bv_len);
			done += bv->bv_len;
		}
	}
	put_data_bio(bio);
	return ret;
}

struct bio *fake_bio(struct block_device *bdev, unsigned int opf, sector_t sector, unsigned int bytes)
{
	struct bio *bio = bio_alloc(GFP_KERNEL, 0);
	if (!bio)
		return nullptr;
	bio->bi_bdev = bdev;
	bio->bi_opf = opf;
	bio->bi_iter.bi_sector = sector;
	// Claims a size with no pages behind it.
	bio->bi_iter.bi_size = bytes;
	return bio;
}

} // namespace testbed
