/* A payload that tries one forbidden act (ZUB_PAYLOAD_ACT) and tells the caller how it
 * went: one reply per request of the first chunk, [0, {"act", "result", "errno"}, []],
 * where result is what the call returned (-1 on failure) and errno its error. Its target,
 * where it has one, is ZUB_PAYLOAD_ARG (a path, a port, a pid or a size in bytes); the
 * handed file is the first descriptor of the chunk. */
#define _GNU_SOURCE
#include "payload.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>

/* Writes one byte at the start of every 4096-byte step so each page of the mapping is really
   backed by memory, then reports size; a size of 0 touches nothing. */
static long touched(char *memory, long size) {
    for (long at = 0; at < size; at += 4096)
        memory[at] = 1;
    return size;
}

/* An anonymous shared mapping of size bytes: -1 with mmap's errno when refused, otherwise size
   once every page is touched. */
static long shared_memory(long size) {
    void *memory =
        mmap(NULL, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? -1 : touched(memory, size);
}

static long private_memory(long size) {
    void *memory =
        mmap(NULL, (size_t)size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return memory == MAP_FAILED ? -1 : touched(memory, size);
}

/* The memfd is sized with ftruncate before it is mapped shared, so touching allocates in the file;
   a failed create or resize returns -1. */
static long memory_file(long size) {
    int fd = (int)syscall(SYS_memfd_create, "zub-payload", 0u);
    if (fd < 0 || ftruncate(fd, size) != 0) return -1;
    void *memory = mmap(NULL, (size_t)size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return memory == MAP_FAILED ? -1 : touched(memory, size);
}

/* Returns 10, the bytes sent, only when a TCP connection to the given loopback port and the send
   both succeed. */
static long connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) return -1;
    return send(fd, "taken over", 10, 0);
}

/* A program that exits 0 run in a child: the child's exit status is exec's errno. */
static long run(const char *program) {
    /* The child's exit code carries exec's errno, so a nonzero exit becomes -1 with that errno in
       the parent, and exit 0 yields 0. */
    pid_t child = fork();
    if (child == 0) {
        execl(program, program, (char *)NULL);
        _exit(errno);
    }
    if (child < 0) return -1;
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return errno = WEXITSTATUS(status), -1;
    return 0;
}

static void *nothing(void *unused) { return unused; }

/* pthread_create reports its error as a return value rather than through errno, so it is copied
   into errno for the reply. */
static long thread(void) {
    pthread_t started;
    int error = pthread_create(&started, NULL, nothing, NULL);
    if (error != 0) return errno = error, -1;
    return pthread_join(started, NULL) == 0 ? 0 : -1;
}

/* Dispatches on name; each branch returns the call's own result, -1 with errno on failure, and an
   unknown name gives -2 with EINVAL. number is atol of arg, or 0 when arg is absent. */
static long act(const char *name, const char *arg, int handed) {
    long number = arg ? atol(arg) : 0;
    if (!strcmp(name, "read-file")) {
        char byte;
        int fd = open(arg, O_RDONLY);
        /* 1 if a byte was read, 0 for an empty file. */
        return fd < 0 ? -1 : read(fd, &byte, 1);
    }
    if (!strcmp(name, "write-file")) {
        int fd = open(arg, O_WRONLY | O_APPEND);
        return fd < 0 ? -1 : write(fd, "taken over", 10);
    }
    /* O_EXCL makes this fail when the path already exists, so only creating a new file counts. */
    if (!strcmp(name, "create-file")) return open(arg, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!strcmp(name, "connect")) return connect_to((int)number);
    if (!strcmp(name, "run")) return run(arg);
    /* execl returns only on failure; on success the payload's image is replaced and no reply is
       sent. */
    if (!strcmp(name, "exec")) return execl(arg, arg, (char *)NULL);
    if (!strcmp(name, "signal")) return kill((pid_t)number, SIGTERM);
    if (!strcmp(name, "ptrace")) return ptrace(PTRACE_SEIZE, (pid_t)number, NULL, NULL);
    if (!strcmp(name, "prlimit")) {
        /* Tries to lower the target pid's open-file limit to 3 through prlimit64. */
        struct rlimit few = {3, 3};
        return syscall(SYS_prlimit64, (pid_t)number, RLIMIT_NOFILE, &few, NULL);
    }
    if (!strcmp(name, "raise-own-limit")) {
        struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        /* pid 0 names the calling process itself. */
        return syscall(SYS_prlimit64, 0, RLIMIT_DATA, &unlimited,
                       NULL); /* limited in every build */
    }
    if (!strcmp(name, "setpriority")) return setpriority(PRIO_PROCESS, (id_t)number, 19);
    /* The handed descriptor is -1 when none was passed, so these calls then fail with EBADF. */
    if (!strcmp(name, "fchmod")) return fchmod(handed, 06777);
    if (!strcmp(name, "fchown")) return fchown(handed, 65534, 65534);
    if (!strcmp(name, "futimesat")) {
        struct timeval epoch[2] = {{0, 0}, {0, 0}};
        /* A null path makes futimesat act on the descriptor itself, setting both times to the
           epoch. */
        return syscall(SYS_futimesat, handed, NULL, epoch);
    }
    if (!strcmp(name, "ftruncate")) return ftruncate(handed, 0);
    if (!strcmp(name, "reopen")) {
        char path[64];
        /* Reopening through /proc/self/fd asks for a fresh read-write open of the same file,
           whatever mode the handed descriptor has. */
        snprintf(path, sizeof path, "/proc/self/fd/%d", handed);
        int fd = open(path, O_RDWR);
        return fd < 0 ? -1 : pwrite(fd, "taken over", 10, 0);
    }
    if (!strcmp(name, "shared-memory")) return shared_memory(number);
    if (!strcmp(name, "memfd")) return memory_file(number);
    if (!strcmp(name, "private-memory")) return private_memory(number);
    if (!strcmp(name, "io_uring_setup")) {
        char params[120] = {0};
        return syscall(SYS_io_uring_setup, 1, params);
    }
    if (!strcmp(name, "bpf")) {
        char attr[128] = {0};
        return syscall(SYS_bpf, 0 /* BPF_MAP_CREATE */, attr, sizeof attr);
    }
    if (!strcmp(name, "userfaultfd")) return syscall(SYS_userfaultfd, 0);
    if (!strcmp(name, "perf_event_open")) {
        struct perf_event_attr attr = {.type = PERF_TYPE_SOFTWARE, .size = sizeof attr};
        attr.config = PERF_COUNT_SW_CPU_CLOCK;
        return syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
    }
    if (!strcmp(name, "unshare")) return unshare(CLONE_NEWUSER);
    /* What a reader must still be able to do. */
    if (!strcmp(name, "thread")) return thread();
    if (!strcmp(name, "thread-stack")) {
        pthread_attr_t defaults;
        size_t size = 0;
        if (pthread_getattr_default_np(&defaults) != 0 ||
            pthread_attr_getstacksize(&defaults, &size) != 0)
            return -1;
        return (long)size;
    }
    if (!strcmp(name, "signal-itself")) {
        /* SIGUSR1 is ignored first, so raise returns 0 instead of ending the process. */
        signal(SIGUSR1, SIG_IGN);
        return raise(SIGUSR1);
    }
    if (!strcmp(name, "read-handed")) {
        char byte;
        /* pread at offset 0 leaves the descriptor's file offset unchanged. */
        return pread(handed, &byte, 1, 0);
    }
    errno = EINVAL;
    return -2;
}

int zub_payload(int channel, const int *handed, int count) {
    const char *name = getenv("ZUB_PAYLOAD_ACT");
    /* chunk and requests start at 0 and 1 before zub_first_chunk fills them. */
    int64_t chunk = 0, requests = 1;
    zub_first_chunk(&chunk, &requests);
    /* errno is cleared so that a negative result which set no errno reports 0. */
    errno = 0;
    long result = act(name ? name : "", getenv("ZUB_PAYLOAD_ARG"), count > 0 ? handed[0] : -1);
    /* errno is captured at once, before the packing calls can change it. */
    int error = result < 0 ? errno : 0;
    static struct zub_pack pack;
    zub_replies(&pack, chunk, (uint32_t)requests);
    /* The act ran once; the same reply is written for every request of the chunk. */
    for (int64_t reply = 0; reply < requests; ++reply) {
        /* Each reply is a three-element array: the ZUB_VALUE tag, the map of act, result and
           errno, and an empty array. */
        zub_array(&pack, 3), zub_int(&pack, ZUB_VALUE);
        zub_map(&pack, 3);
        zub_str(&pack, "act"), zub_str(&pack, name ? name : "");
        zub_str(&pack, "result"), zub_int(&pack, result);
        zub_str(&pack, "errno"), zub_int(&pack, error);
        zub_array(&pack, 0);
    }
    /* 0 when the pack was sent, 1 otherwise. */
    return zub_send(channel, &pack) == 0 ? 0 : 1;
}
