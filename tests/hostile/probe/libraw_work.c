/* A payload that does a reader's work under its confinement: for each handed file, LibRaw
 * opens it (from a read-only mapping), unpacks it, develops it (OpenMP threads), makes the
 * picture, unpacks the embedded preview; the reply gives each call's code. Every call
 * LibRaw and its threads make must pass the allow-list: a refused one shows as a code or
 * a crash. */
#include "payload.h"

#include <libraw/libraw.h>
#include <sys/stat.h>

static void work(struct zub_pack *pack, int fd) {
    int open = -1, unpack = -1, process = -1, image = -1, thumb = -1;
    struct stat status;
    void *data = MAP_FAILED;
    if (fstat(fd, &status) == 0 && status.st_size > 0)
        data = mmap(NULL, (size_t)status.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    libraw_data_t *processor = libraw_init(0);
    if (data != MAP_FAILED && processor != NULL) {
        open = libraw_open_buffer(processor, data, (size_t)status.st_size);
        if (open == LIBRAW_SUCCESS && (unpack = libraw_unpack(processor)) == LIBRAW_SUCCESS &&
            (process = libraw_dcraw_process(processor)) == LIBRAW_SUCCESS) {
            libraw_processed_image_t *made = libraw_dcraw_make_mem_image(processor, &image);
            image = made != NULL ? 0 : image;
            libraw_dcraw_clear_mem(made);
        }
        if (open == LIBRAW_SUCCESS) thumb = libraw_unpack_thumb(processor);
    }
    if (processor != NULL) libraw_close(processor);
    if (data != MAP_FAILED) munmap(data, (size_t)status.st_size);
    zub_array(pack, 3), zub_int(pack, ZUB_VALUE), zub_map(pack, 5);
    zub_str(pack, "open"), zub_int(pack, open);
    zub_str(pack, "unpack"), zub_int(pack, unpack);
    zub_str(pack, "process"), zub_int(pack, process);
    zub_str(pack, "image"), zub_int(pack, image);
    zub_str(pack, "thumb"), zub_int(pack, thumb);
    zub_array(pack, 0);
}

int zub_payload(int channel, const int *handed, int count) {
    int64_t chunk = 0, requests = 0;
    zub_first_chunk(&chunk, &requests);
    static struct zub_pack pack;
    zub_replies(&pack, chunk, (uint32_t)count);
    for (int at = 0; at < count; ++at) {
        zub_progress((uint64_t)chunk, (uint64_t)at);
        work(&pack, handed[at]);
    }
    zub_progress((uint64_t)chunk, UINT64_MAX);
    return zub_send(channel, &pack) == 0 ? 0 : 1;
}
