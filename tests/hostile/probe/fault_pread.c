/* Preloaded into the reader program by the tests: a file that really hangs or kills the
 * reader reading it. The reader reads its handed descriptors with pread, never by name,
 * so pread and pread64 fault on the descriptor's file: they block for good on the file
 * ZUB_HANG_FILE names as "device:inode" (os.stat's st_dev and st_ino), and abort on any
 * file that ends in the bytes of ZUB_ABORT_MARK (copies of it too). Only what the
 * reader's allow-list lets through is called: fstat, pread, a futex wait, abort. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <inttypes.h>
#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef ssize_t (*pread_function)(int, void *, size_t, off_t);

static pread_function next_pread, next_pread64;

/* Before the reader confines itself (dlsym may need to read). */
__attribute__((constructor)) static void find_next(void) {
    next_pread = (pread_function)dlsym(RTLD_NEXT, "pread");
    next_pread64 = (pread_function)dlsym(RTLD_NEXT, "pread64");
}

static int ends_in_mark(int fd, const struct stat *status) {
    const char *mark = getenv("ZUB_ABORT_MARK");
    if (mark == NULL) return 0;
    const size_t length = strlen(mark);
    char tail[64];
    if (length == 0 || length > sizeof tail || status->st_size < (off_t)length) return 0;
    return next_pread(fd, tail, length, status->st_size - (off_t)length) == (ssize_t)length &&
           memcmp(tail, mark, length) == 0;
}

static void fault_on_file(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
    const char *named = getenv("ZUB_HANG_FILE");
    uintmax_t device, inode;
    if (named != NULL && sscanf(named, "%ju:%ju", &device, &inode) == 2 &&
        device == (uintmax_t)status.st_dev && inode == (uintmax_t)status.st_ino) {
        static int never;
        for (;;)
            syscall(SYS_futex, &never, FUTEX_WAIT_PRIVATE, 0, NULL, NULL, 0);
    }
    if (ends_in_mark(fd, &status)) abort();
}

ssize_t pread(int fd, void *data, size_t size, off_t offset) {
    fault_on_file(fd);
    return next_pread(fd, data, size, offset);
}

ssize_t pread64(int fd, void *data, size_t size, off_t offset) {
    fault_on_file(fd);
    return next_pread64(fd, data, size, offset);
}
