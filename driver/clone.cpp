// Snapshot devices: the replica table, creation and removal of the disks, the open policy and
// the per-process open accounting.

#include "driver/clone.h"
#include "driver/cow.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/string.h"

once_field<struct blkdev_replica *> replicas[TAV_MAX_REPLICAS];
atomic_t clone_count = ATOMIC_INIT(0);
// Free at load: no lock of the module is set up before the first start.
struct rw_semaphore rw_mutex = {{}, 0, LIST_HEAD_INIT(rw_mutex.wait_list)};
struct device_users *device_users_head;
atomic_t device_users_count = ATOMIC_INIT(0);
DEFINE_SPINLOCK(device_users_lock);

const struct block_device_operations clone_bd_op = {
	.submit_bio = virt_request,
	.open = clone_open_blkdev,
	.release = clone_close_blkdev_void,
	.ioctl = clone_ioctl,
	.owner = THIS_MODULE,
};

// ---------------------------------------------------------------- table

int next_replica(void)
{
	int i;

	for (i = 1; i < TAV_MAX_REPLICAS; i++) {
		if (!replicas[i])
			return i;
	}
	return TAV_MAX_REPLICAS;
}

struct blkdev_replica *get_blkdev_replica(int clone_id)
{
	if (clone_id <= 0 || clone_id >= TAV_MAX_REPLICAS)
		return nullptr;
	return replicas[clone_id];
}

// Removes a disk that nobody can reach through its replica any more. del_gendisk waits for the
// bios inside the disk's queue, so once it returns no request of the disk is in virt_request
// and the replica may be freed.
// REQUIRES: neither rw_mutex nor an open_mutex held (del_gendisk takes the disk's open_mutex,
// which the block layer holds around open and release). May sleep.
static void clone_remove_disk(struct gendisk *disk)
{
	del_gendisk(disk);
	disk->private_data = nullptr;
	// The queue first, then the disk: the order of blk_cleanup_disk.
	blk_cleanup_queue(disk->queue);
	put_disk(disk);
}

// Takes the disk away from the replica: from here on no open of it is counted. Null when it
// was taken already. May sleep.
static struct gendisk *replica_take_disk(struct blkdev_replica *rep)
{
	struct gendisk *disk;

	mutex_lock(&rep->open_mutex);
	disk = rep->disk;
	rep->disk = nullptr;
	mutex_unlock(&rep->open_mutex);
	return disk;
}

static void clone_set_limits(struct request_queue *q, struct blkdev_replica *rep)
{
	blk_queue_max_segment_size(q, 4096);
	q->limits.max_hw_sectors = 8;
	q->limits.max_dev_sectors = 8;
	q->limits.max_sectors = 8;
	q->limits.max_segment_size = 4096;
	blk_queue_virt_boundary(q, 4095);
	blk_queue_dma_alignment(q, 4095);
	blk_queue_bounce_limit(q, BLK_BOUNCE_NONE);
	blk_queue_segment_boundary(q, 4095);
	q->queuedata = rep;
	q->limits.max_segments = 1;
}

