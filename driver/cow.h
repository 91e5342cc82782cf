// Module-wide state of the control interface, the control device and the command dispatcher.
#pragma once

#include "driver/tavdriver.h"
#include "kernel/atomic.h"
#include "kernel/fs.h"
#include "kernel/list.h"
#include "kernel/module.h"
#include "kernel/semaphore.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "kernel/wait.h"

#define TAV_NAME "tav"
#define TAV_CHRDEV_NAME "tavdriver"
#define TAV_CHRDEV_MINORS 256

// The module itself: its operation tables name it as owner, so an open handle keeps it loaded.
extern struct module tav_module;
#define THIS_MODULE (&tav_module)
extern const char tav_module_version[];
extern const char tav_module_description[];

// Serialises session control (start, stop, thread wait, no-thread shutdown) and unload.
// Always taken before session_list_lock.
extern struct semaphore workLock;
// Guards the session and change-tracking lists and the per-block decisions of both IO paths.
extern struct semaphore session_list_lock;
// Taken by an IO thread for its final test of an empty queue before it leaves.
extern struct semaphore session_work_lock;
extern spinlock_t cow_thread_lock;
extern struct list_head cow_pids_list;

// The change-record queue and its readers.
extern struct list_head record_list;
extern spinlock_t record_list_lock;
extern atomic_t record_list_lenght;
extern atomic_t record_list_unblock;
extern wait_queue_head_t record_list_wait_queue;
extern struct kmem_cache *record_cache;

// Open handles on the control device.
extern atomic_t users;
// 1 from the start of an unload on: no session can be started any more.
extern atomic_t shutdown_requested;

extern const struct file_operations cow_file_opts;

// Load: 0, or -1 with nothing left registered or allocated.
int tav_init(void);
void tav_exit(void);
// 0 when the system has been taken down, 1 when not every session could be stopped.
// May sleep (takes workLock). Safe to run twice.
int tav_unload(void);

// Dispatches one control request. inode and file are not looked at.
int cow_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);

// The lent IO thread's loop: returns when its session has stopped or failed.
void runIOThread(struct zu_thread_info ti);
