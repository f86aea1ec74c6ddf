/* What a payload (a library the probe runs in place of the reader's serve loop) and the
 * probe share: the wire's framing (a 4-byte little-endian length, then MessagePack),
 * descriptors in SCM_RIGHTS, a small MessagePack writer and the few reads a payload
 * needs of a CHUNK. Static functions: each payload compiles its own copy. */
#ifndef ZUB_PROBE_PAYLOAD_H
#define ZUB_PROBE_PAYLOAD_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The payload's entry: `channel` is the reader's end, `handed` the descriptors of the
 * first message the caller sent (a CHUNK: the files to read, in order). Its return value
 * is the probe's exit status. */
int zub_payload(int channel, const int *handed, int count);

/* The first message's MessagePack body, as the probe received it (the probe exports it). */
extern const unsigned char *zub_probe_message;
extern size_t zub_probe_message_length;

enum { ZUB_MAX_FDS = 253, ZUB_READY = 0, ZUB_MEMORY = 1, ZUB_REPLIES = 2, ZUB_CHUNK = 10 };
enum { ZUB_VALUE = 0, ZUB_REFUSED = 1, ZUB_NO_MEMORY = 2, ZUB_FAULT = 3 };

/* A growing MessagePack body in a fixed buffer. */
struct zub_pack {
    unsigned char data[1 << 16];
    size_t length;
};

static inline void zub_byte(struct zub_pack *pack, unsigned value) {
    if (pack->length < sizeof pack->data) pack->data[pack->length++] = (unsigned char)value;
}

static inline void zub_big_endian(struct zub_pack *pack, uint64_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        zub_byte(pack, (unsigned)(value >> shift) & 0xff);
}

static inline void zub_array(struct zub_pack *pack, uint32_t count) {
    if (count < 16)
        zub_byte(pack, 0x90 | count);
    else
        zub_byte(pack, 0xdd), zub_big_endian(pack, count, 4);
}

static inline void zub_map(struct zub_pack *pack, uint32_t count) {
    if (count < 16)
        zub_byte(pack, 0x80 | count);
    else
        zub_byte(pack, 0xdf), zub_big_endian(pack, count, 4);
}

static inline void zub_int(struct zub_pack *pack, int64_t value) {
    if (value >= 0 && value < 128)
        zub_byte(pack, (unsigned)value);
    else if (value < 0 && value >= -32)
        zub_byte(pack, 0xe0 | (unsigned)(value + 32));
    else if (value >= 0)
        zub_byte(pack, 0xcf), zub_big_endian(pack, (uint64_t)value, 8);
    else
        zub_byte(pack, 0xd3), zub_big_endian(pack, (uint64_t)value, 8);
}

static inline void zub_uint(struct zub_pack *pack, uint64_t value) {
    zub_byte(pack, 0xcf), zub_big_endian(pack, value, 8);
}

static inline void zub_nil(struct zub_pack *pack) { zub_byte(pack, 0xc0); }

static inline void zub_bool(struct zub_pack *pack, int value) {
    zub_byte(pack, value ? 0xc3 : 0xc2);
}

static inline void zub_raw(struct zub_pack *pack, const void *data, size_t length) {
    for (size_t at = 0; at < length; ++at)
        zub_byte(pack, ((const unsigned char *)data)[at]);
}

static inline void zub_str(struct zub_pack *pack, const char *text) {
    size_t length = strlen(text);
    zub_byte(pack, 0xdb), zub_big_endian(pack, length, 4), zub_raw(pack, text, length);
}

static inline int zub_send_all(int channel, const void *data, size_t length) {
    const unsigned char *at = (const unsigned char *)data;
    while (length > 0) {
        ssize_t sent = send(channel, at, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return -1;
        at += sent, length -= (size_t)sent;
    }
    return 0;
}

/* Sends `pack` as one framed message. */
static inline int zub_send(int channel, const struct zub_pack *pack) {
    unsigned char header[4];
    for (int at = 0; at < 4; ++at)
        header[at] = (unsigned char)(pack->length >> (8 * at));
    if (zub_send_all(channel, header, 4) != 0) return -1;
    return zub_send_all(channel, pack->data, pack->length);
}

/* Receives exactly `length` bytes, and the descriptors riding on them (up to *count, which
 * becomes how many came). 0, or -1 when the channel ended or failed. */
static inline int zub_receive_exactly(int channel, unsigned char *data, size_t length, int *fds,
                                      int *count) {
    int wanted = count ? *count : 0, got = 0;
    while (length > 0) {
        union {
            char buffer[CMSG_SPACE(ZUB_MAX_FDS * sizeof(int))];
            struct cmsghdr align;
        } control;
        struct iovec part = {data, length};
        struct msghdr message;
        memset(&message, 0, sizeof message);
        message.msg_iov = &part, message.msg_iovlen = 1;
        message.msg_control = control.buffer, message.msg_controllen = sizeof control.buffer;
        ssize_t received = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) return -1;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            int n = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
            for (int at = 0; at < n; ++at) {
                int fd;
                memcpy(&fd, CMSG_DATA(c) + at * sizeof(int), sizeof fd);
                if (got < wanted)
                    fds[got++] = fd;
                else
                    close(fd);
            }
        }
        data += received, length -= (size_t)received;
    }
    if (count) *count = got;
    return 0;
}

