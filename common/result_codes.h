// Result codes used inside the module besides the standard CKR_* values.
#pragma once

#include <cstdint>

// Private results of the object model and managers.
enum ObjResultCode : uint32_t {
    CKR_VENDOR_ALREADY_EXISTS = 0x10001,
    CKR_VENDOR_NO_CONTAINER = 0x10002,
    CKR_VENDOR_NOT_FOUND = 0x10003,
    CKR_VENDOR_BUFFER_TOO_SMALL = 0x10004,
    CKR_VENDOR_NOT_SUPPORTED = 0x10005,
};

// Results of the logical file system and the container layer.
enum FsResultCode : uint32_t {
    FS_ERR_NO_DIRECTORY = 0x80100023,
    FS_ERR_NO_FILE = 0x80100024,
    FS_ERR_DIRECTORY_EXISTS = 0x80100025,
    FS_ERR_FILE_EXISTS = 0x80100026,
    FS_ERR_NO_CONTAINER = 0x80100030,
    FS_ERR_DIRECTORY_NOT_EMPTY = 0x80800001,
};

// Results of the inter-process primitives (process mutex, shared segment,
// notification service).
enum IpcResultCode : int32_t {
    IPC_OK = 0,
    IPC_EXISTS = 1,
    IPC_NOT_FOUND = 2,
    IPC_BAD_NAME = 3,
    IPC_NOT_OPEN = 4,
    IPC_SYSCALL_FAILED = 5,
    IPC_LIST_FULL = 6,
};
