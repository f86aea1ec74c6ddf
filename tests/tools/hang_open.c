/* Preloaded by the reader tests: fopen and fopen64 block for good on the one file named
 * by ZUB_HANG_OPEN, which gives a file that really hangs the LibRaw reading it (LibRaw's
 * file stream opens through fopen, which glibc does not route through open), and abort
 * on any file that ends in the bytes of ZUB_ABORT_MARK, which gives a file that kills
 * its reader whatever the LibRaw release reading it (copies and other names of the file
 * too). A reader opens the descriptor it was handed, /proc/self/fd/N, whose link names
 * the file. Every other name goes to the next fopen in line (the sanitizer's, then glibc's). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef FILE *(*fopen_function)(const char *, const char *);

static int ends_in_mark(const char *path) {
    const char *mark = getenv("ZUB_ABORT_MARK");
    if (mark == NULL || path == NULL) return 0;
    const size_t length = strlen(mark);
    char tail[64];
    if (length == 0 || length > sizeof tail) return 0;
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    const off_t end = lseek(fd, 0, SEEK_END);
    const int found = end >= (off_t)length &&
                      pread(fd, tail, length, end - (off_t)length) == (ssize_t)length &&
                      memcmp(tail, mark, length) == 0;
    close(fd);
    return found;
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
