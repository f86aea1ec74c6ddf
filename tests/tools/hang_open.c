/* Preloaded by the reader tests: a reader blocks for good on a file that ends in the
 * bytes of ZUB_HANG_MARK (or, opened by name, the one file named by ZUB_HANG_OPEN), which
 * gives a file that really hangs the reader reading it, and aborts on any file that ends
 * in the bytes of ZUB_ABORT_MARK, which gives a file that kills its reader whatever the
 * LibRaw release reading it (copies and other names of the file too). The reader program
 * looks at each descriptor it is handed with fstat before LibRaw reads it (the shim acts
 * on that only in a reader); LibRaw's own
 * file stream opens a name through fopen (which glibc does not route through open), the
 * handed descriptor's /proc/self/fd/N, whose link names the file. Every other call goes
 * to the next in line (the sanitizer's, then glibc's). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef FILE *(*fopen_function)(const char *, const char *);

static int descriptor_ends_in(int fd, off_t end, const char *variable) {
    const char *mark = getenv(variable);
    if (mark == NULL) return 0;
    const size_t length = strlen(mark);
    char tail[64];
    if (length == 0 || length > sizeof tail) return 0;
    return end >= (off_t)length &&
           pread(fd, tail, length, end - (off_t)length) == (ssize_t)length &&
           memcmp(tail, mark, length) == 0;
}

static int ends_in_mark(const char *path) {
    if (path == NULL) return 0;
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    const int found = descriptor_ends_in(fd, lseek(fd, 0, SEEK_END), "ZUB_ABORT_MARK");
    close(fd);
    return found;
}

static void fault_on_descriptor(int fd, const struct stat *status) {
    /* Only in a reader (its caller plans its confinement in its environment): the caller
     * looks at the descriptors it opens for its readers too. */
    if (getenv("ZUB_READER_CONFINE") == NULL || !S_ISREG(status->st_mode)) return;
    if (descriptor_ends_in(fd, status->st_size, "ZUB_HANG_MARK"))
        for (;;)
            pause();
    if (descriptor_ends_in(fd, status->st_size, "ZUB_ABORT_MARK")) abort();
}

typedef int (*fstat_function)(int, struct stat *);

int fstat(int fd, struct stat *status) {
    static fstat_function next;
    if (next == NULL) next = (fstat_function)dlsym(RTLD_NEXT, "fstat");
    const int result = next(fd, status);
    if (result == 0) fault_on_descriptor(fd, status);
    return result;
}

int fstat64(int fd, struct stat64 *status) {
    static fstat_function next;
    if (next == NULL) next = (fstat_function)dlsym(RTLD_NEXT, "fstat64");
    const int result = next(fd, (struct stat *)status);
    if (result == 0) fault_on_descriptor(fd, (struct stat *)status);
    return result;
}

static void fault_on_named_file(const char *path) {
    const char *name = getenv("ZUB_HANG_OPEN");
    const char *opened = path; /* the name this process can open, inside a sandbox too */
    char target[4096];
    if (path == NULL) return;
    if (strncmp(path, "/proc/self/fd/", 14) == 0) {
        ssize_t length = readlink(path, target, sizeof target - 1);
        if (length < 0) return;
        target[length] = '\0';
        path = target;
    }
    if (name != NULL && strcmp(path, name) == 0)
        for (;;)
            pause();
    if (ends_in_mark(opened)) abort();
}

FILE *fopen(const char *path, const char *mode) {
    static fopen_function next;
    fault_on_named_file(path);
    if (next == NULL) next = (fopen_function)dlsym(RTLD_NEXT, "fopen");
    return next(path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
    static fopen_function next;
    fault_on_named_file(path);
    if (next == NULL) next = (fopen_function)dlsym(RTLD_NEXT, "fopen64");
    return next(path, mode);
}
