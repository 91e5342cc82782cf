/*
 * tavdriver.h - the records and command codes shared by the module and user space.
 *
 * Every request reaches the module as an ioctl on the control device (character major
 * TAV_CONTROL_MAJOR, any minor). The layouts below are a binary interface with separately
 * built programs: the size and offset of every field, the padding and every command code
 * are fixed, and the assertions at the end of this file refuse to compile anything else.
 * Multi-byte fields are in the machine's byte order. The interface exists for 64-bit
 * callers only (pointer fields are 8 bytes wide; there is no 32-bit compatibility entry).
 *
 * This header compiles as C11 and as C++ and needs nothing but <stdint.h> and <stddef.h>.
 * Pointer fields point into the caller's address space; the module only ever reaches them
 * through its user-copy routines.
 */
#ifndef TAVDRIVER_H
#define TAVDRIVER_H

#include <stddef.h>
#include <stdint.h>

#ifndef __user
#define __user
#endif

#define TAV_VERSION_MAJOR 4
#define TAV_VERSION_MINOR 6
#define TAV_VERSION_MAINT 513
#define TAV_VERSION_BUILD 311
#define TAV_VERSION_STRING "4.6.513 build 311"

#define TAV_CONTROL_MAJOR 120 /* control character device "tavdriver", minors 0 to 255 */
#define TAV_CLONE_MAJOR 121   /* snapshot block devices "tav<N>", N = session id */
#define TAV_MAX_SESSIONS 16   /* sessions that may exist at once */
#define TAV_MAX_SESSION_ID 255
#define TAV_LIST_ENTRIES 16   /* entries IOCTL_GET_TAV_LIST writes */
#define TAV_NAME_LEN 256      /* snap_shot_request.device_name */
#define TAV_PATH_LEN 4096     /* path and text fields */

/* snap_shot_request.mode and session_list.mode */
#define CHANGE_TRACKING 1 /* keep tracking changes of the device across sessions */
#define SESSION_STARTED 2 /* set by the module in the reply of a successful start */
#define USER_SPACE_FILE 4 /* the backing file is served by a thread lent by the caller */

/*
 * Argument of start, stop, thread-start wait, no-thread shutdown and device lookup.
 * Start reads major, minor, mode, the four texts and bfree; it answers id (-2 when the
 * backing file is already in use), mode, active_sessions, time and the freeze timings.
 * major (0 to 4095) and minor (0 to 1048575) must make exactly one kernel device number;
 * a start with any other pair is refused with EINVAL before any device is opened.
 * Stop reads id and answers active_sessions and the stopped session's backing_file.
 */
struct snap_shot_request {
	int32_t id;
	int32_t major;
	int32_t minor;
	int32_t mode;
	int32_t active_sessions;
	char device_name[TAV_NAME_LEN];
	char device_path[TAV_PATH_LEN];
	char backing_file[TAV_PATH_LEN];
	char backing_dev[TAV_PATH_LEN];
	uint32_t __pad0;
	uint64_t time;           /* wall-clock seconds at the freeze */
	uint64_t bfree;          /* free-space figure of the caller, kept with the session */
	uint64_t sec_get_freez;  /* duration of the freeze itself */
	uint64_t nsec_get_freez; /* 0 to 999999999 */
	uint64_t sec_froze;      /* from just before the freeze to just after the thaw */
	uint64_t nsec_froze;
};
typedef struct snap_shot_request snap_shot_request;

/* One entry of a session listing. changed_blocks is never filled in by the module. */
struct session_list {
	int32_t id;
	uint32_t __pad0;
	uint64_t time;
	uint64_t changed_blocks;
	uint64_t block_size;
	uint64_t sec_get_freez;
	uint64_t nsec_get_freez;
	uint64_t sec_froze;
	uint64_t nsec_froze;
	int32_t mode;
	int32_t error; /* non-zero once the session has been invalidated */
};
typedef struct session_list session_list;

/* Argument of IOCTL_GET_TAV_LIST2: the caller's array of size entries. */
struct session_list_request {
	int32_t size;
	uint32_t __pad0;
	struct session_list __user *sl;
};
typedef struct session_list_request session_list_request;