int clone_setup(dev_t dev, struct cow_session *cs, int *clone_id)
{
	struct blkdev_replica *rep;
	struct gendisk *disk;
	sector_t nr_sects;
	int id;
	int err;

	for (id = 1; id < TAV_MAX_REPLICAS; id++) {
		if (!replicas[id])
			break;
	}
	if (id == TAV_MAX_REPLICAS) {
		printk(KERN_ERR "%s: ERROR: max %d writers supported\n", TAV_NAME, TAV_MAX_REPLICAS);
		return -EBUSY;
	}

	rep = (struct blkdev_replica *)kzalloc(sizeof(*rep), GFP_KERNEL);
	if (!rep)
		return -ENOMEM;
	// Set up before the disk is visible: an open of it may find the replica as soon as the
	// table holds it, and a failed add must be able to free it.
	mutex_init(&rep->open_mutex);

	disk = blk_alloc_disk(NUMA_NO_NODE);
	if (!disk) {
		printk(KERN_ERR "%s: ERROR: %s: failed to alloc_disk\n", TAV_NAME, "clone_setup");
		kfree(rep);
		return -ENOMEM;
	}

	disk->major = TAV_CLONE_MAJOR;
	disk->flags |= GENHD_FL_NO_PART_SCAN;
	disk->first_minor = id;
	disk->minors = 1;
	disk->fops = &clone_bd_op;
	scnprintf(disk->disk_name, DISK_NAME_LEN, "%s%d", TAV_CLONE_DISK_PREFIX, id);
	// The source device's byte size in sectors; it does not change while it is held open.
	nr_sects = bdev_nr_sectors(cs->bdev);
	set_capacity(disk, nr_sects);
	disk->private_data = rep;
	rep->bdev = cs->bdev;
	rep->disk = disk;
	rep->made_disk = disk;

	// The request path cuts every request into one-block pieces itself; the limits only keep
	// the block layer from building requests larger than a page.
	clone_set_limits(disk->queue, rep);

	err = device_add_disk(nullptr, disk, nullptr);
	if (err) {
		blk_cleanup_disk(disk);
		kfree(rep);
		return err;
	}

	// The disk can be opened from here on; opens wait for rw_mutex, which the caller holds
	// until the replica is in the table.
	rep->owner = current->pid;
	rep->cs = cs;
	rep->dev = dev;
	rep->nr_sects = nr_sects;
	atomic_set(&rep->users, 0);
	atomic_set(&rep->users_qel, 0);
	atomic_set(&rep->sd, 0);
	atomic_set(&rep->spam_lock, 0);

	atomic_inc(&clone_count);
	replicas[id] = rep;
	*clone_id = id;
	return 0;
}

int blkdev_clone(dev_t dev, struct cow_session *cs)
{
	int clone_id = 0;
	int i;

	down_write(&rw_mutex);
	if (atomic_read(&clone_count) == 0) {
		for (i = 0; i < TAV_MAX_REPLICAS; i++)
			replicas[i] = nullptr;
		if (__register_blkdev(TAV_CLONE_MAJOR, TAV_CLONE_NAME, nullptr) < 0) {
			printk(KERN_ERR "%s: ERROR: could not register clone device driver.\n", TAV_NAME);
			up_write(&rw_mutex);
			return -ENOMEM;
		}
	}
	if (clone_setup(dev, cs, &clone_id)) {
		printk(KERN_ERR "%s: ERROR: could not create new replica for device (%d,%d).\n", TAV_NAME, MAJOR(dev),
		       MINOR(dev));
		// The major was registered for this device only: a later first device registers
		// it again and would find it taken.
		if (atomic_read(&clone_count) == 0)
			unregister_blkdev(TAV_CLONE_MAJOR, TAV_CLONE_NAME);
		up_write(&rw_mutex);
		return -ENOMEM;
	}
	up_write(&rw_mutex);
	return clone_id;
}

int blkdev_unclone(int clone_id)
{
	struct blkdev_replica *rep = nullptr;
	struct gendisk *disk;

	down_write(&rw_mutex);
	if (clone_id >= 0 && clone_id < TAV_MAX_REPLICAS)
		rep = replicas[clone_id];
	if (!rep) {
		printk(KERN_ERR "%s: ERROR: [%d] not found in replicas\n", TAV_NAME, clone_id);
		up_write(&rw_mutex);
		return 0;
	}
	// Out of the table first: closes find it only there, and every close that found it has
	// finished once the write lock is held. The disk is removed without rw_mutex, since an
	// open holds the disk's open_mutex while it waits for rw_mutex.
	replicas[clone_id] = nullptr;
	up_write(&rw_mutex);

	disk = replica_take_disk(rep);
	if (disk)
		clone_remove_disk(disk);

	down_write(&rw_mutex);
	kfree(rep);
	if (atomic_dec_and_test(&clone_count))
		unregister_blkdev(TAV_CLONE_MAJOR, TAV_CLONE_NAME);
	up_write(&rw_mutex);
	return 0;
}

