/* A payload that breaks the wire format the way ZUB_PAYLOAD_REPLY says (the kinds are
 * listed with the caller's tests that use them): a taken-over reader lying to its caller.
 * It answers the first chunk, then waits for the caller to close the channel. */
#define _GNU_SOURCE
#include "payload.h"

#include <linux/futex.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>

/* Every builder below writes into this one pack and the final zub_send sends whatever it holds;
   zub_byte drops bytes past its 64 KiB, so a large request count yields a truncated body rather
   than an error. */
static struct zub_pack pack;

/* Each reply is [ZUB_VALUE, {}, []], four bytes (0x93 0x00 0x80 0x90), so the pack holds about
   16,000 replies. */
static void empty_values(int64_t count) {
    for (int64_t reply = 0; reply < count; ++reply)
        zub_array(&pack, 3), zub_int(&pack, ZUB_VALUE), zub_map(&pack, 0), zub_array(&pack, 0);
}

/* zub_replies resets the pack's length to 0 first, so anything packed earlier is discarded; header
   count and reply count always match here, so "extra" and "fewer" differ from the chunk's request
   count only. */
static void good(int64_t chunk, int64_t count) {
    zub_replies(&pack, chunk, (uint32_t)count);
    empty_values(count);
}

/* Until the caller closes the channel: what arrives is read and dropped. */
static int drain(int channel) {
    /* Reading one byte at a time consumes any traffic, even a partial frame, and returns 0 as soon
       as the caller closes or the channel fails. */
    static unsigned char ignored[1 << 16];
    int fds[ZUB_MAX_FDS];
    for (;;) {
        /* Reset on each pass because zub_receive_exactly overwrites it with how many descriptors
           actually came. */
        int count = ZUB_MAX_FDS;
        if (zub_receive_exactly(channel, ignored, 1, fds, &count) != 0) return 0;
        for (int at = 0; at < count; ++at)
            close(fds[at]);
    }
}

/* Every chunk it is sent, each request answered [0, {}, []] after `seconds` a request. */
static int slow(int channel, int64_t chunk, int64_t requests, double seconds) {
    static unsigned char body[1 << 20];
    for (;;) {
        for (int64_t index = 0; index < requests; ++index) {
            zub_progress((uint64_t)chunk, (uint64_t)index);
            /* A wait the allow-list lets through: a futex nobody wakes, for `seconds`. */
            static int never;
            /* Splits seconds into whole and fractional parts, e.g. 0.05 gives {0, 50000000} and
               1.5 gives {1, 500000000}. */
            struct timespec wait = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
            /* `never` stays 0, so the wait only ends by its relative timeout (or a signal). */
            syscall(SYS_futex, &never, FUTEX_WAIT_PRIVATE, 0, &wait, NULL, 0);
        }
        /* Marks the chunk idle before replying, in the order a reader's progress page would show. */
        zub_progress((uint64_t)chunk, UINT64_MAX);
        good(chunk, requests);
        if (zub_send(channel, &pack) != 0) return 1;
        int fds[ZUB_MAX_FDS], count = ZUB_MAX_FDS;
        long length = zub_receive(channel, body, sizeof body, fds, &count);
        if (length < 0) return 0;
        for (int at = 0; at < count; ++at)
            close(fds[at]);
        /* The next CHUNK's number and request count replace the loop's; any other message ends the
           payload with status 1. */
        if (zub_chunk(body, (size_t)length, &chunk, &requests) != 0) return 1;
    }
}

/* The reply ZUB_PAYLOAD_ARG holds, MessagePack in hex, once for each request. */
static int given(int64_t chunk, int64_t count) {
    const char *hex = getenv("ZUB_PAYLOAD_ARG");
    zub_replies(&pack, chunk, (uint32_t)count);
    /* `start` is where the first copy begins; an odd trailing hex digit is ignored, e.g. "93000"
       packs two bytes. */
    size_t start = pack.length, length = hex ? strlen(hex) / 2 : 0;
    for (size_t at = 0; at < length; ++at) {
        unsigned byte;
        /* A pair that is not hex makes zub_payload return 1 without sending anything. */
        if (sscanf(hex + 2 * at, "%2x", &byte) != 1) return -1;
        zub_byte(&pack, byte);
    }
    /* Copies from the pack's own bytes: the first copy is already in place, so count minus one
       more follow. */
    for (int64_t reply = 1; reply < count; ++reply)
        zub_raw(&pack, pack.data + start, length);
    return 0;
}