/* Argument of the per-session text queries: id in, NUL-terminated text out. */
struct get_string {
	int32_t id;
	char string[TAV_PATH_LEN];
};
typedef struct get_string get_string;

/* A change record with the low 16 bits of the device numbers. */
struct change_record_usr {
	uint16_t major;
	uint16_t minor;
	uint32_t __pad0;
	uint64_t start_sector; /* 512-byte sectors */
	uint64_t num_sectors;
};
typedef struct change_record_usr change_record_usr;

/* A change record with full device numbers. */
struct change_record_usr_v2 {
	uint64_t major;
	uint64_t minor;
	uint64_t start_sector;
	uint64_t num_sectors;
};
typedef struct change_record_usr_v2 change_record_usr_v2;

/*
 * Argument of the change-record requests. size is the capacity of cru in records; the call
 * waits until that many are queued or the reader is released. tracking answers 1 while no
 * change may have been lost and 0 once tracking is broken; a break is reported by at least one
 * delivery even when a session start on the device came in between, and the first delivery
 * after a device's tracking record is made (no history before it) answers 0. inqueue: the
 * records left queued.
 * The two versions differ only in the record type cru points to.
 */
struct change_recrod_request {
	int32_t size;
	int32_t tracking;
	int32_t inqueue;
	uint32_t __pad0;
	struct change_record_usr __user *cru;
};
typedef struct change_recrod_request change_recrod_request;

struct change_recrod_request_v2 {
	int32_t size;
	int32_t tracking;
	int32_t inqueue;
	uint32_t __pad0;
	struct change_record_usr_v2 __user *cru;
};
typedef struct change_recrod_request_v2 change_recrod_request_v2;

/* Reply of IOCTL_GET_VERSION: always TAV_VERSION_MAJOR, _MINOR, _MAINT, _BUILD. */
struct version_info {
	uint64_t major;
	uint64_t minor;
	uint64_t maint;
	uint64_t build;
};
typedef struct version_info version_info;

/* Argument of IOCTL_SET_COW_FILE, which the module always refuses. */
struct set_cow_file {
	int32_t id;
	int32_t fd;
	char backing_file[TAV_PATH_LEN];
};
typedef struct set_cow_file set_cow_file;

/*
 * Argument of IOCTL_RUN_IO_THREAD: the calling thread becomes the IO thread of session
 * session_id, accessing the backing file file_fd through its buffer at user_addr.
 * id only names the thread in log lines.
 */
struct zu_thread_info {
	int32_t id;
	int32_t session_id;
	int32_t file_fd;
	int32_t buffer_size; /* bytes; at least twice the session's block size */
	uint64_t user_addr;
};
typedef struct zu_thread_info zu_thread_info;

/*
 * Command codes. Each is a write command of type '*': direction bits 31..30 = 1, size of
 * the declared argument type in bits 29..16, type in bits 15..8, number in bits 7..0.
 * The size is that of the declared type, not of what moves: one session_list for
 * IOCTL_GET_TAV_LIST (which transfers TAV_LIST_ENTRIES of them) and the size of an address
 * for IOCTL_GET_VERSION and IOCTL_SET_DEFAULT_REQUEST_FN_ABS. Commands without an argument
 * carry the size of an int. Numbers 24 and 43 are unassigned.
 */
#define TAV_IOC_TYPE '*'
#define TAV_IOC_WRITE 1u

#define TAV_IOC_NRBITS 8
#define TAV_IOC_TYPEBITS 8
#define TAV_IOC_SIZEBITS 14
#define TAV_IOC_NRSHIFT 0
#define TAV_IOC_TYPESHIFT 8
#define TAV_IOC_SIZESHIFT 16
#define TAV_IOC_DIRSHIFT 30