int blkdev_shutdown(int clone_id)
{
	struct blkdev_replica *rep = get_blkdev_replica(clone_id);
	struct gendisk *disk;
	int sd, users, users_qel;

	if (!rep)
		return 0;

	mutex_lock(&rep->open_mutex);
	sd = atomic_inc_return(&rep->sd);
	users = atomic_read(&rep->users);
	users_qel = atomic_read(&rep->users_qel);
	if (users > 0) {
		printk(KERN_INFO "%s: INFO: Shutdown request %d on tav%d with %d users and %d qel users.\n", TAV_NAME,
		       sd, clone_id, users, users_qel);
		mutex_unlock(&rep->open_mutex);
		kprint_device_users(rep->dev);
		return -EBUSY;
	}
	// Taken while the test still holds: an open that comes later finds no disk and is not
	// counted. Opens by qel processes never hold a shutdown back.
	disk = rep->disk;
	rep->disk = nullptr;
	mutex_unlock(&rep->open_mutex);

	if (disk)
		clone_remove_disk(disk);
	return 0;
}

// ---------------------------------------------------------------- open policy

// True when the current task or one of its ancestors is the task with id owner. The walk ends
// at the idle task (pid 0), which is its own parent.
static bool owner_or_descendant(pid_t owner)
{
	struct task_struct *t = current;

	while (t) {
		if (t->pid == owner)
			return true;
		t = t->parent;
		if (t && t->pid == 0)
			return false;
	}
	return false;
}

int clone_open_blkdev(struct block_device *bdev, fmode_t mode)
{
	dev_t dev = bdev->bd_dev;
	struct gendisk *disk = bdev->bd_disk;
	struct blkdev_replica *rep = nullptr;
	int err;

	down_read(&rw_mutex);
	if (dev != 0 && MAJOR(dev) == TAV_CLONE_MAJOR && MINOR(dev) != 0 && MINOR(dev) < TAV_MAX_REPLICAS)
		rep = replicas[MINOR(dev)];
	up_read(&rw_mutex);
	if (!rep) {
		printk(KERN_INFO "%s: INFO: Open without clone!\n", TAV_NAME);
		return -ENODEV;
	}
	// From here on rep stays valid: it is freed only after its disk is removed, and removal
	// waits for the disk's open_mutex, which the block layer holds around this call.
	if (rep->disk != disk) {
		printk(KERN_INFO "%s: INFO: Open where disk do not match!\n", TAV_NAME);
		return -ERESTARTSYS;
	}
	if (disk->private_data != rep) {
		printk(KERN_ERR "%s: ERROR: Open where clone does not match!\n", TAV_NAME);
		return -EPERM;
	}

	if (!owner_or_descendant(rep->owner)) {
		if (strncmp(current->comm, "multipathd", 10) == 0) {
			// It probes every new disk, and keeps at it.
			if (atomic_read(&rep->spam_lock) % TAV_SPAM_INTERVAL == 0) {
				printk(KERN_INFO "%s: INFO: denying open on pid: %d, comm: %s\n", TAV_NAME, current->pid,
				       current->comm);
				atomic_set(&rep->spam_lock, 0);
			}
			atomic_inc(&rep->spam_lock);
		} else {
			printk(KERN_INFO "%s: INFO: denying open on pid: %d, comm: %s\n", TAV_NAME, current->pid,
			       current->comm);
		}
		return -EACCES;
	}

	err = mutex_lock_interruptible(&rep->open_mutex);
	if (err)
		return err;
	// A shutdown took the disk after the test above: the device is going away.
	if (rep->disk != disk) {
		mutex_unlock(&rep->open_mutex);
		return -ENXIO;
	}
	if (inc_device_users(rep->dev, disk))
		atomic_inc(&rep->users_qel);
	else
		atomic_inc(&rep->users);
	mutex_unlock(&rep->open_mutex);
	return 0;
}

void clone_close_blkdev_void(struct gendisk *disk, fmode_t mode)
{
	struct blkdev_replica *rep;

	if (!disk) {
		printk(KERN_ERR "%s: ERROR: close without disk!\n", TAV_NAME);
		return;
	}
	// The process's record goes with its close even when the device has been removed and its
	// replica freed: nothing else would ever take it off. It also says which counter the open
	// went to: the closing thread's name need not be the opener's.
	int qel = dec_device_users(disk);
	// Held for reading while the counts change: blkdev_unclone frees the replica only under
	// the write lock. A close of a removed disk whose number was given to a new device must
	// not count against the new one.
	down_read(&rw_mutex);
	rep = get_blkdev_replica(disk->first_minor);
	if (rep && rep->made_disk != disk)
		rep = nullptr;
	if (!rep) {
		up_read(&rw_mutex);
		printk(KERN_ERR "%s: ERROR: Close without clone!\n", TAV_NAME);
		return;
	}
	if (qel < 0)
		qel = is_qel_process();
	if (qel)
		atomic_dec(&rep->users_qel);
	else
		atomic_dec(&rep->users);
	up_read(&rw_mutex);
}