int zub_payload(int channel, const int *handed, int count) {
    (void)handed, (void)count;
    const char *kind = getenv("ZUB_PAYLOAD_REPLY");
    kind = kind ? kind : "";
    /* These defaults stand when the first message fails zub_chunk's array or CHUNK-tag check. */
    int64_t chunk = 0, requests = 1;
    zub_first_chunk(&chunk, &requests);
    /* Kinds that never call zub_replies build their body from an empty pack. */
    pack.length = 0;
    if (!strcmp(kind, "twice")) {
        /* The same REPLIES goes out now and again at the common send below. */
        good(chunk, requests);
        if (zub_send(channel, &pack) != 0) return 1;
    } else if (!strcmp(kind, "extra")) {
        good(chunk, requests + 1);
    } else if (!strcmp(kind, "fewer")) {
        good(chunk, requests - 1);
    } else if (!strcmp(kind, "other-chunk")) {
        good(chunk + 1, requests);
    } else if (!strcmp(kind, "garbage")) {
        /* 0xc1 is the one byte MessagePack never assigns a type. */
        zub_raw(&pack, "\xc1\xc1\xc1\xc1\xc1\xc1\xc1\xc1", 8);
    } else if (!strcmp(kind, "not-a-list")) {
        zub_int(&pack, 7);
    } else if (!strcmp(kind, "wrong-types")) {
        zub_replies(&pack, chunk, (uint32_t)requests);
        for (int64_t reply = 0; reply < requests; ++reply)
            zub_array(&pack, 3), zub_str(&pack, "0"), zub_str(&pack, "value"), zub_int(&pack, 5);
    } else if (!strcmp(kind, "big-int")) {
        zub_replies(&pack, chunk, (uint32_t)requests);
        for (int64_t reply = 0; reply < requests; ++reply) {
            zub_array(&pack, 3), zub_int(&pack, ZUB_VALUE), zub_map(&pack, 2);
            zub_str(&pack, "width"), zub_uint(&pack, UINT64_MAX);
            zub_str(&pack, "height"), zub_int(&pack, INT64_MIN);
            zub_array(&pack, 0);
        }
    } else if (!strcmp(kind, "status-range")) {
        zub_replies(&pack, chunk, (uint32_t)requests);
        for (int64_t reply = 0; reply < requests; ++reply)
            zub_array(&pack, 3), zub_int(&pack, 99), zub_nil(&pack), zub_array(&pack, 0);
    } else if (!strcmp(kind, "long-frame")) {
        /* The little-endian length 0xffffffff announces a body of about 4 GiB, but only two bytes
           follow: 0x93 (array of three) and 0x02 (REPLIES). */
        static const unsigned char header[] = {0xff, 0xff, 0xff, 0xff, 0x93, 0x02};
        if (zub_send_all(channel, header, sizeof header) != 0) return 1;
        return drain(channel);
    } else if (!strcmp(kind, "bad-array")) {
        zub_replies(&pack, chunk, (uint32_t)requests);
        for (int64_t reply = 0; reply < requests; ++reply) {
            zub_array(&pack, 3), zub_int(&pack, ZUB_VALUE), zub_map(&pack, 3);
            zub_str(&pack, "image"), zub_map(&pack, 2);
            /* 2^62 each, so offset plus length is 2^63, one past INT64_MAX. */
            zub_str(&pack, "offset"), zub_int(&pack, INT64_C(1) << 62);
            zub_str(&pack, "length"), zub_int(&pack, INT64_C(1) << 62);
            zub_str(&pack, "width"), zub_int(&pack, 10);
            zub_str(&pack, "height"), zub_int(&pack, 10);
            zub_array(&pack, 0);
        }
    } else if (!strcmp(kind, "memory-huge")) {
        /* A MEMORY message whose amount 2^63 is packed as a full uint64 (0xcf). */
        zub_array(&pack, 2), zub_int(&pack, ZUB_MEMORY), zub_uint(&pack, UINT64_C(1) << 63);
    } else if (!strcmp(kind, "fault")) {
        zub_replies(&pack, chunk, (uint32_t)requests);
        for (int64_t reply = 0; reply < requests; ++reply) {
            zub_array(&pack, 3), zub_int(&pack, ZUB_FAULT);
            zub_str(&pack, "a fault inside the reader"), zub_array(&pack, 0);
        }
    } else if (!strcmp(kind, "warnings-flood")) {
        /* Past the pack's own buffer: written by hand, in parts. */
        unsigned char head[64];
        struct zub_pack *start = &pack;
        zub_replies(start, chunk, 1);
        zub_array(start, 3), zub_int(start, ZUB_VALUE), zub_map(start, 0);
        /* Announces 100,000 warnings, far more than the pack holds; only this head goes through
           it. */
        zub_array(start, 100000);
        static char line[100];
        memset(line, 'x', sizeof line);
        /* Each warning is a 0xdb tag, a 4-byte length and 100 bytes: 105 bytes, so total is the
           head plus 10,500,000. */
        size_t one = 1 + 4 + sizeof line, total = start->length + 100000 * one;
        for (int at = 0; at < 4; ++at)
            head[at] = (unsigned char)(total >> (8 * at));
        if (zub_send_all(channel, head, 4) != 0 ||
            zub_send_all(channel, start->data, start->length) != 0)
            return 1;
        /* A str32 header whose big-endian length 100 sits in its last byte. */
        unsigned char str[5] = {0xdb, 0, 0, 0, sizeof line};
        for (int at = 0; at < 100000; ++at)
            if (zub_send_all(channel, str, 5) != 0 || zub_send_all(channel, line, sizeof line))
                return 1;
        return drain(channel);
    } else if (!strcmp(kind, "given") || !strcmp(kind, "given-twice")) {
        if (given(chunk, requests) != 0) return 1;
        /* given-twice sends here and again at the common send below. */
        if (!strcmp(kind, "given-twice") && zub_send(channel, &pack) != 0) return 1;
    } else if (!strcmp(kind, "slow-good")) {
        const char *arg = getenv("ZUB_PAYLOAD_ARG");
        return slow(channel, chunk, requests, arg ? atof(arg) : 0.05);
    } else {
        /* An unknown kind sends a bare string, not a message array. */
        zub_str(&pack, "unknown ZUB_PAYLOAD_REPLY");
    }
    if (zub_send(channel, &pack) != 0) return 1;
    return drain(channel);
}
