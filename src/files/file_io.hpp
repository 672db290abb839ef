// Every open, write, flush, sync, rename, remove and close of korvix's own
// files goes through these calls, so that a failure is reported the same way
// everywhere and a test can make any one of them fail.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// IO_READ only names a failure in a report; reads are not counted.
enum io_op : int { IO_OPEN, IO_WRITE, IO_FLUSH, IO_SYNC, IO_RENAME, IO_REMOVE, IO_CLOSE, IO_LOCK, IO_READ };

FILE* io_fopen(const char* path, const char* mode);
int io_open(const char* path, int flags, mode_t mode);
// False on a short write; errno says why.
bool io_write(FILE* f, const void* data, size_t len);
bool io_fd_write(int fd, const void* data, size_t len);
int io_flush(FILE* f);
// fsync of the stream's descriptor; a file that cannot be synced (a pipe, a
// read-only file system) is no error.
int io_sync(FILE* f);
int io_fclose(FILE* f);
int io_fd_close(int fd);
int io_rename(const char* from, const char* to);
int io_remove(const char* path);

// One line on standard error: "ERROR: cannot <op> <file>: <reason of errno>".
void io_report(io_op op, const char* file);
// As io_report, but a missing file (ENOENT) is no failure and prints nothing.
void io_report_unless_missing(io_op op, const char* file);

// Test seam: the nth counted operation from now fails (ENOSPC, EIO for a
// sync); 0 disarms. The environment can arm it too: KORVIX_FAULT_AT=n, and
// KORVIX_FAULT_COUNT=1 prints the number of operations at exit.
void io_fault_arm(long n);
long io_operation_count();

// Test seam for a device that fails mid-run: KORVIX_TEST_DEVICE_FAULT=<-d
// number>[,<-d number>...] makes that device's launches fail once it has finished
// DEVICE_FAULT_AFTER classes. True when the launch of a class on device
// device_number, which has finished classes_done classes, is to fail.
constexpr uint32_t DEVICE_FAULT_AFTER = 3;
bool io_device_fault(int device_number, uint32_t classes_done);