/* One framed message into `body` (at most `capacity` bytes) with its descriptors: its
 * length, or -1. */
static inline long zub_receive(int channel, unsigned char *body, size_t capacity, int *fds,
                               int *count) {
    unsigned char header[4];
    if (zub_receive_exactly(channel, header, 4, fds, count) != 0) return -1;
    uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | (uint32_t)header[3] << 24;
    if (length > capacity) return -1;
    if (zub_receive_exactly(channel, body, length, NULL, NULL) != 0) return -1;
    return (long)length;
}

/* Reads a MessagePack unsigned int or array header at *at; -1 when it is neither. */
static inline int64_t zub_read_uint(const unsigned char *body, size_t length, size_t *at) {
    if (*at >= length) return -1;
    unsigned first = body[(*at)++];
    int bytes = first == 0xcc ? 1 : first == 0xcd ? 2 : first == 0xce ? 4 : first == 0xcf ? 8 : 0;
    if (first < 0x80) return first;
    if (bytes == 0 || *at + (size_t)bytes > length) return -1;
    uint64_t value = 0;
    for (int b = 0; b < bytes; ++b)
        value = value << 8 | body[(*at)++];
    return (int64_t)value;
}

static inline int64_t zub_read_array(const unsigned char *body, size_t length, size_t *at) {
    if (*at >= length) return -1;
    unsigned first = body[(*at)++];
    if ((first & 0xf0) == 0x90) return first & 0x0f;
    int bytes = first == 0xdc ? 2 : first == 0xdd ? 4 : 0;
    if (bytes == 0 || *at + (size_t)bytes > length) return -1;
    uint64_t value = 0;
    for (int b = 0; b < bytes; ++b)
        value = value << 8 | body[(*at)++];
    return (int64_t)value;
}

/* A CHUNK's number and how many requests it holds ([10, chunk, requests]): 0, or -1 when
 * `body` is no CHUNK. */
static inline int zub_chunk(const unsigned char *body, size_t length, int64_t *chunk,
                            int64_t *requests) {
    size_t at = 0;
    if (zub_read_array(body, length, &at) != 3 || zub_read_uint(body, length, &at) != ZUB_CHUNK)
        return -1;
    *chunk = zub_read_uint(body, length, &at);
    *requests = zub_read_array(body, length, &at);
    return *chunk < 0 || *requests < 0 ? -1 : 0;
}

/* The first message's chunk number and request count (the one the probe received). */
static inline int zub_first_chunk(int64_t *chunk, int64_t *requests) {
    return zub_chunk(zub_probe_message, zub_probe_message_length, chunk, requests);
}

/* The progress page (fd 3): {u64 chunk, u64 index, u64 started_ns}; index 2**64-1 is idle. */
static inline void zub_progress(uint64_t chunk, uint64_t index) {
    static volatile uint64_t *page;
    if (page == NULL) {
        void *mapped = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, 3, 0);
        if (mapped == MAP_FAILED) return;
        page = (volatile uint64_t *)mapped;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    page[0] = chunk;
    page[2] = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
    page[1] = index;
}

/* Starts a REPLIES message for `chunk` with `count` replies; the payload packs each reply
 * ([status, value, warnings]) after it. */
static inline void zub_replies(struct zub_pack *pack, int64_t chunk, uint32_t count) {
    pack->length = 0;
    zub_array(pack, 3), zub_int(pack, ZUB_REPLIES), zub_int(pack, chunk), zub_array(pack, count);
}

#ifdef __cplusplus
}
#endif

#endif