#define TAV_IOW(nr, size)                                                                  \
	((unsigned int)((TAV_IOC_WRITE << TAV_IOC_DIRSHIFT) |                              \
			((unsigned int)(size) << TAV_IOC_SIZESHIFT) |                      \
			((unsigned int)TAV_IOC_TYPE << TAV_IOC_TYPESHIFT) |                \
			((unsigned int)(nr) << TAV_IOC_NRSHIFT)))

#define TAV_IOC_DIR(cmd) (((unsigned int)(cmd) >> TAV_IOC_DIRSHIFT) & 3u)
#define TAV_IOC_SIZE(cmd) (((unsigned int)(cmd) >> TAV_IOC_SIZESHIFT) & ((1u << TAV_IOC_SIZEBITS) - 1u))
#define TAV_IOC_TYPE_OF(cmd) (((unsigned int)(cmd) >> TAV_IOC_TYPESHIFT) & 0xFFu)
#define TAV_IOC_NR(cmd) (((unsigned int)(cmd) >> TAV_IOC_NRSHIFT) & 0xFFu)

#define IOCTL_START_TAV TAV_IOW(21, sizeof(struct snap_shot_request))
#define IOCTL_STOP_TAV TAV_IOW(22, sizeof(struct snap_shot_request))
#define IOCTL_GET_TAV_LIST TAV_IOW(23, sizeof(struct session_list))
#define IOCTL_GET_TAV_DEV TAV_IOW(25, sizeof(struct snap_shot_request))
#define IOCTL_GET_DEV_PATH TAV_IOW(26, sizeof(struct get_string))
#define IOCTL_GET_BACKING_FILE TAV_IOW(27, sizeof(struct get_string))
#define IOCTL_GET_SESSION_ERROR TAV_IOW(28, sizeof(struct get_string))
#define IOCTL_GET_CHANGED_RECORDS TAV_IOW(29, sizeof(struct change_recrod_request))
#define IOCTL_UNBLOCK_CHANGE_RECORDS TAV_IOW(30, sizeof(int32_t))
#define IOCTL_LIST_LOCKS TAV_IOW(31, sizeof(int32_t))
#define IOCTL_GET_VERSION TAV_IOW(32, sizeof(uint64_t))
#define IOCTL_GET_TAV_LIST2 TAV_IOW(33, sizeof(struct session_list_request))
#define IOCTL_GET_TAV_LIST_COUNT TAV_IOW(34, sizeof(int32_t))
#define IOCTL_UNLOAD TAV_IOW(35, sizeof(int32_t))
#define IOCTL_ERROR_CTS TAV_IOW(36, sizeof(int32_t))
#define IOCTL_SET_COW_FILE TAV_IOW(37, sizeof(struct set_cow_file))
#define IOCTL_START_TAV2 TAV_IOW(38, sizeof(struct snap_shot_request))
#define IOCTL_RUN_IO_THREAD TAV_IOW(39, sizeof(struct zu_thread_info))
#define IOCTL_THREAD_WAIT_TIMEOUT TAV_IOW(40, sizeof(struct snap_shot_request))
#define IOCTL_NO_THREAD_SHUTDOWN TAV_IOW(41, sizeof(struct snap_shot_request))
#define IOCTL_GET_CHANGED_RECORDS_V2 TAV_IOW(42, sizeof(struct change_recrod_request_v2))
#define IOCTL_SET_DEFAULT_REQUEST_FN_ABS TAV_IOW(44, sizeof(uint64_t))

/* Layout pins: a change to any record or code must fail to compile. */
#ifdef __cplusplus
#define TAV_ABI_ASSERT(expr, msg) static_assert(expr, msg)
#else
#define TAV_ABI_ASSERT(expr, msg) _Static_assert(expr, msg)
#endif

