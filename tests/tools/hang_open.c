/* Preloaded by the reader tests: fopen and fopen64 block for good on the one file named
 * by ZUB_HANG_OPEN, which gives a file that really hangs the LibRaw reading it (LibRaw's
 * file stream opens through fopen, which glibc does not route through open). A reader
 * opens the descriptor it was handed, /proc/self/fd/N, whose link names the file. Every
 * other name goes to the next fopen in line (the sanitizer's, then glibc's). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef FILE *(*fopen_function)(const char *, const char *);

static void hang_on_named_file(const char *path) {
    const char *name = getenv("ZUB_HANG_OPEN");
    char target[4096];
    if (name == NULL || path == NULL) return;
    if (strncmp(path, "/proc/self/fd/", 14) == 0) {
        ssize_t length = readlink(path, target, sizeof target - 1);
        if (length < 0) return;
        target[length] = '\0';
        path = target;
    }
    if (strcmp(path, name) == 0)
        for (;;)
            pause();
}

FILE *fopen(const char *path, const char *mode) {
    static fopen_function next;
    hang_on_named_file(path);
    if (next == NULL) next = (fopen_function)dlsym(RTLD_NEXT, "fopen");
    return next(path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
    static fopen_function next;
    hang_on_named_file(path);
    if (next == NULL) next = (fopen_function)dlsym(RTLD_NEXT, "fopen64");
    return next(path, mode);
}
