/* A payload that fails its first request the way ZUB_PAYLOAD_FAULT says: a file that
 * hangs, crashes, aborts or spins its reader, floods its stderr, ends it without a word,
 * or runs it out of threads as libgomp does under RLIMIT_AS. The progress page says the
 * first request of the first chunk is running, as the reader's would. */
#define _GNU_SOURCE
#include "payload.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>

/* ASan's to see: UBSan's runtime would start up at its first report, which resets the
 * report descriptor. */
__attribute__((no_sanitize("undefined"))) static void overflow(void) {
    volatile char *buffer = malloc(8);
    volatile size_t past = 64;
    buffer[past] = 'x';
    free((char *)buffer);
}

/* Waits for good, with only what the allow-list lets a reader call. */
static void park(void) {
    static int never;
    for (;;)
        syscall(SYS_futex, &never, FUTEX_WAIT_PRIVATE, 0, NULL, NULL, 0);
}

static void *parked(void *unused) {
    park();
    return unused;
}

int zub_payload(int channel, const int *handed, int count) {
    (void)handed, (void)count;
    const char *fault = getenv("ZUB_PAYLOAD_FAULT");
    fault = fault ? fault : "";
    int64_t chunk = 0, requests = 1;
    zub_first_chunk(&chunk, &requests);
    zub_progress((uint64_t)chunk, 0);
    if (!strcmp(fault, "hang")) park();
    if (!strcmp(fault, "crash")) *(volatile int *)NULL = 1;
    if (!strcmp(fault, "abort")) abort();
    if (!strcmp(fault, "spin")) {
        for (volatile unsigned long turn = 0;; ++turn) {
        }
    }
    if (!strcmp(fault, "spin-for")) { /* CPU for ZUB_PAYLOAD_ARG seconds, then the reply */
        const char *arg = getenv("ZUB_PAYLOAD_ARG");
        double seconds = arg ? atof(arg) : 1.0;
        struct timespec now;
        do
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        while (now.tv_sec + now.tv_nsec / 1e9 < seconds);
    }
    if (!strcmp(fault, "overflow")) overflow();
    if (!strcmp(fault, "exit")) return 3;
    if (!strcmp(fault, "oom-threads")) {
        /* Each thread keeps its stack: one fails once RLIMIT_AS is reached. */
        for (;;) {
            pthread_t thread;
            int error = pthread_create(&thread, NULL, parked, NULL);
            if (error != 0) {
                fprintf(stderr, "\nlibgomp: Thread creation failed: %s\n", strerror(error));
                exit(EXIT_FAILURE);
            }
        }
    }
    if (!strcmp(fault, "stderr-flood")) {
        static char block[1 << 16];
        memset(block, 'x', sizeof block);
        for (int part = 0; part < 1024; ++part)
            if (write(2, block, sizeof block) < 0) break;
    }
    static struct zub_pack pack;
    zub_progress((uint64_t)chunk, UINT64_MAX);
    zub_replies(&pack, chunk, (uint32_t)requests);
    for (int64_t reply = 0; reply < requests; ++reply)
        zub_array(&pack, 3), zub_int(&pack, ZUB_VALUE), zub_map(&pack, 0), zub_array(&pack, 0);
    return zub_send(channel, &pack) == 0 ? 0 : 1;
}