int clone_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg) { return 0; }

// ---------------------------------------------------------------- open accounting

int inc_device_users(dev_t dev, const struct gendisk *disk)
{
	struct device_users *du = (struct device_users *)kzalloc(sizeof(*du), GFP_KERNEL);
	struct device_users *pos;
	unsigned long flags;
	pid_t pid = current->tgid;
	int qel = is_qel_process();

	if (!du) {
		printk(KERN_ERR "%s: ERROR: Could not create device_user for user: %d,%d,%s\n", TAV_NAME, MINOR(dev),
		       pid, current->comm);
		return qel;
	}

	spin_lock_irqsave(&device_users_lock, flags);
	// Under the lock with the list, so that the count is always the sum of the records'.
	atomic_inc(&device_users_count);
	for (pos = device_users_head; pos; pos = pos->next) {
		if (pos->disk == disk && pos->pid == pid) {
			pos->count++;
			qel = pos->qel;
			spin_unlock_irqrestore(&device_users_lock, flags);
			kfree(du);
			return qel;
		}
	}
	du->dev = dev;
	du->disk = disk;
	du->pid = pid;
	du->qel = qel;
	// The name is at most TASK_COMM_LEN bytes; the rest of the field stays zero.
	strscpy(du->comm, current->comm, sizeof(current->comm));
	du->count = 1;
	du->next = device_users_head;
	device_users_head = du;
	spin_unlock_irqrestore(&device_users_lock, flags);
	return qel;
}

int dec_device_users(const struct gendisk *disk)
{
	struct device_users **link;
	struct device_users *gone = nullptr;
	unsigned long flags;
	pid_t pid = current->tgid;
	int qel = -1;

	spin_lock_irqsave(&device_users_lock, flags);
	for (link = &device_users_head; *link; link = &(*link)->next) {
		struct device_users *du = *link;

		if (du->disk == disk && du->pid == pid) {
			// Only a counted open is taken off the count: an open whose record could not
			// be made was never on it, and the listing sizes its copy by the count.
			atomic_dec(&device_users_count);
			qel = du->qel;
			if (--du->count == 0) {
				*link = du->next;
				gone = du;
			}
			break;
		}
	}
	spin_unlock_irqrestore(&device_users_lock, flags);
	kfree(gone);
	return qel;
}

void kprint_device_users(dev_t dev)
{
	struct device_users *copy, *pos;
	unsigned long flags;
	int n = atomic_read(&device_users_count);
	int got = 0;
	int i;

	if (n <= 0)
		return;
	copy = (struct device_users *)kmalloc_array((size_t)n, sizeof(*copy), GFP_KERNEL);
	if (!copy) {
		printk(KERN_ERR "%s: ERROR: Could not allocate buffer to print device users!\n", TAV_NAME);
		return;
	}

	spin_lock_irqsave(&device_users_lock, flags);
	for (pos = device_users_head; pos && got < n; pos = pos->next)
		copy[got++] = *pos;
	spin_unlock_irqrestore(&device_users_lock, flags);

	// The list is newest first: print from its end.
	for (i = got - 1; i >= 0; i--)
		printk(KERN_INFO "%s: INFO: DEVICE USER: %d,%d,%s : %llu\n", TAV_NAME, MINOR(copy[i].dev), copy[i].pid,
		       copy[i].comm, (unsigned long long)copy[i].count);
	kfree(copy);
}

void free_device_users(void)
{
	struct device_users *list;
	unsigned long flags;

	spin_lock_irqsave(&device_users_lock, flags);
	list = device_users_head;
	device_users_head = nullptr;
	atomic_set(&device_users_count, 0);
	spin_unlock_irqrestore(&device_users_lock, flags);

	while (list) {
		struct device_users *next = list->next;

		kfree(list);
		list = next;
	}
}
