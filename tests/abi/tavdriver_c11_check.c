/*
 * Built as strict C11 (no extensions, pedantic diagnostics are errors): proves that the
 * shared header is usable from a C program, its assertions included. The switch also
 * proves that every command code is an integer constant expression and that no two
 * codes are equal (a duplicate case label does not compile).
 */
#include "driver/tavdriver.h"

int tav_abi_c11_command_nr(unsigned int cmd);

int tav_abi_c11_command_nr(unsigned int cmd)
{
	switch (cmd) {
	case IOCTL_START_TAV:
	case IOCTL_STOP_TAV:
	case IOCTL_GET_TAV_LIST:
	case IOCTL_GET_TAV_DEV:
	case IOCTL_GET_DEV_PATH:
	case IOCTL_GET_BACKING_FILE:
	case IOCTL_GET_SESSION_ERROR:
	case IOCTL_GET_CHANGED_RECORDS:
	case IOCTL_UNBLOCK_CHANGE_RECORDS:
	case IOCTL_LIST_LOCKS:
	case IOCTL_GET_VERSION:
	case IOCTL_GET_TAV_LIST2:
	case IOCTL_GET_TAV_LIST_COUNT:
	case IOCTL_UNLOAD:
	case IOCTL_ERROR_CTS:
	case IOCTL_SET_COW_FILE:
	case IOCTL_START_TAV2:
	case IOCTL_RUN_IO_THREAD:
	case IOCTL_THREAD_WAIT_TIMEOUT:
	case IOCTL_NO_THREAD_SHUTDOWN:
	case IOCTL_GET_CHANGED_RECORDS_V2:
	case IOCTL_SET_DEFAULT_REQUEST_FN_ABS:
		return (int)TAV_IOC_NR(cmd);
	default:
		return -1;
	}
}