#define TAV_ABI_SIZE(type, size) TAV_ABI_ASSERT(sizeof(struct type) == (size), "size of " #type)
#define TAV_ABI_FIELD(type, field, off, size)                                              \
	TAV_ABI_ASSERT(offsetof(struct type, field) == (off) &&                            \
			       sizeof(((struct type *)0)->field) == (size),                \
		       "layout of " #type "." #field)
#define TAV_ABI_CODE(name, code) TAV_ABI_ASSERT(name == (code), "code of " #name)

TAV_ABI_ASSERT(sizeof(void *) == 8, "the interface is defined for 64-bit callers only");

TAV_ABI_SIZE(snap_shot_request, 12616);
TAV_ABI_FIELD(snap_shot_request, id, 0, 4);
TAV_ABI_FIELD(snap_shot_request, major, 4, 4);
TAV_ABI_FIELD(snap_shot_request, minor, 8, 4);
TAV_ABI_FIELD(snap_shot_request, mode, 12, 4);
TAV_ABI_FIELD(snap_shot_request, active_sessions, 16, 4);
TAV_ABI_FIELD(snap_shot_request, device_name, 20, 256);
TAV_ABI_FIELD(snap_shot_request, device_path, 276, 4096);
TAV_ABI_FIELD(snap_shot_request, backing_file, 4372, 4096);
TAV_ABI_FIELD(snap_shot_request, backing_dev, 8468, 4096);
TAV_ABI_FIELD(snap_shot_request, __pad0, 12564, 4);
TAV_ABI_FIELD(snap_shot_request, time, 12568, 8);
TAV_ABI_FIELD(snap_shot_request, bfree, 12576, 8);
TAV_ABI_FIELD(snap_shot_request, sec_get_freez, 12584, 8);
TAV_ABI_FIELD(snap_shot_request, nsec_get_freez, 12592, 8);
TAV_ABI_FIELD(snap_shot_request, sec_froze, 12600, 8);
TAV_ABI_FIELD(snap_shot_request, nsec_froze, 12608, 8);

TAV_ABI_SIZE(session_list, 72);
TAV_ABI_FIELD(session_list, id, 0, 4);
TAV_ABI_FIELD(session_list, __pad0, 4, 4);
TAV_ABI_FIELD(session_list, time, 8, 8);
TAV_ABI_FIELD(session_list, changed_blocks, 16, 8);
TAV_ABI_FIELD(session_list, block_size, 24, 8);
TAV_ABI_FIELD(session_list, sec_get_freez, 32, 8);
TAV_ABI_FIELD(session_list, nsec_get_freez, 40, 8);
TAV_ABI_FIELD(session_list, sec_froze, 48, 8);
TAV_ABI_FIELD(session_list, nsec_froze, 56, 8);
TAV_ABI_FIELD(session_list, mode, 64, 4);
TAV_ABI_FIELD(session_list, error, 68, 4);

TAV_ABI_SIZE(session_list_request, 16);
TAV_ABI_FIELD(session_list_request, size, 0, 4);
TAV_ABI_FIELD(session_list_request, __pad0, 4, 4);
TAV_ABI_FIELD(session_list_request, sl, 8, 8);

TAV_ABI_SIZE(get_string, 4100);
TAV_ABI_FIELD(get_string, id, 0, 4);
TAV_ABI_FIELD(get_string, string, 4, 4096);

TAV_ABI_SIZE(change_recrod_request, 24);
TAV_ABI_FIELD(change_recrod_request, size, 0, 4);
TAV_ABI_FIELD(change_recrod_request, tracking, 4, 4);
TAV_ABI_FIELD(change_recrod_request, inqueue, 8, 4);
TAV_ABI_FIELD(change_recrod_request, __pad0, 12, 4);
TAV_ABI_FIELD(change_recrod_request, cru, 16, 8);

TAV_ABI_SIZE(change_recrod_request_v2, 24);
TAV_ABI_FIELD(change_recrod_request_v2, size, 0, 4);
TAV_ABI_FIELD(change_recrod_request_v2, tracking, 4, 4);
TAV_ABI_FIELD(change_recrod_request_v2, inqueue, 8, 4);
TAV_ABI_FIELD(change_recrod_request_v2, __pad0, 12, 4);
TAV_ABI_FIELD(change_recrod_request_v2, cru, 16, 8);

TAV_ABI_SIZE(change_record_usr, 24);
TAV_ABI_FIELD(change_record_usr, major, 0, 2);
TAV_ABI_FIELD(change_record_usr, minor, 2, 2);
TAV_ABI_FIELD(change_record_usr, __pad0, 4, 4);
TAV_ABI_FIELD(change_record_usr, start_sector, 8, 8);
TAV_ABI_FIELD(change_record_usr, num_sectors, 16, 8);

TAV_ABI_SIZE(change_record_usr_v2, 32);
TAV_ABI_FIELD(change_record_usr_v2, major, 0, 8);
TAV_ABI_FIELD(change_record_usr_v2, minor, 8, 8);
TAV_ABI_FIELD(change_record_usr_v2, start_sector, 16, 8);
TAV_ABI_FIELD(change_record_usr_v2, num_sectors, 24, 8);

TAV_ABI_SIZE(version_info, 32);
TAV_ABI_FIELD(version_info, major, 0, 8);
TAV_ABI_FIELD(version_info, minor, 8, 8);
TAV_ABI_FIELD(version_info, maint, 16, 8);
TAV_ABI_FIELD(version_info, build, 24, 8);

TAV_ABI_SIZE(set_cow_file, 4104);
TAV_ABI_FIELD(set_cow_file, id, 0, 4);
TAV_ABI_FIELD(set_cow_file, fd, 4, 4);
TAV_ABI_FIELD(set_cow_file, backing_file, 8, 4096);

TAV_ABI_SIZE(zu_thread_info, 24);
TAV_ABI_FIELD(zu_thread_info, id, 0, 4);
TAV_ABI_FIELD(zu_thread_info, session_id, 4, 4);
TAV_ABI_FIELD(zu_thread_info, file_fd, 8, 4);
TAV_ABI_FIELD(zu_thread_info, buffer_size, 12, 4);
TAV_ABI_FIELD(zu_thread_info, user_addr, 16, 8);

TAV_ABI_CODE(IOCTL_START_TAV, 0x71482A15u);
TAV_ABI_CODE(IOCTL_STOP_TAV, 0x71482A16u);
TAV_ABI_CODE(IOCTL_GET_TAV_LIST, 0x40482A17u);
TAV_ABI_CODE(IOCTL_GET_TAV_DEV, 0x71482A19u);
TAV_ABI_CODE(IOCTL_GET_DEV_PATH, 0x50042A1Au);
TAV_ABI_CODE(IOCTL_GET_BACKING_FILE, 0x50042A1Bu);
TAV_ABI_CODE(IOCTL_GET_SESSION_ERROR, 0x50042A1Cu);
TAV_ABI_CODE(IOCTL_GET_CHANGED_RECORDS, 0x40182A1Du);
TAV_ABI_CODE(IOCTL_UNBLOCK_CHANGE_RECORDS, 0x40042A1Eu);
TAV_ABI_CODE(IOCTL_LIST_LOCKS, 0x40042A1Fu);
TAV_ABI_CODE(IOCTL_GET_VERSION, 0x40082A20u);
TAV_ABI_CODE(IOCTL_GET_TAV_LIST2, 0x40102A21u);
TAV_ABI_CODE(IOCTL_GET_TAV_LIST_COUNT, 0x40042A22u);
TAV_ABI_CODE(IOCTL_UNLOAD, 0x40042A23u);
TAV_ABI_CODE(IOCTL_ERROR_CTS, 0x40042A24u);
TAV_ABI_CODE(IOCTL_SET_COW_FILE, 0x50082A25u);
TAV_ABI_CODE(IOCTL_START_TAV2, 0x71482A26u);
TAV_ABI_CODE(IOCTL_RUN_IO_THREAD, 0x40182A27u);
TAV_ABI_CODE(IOCTL_THREAD_WAIT_TIMEOUT, 0x71482A28u);
TAV_ABI_CODE(IOCTL_NO_THREAD_SHUTDOWN, 0x71482A29u);
TAV_ABI_CODE(IOCTL_GET_CHANGED_RECORDS_V2, 0x40182A2Au);
TAV_ABI_CODE(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, 0x40082A2Cu);

#endif /* TAVDRIVER_H */
