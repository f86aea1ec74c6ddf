// The probe: a reader taken over by its file, for the tests. It starts up and confines
// itself exactly as the reader does (the same confine.cpp), but loads the payload library
// named first on its command line before confining, and then, in place of the serve
// loop, sends READY, receives the caller's first message and calls the payload's
// zub_payload(channel, handed, count) with that message's descriptors.
//
//     probe PAYLOAD.so [--memory-limit BYTES] [--parent PID]
#include "confine.hpp"
#include "payload.h"

#include <dlfcn.h>

#include <cstdio>

extern "C" {
__attribute__((visibility("default"))) const unsigned char *zub_probe_message = nullptr;
__attribute__((visibility("default"))) size_t zub_probe_message_length = 0;
}

namespace {

// In the program's image, so it counts in its size at start, not against its limit.
unsigned char message[1u << 20];

int start_failed(const char *what) {
    std::fprintf(stderr, "zub-probe: %s\n", what);
    return zub::reader::start_failed_status;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return start_failed("usage: probe PAYLOAD.so [--memory-limit BYTES] [--parent PID]");
    using Payload = int (*)(int, const int *, int);
    Payload payload = nullptr;
    zub::reader::Settings settings;
    try {
        settings = zub::reader::settings(argc - 1, argv + 1);
        zub::reader::start_up(settings);
        void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return start_failed(dlerror());
        payload = reinterpret_cast<Payload>(dlsym(library, "zub_payload"));
        if (payload == nullptr) return start_failed("the payload has no zub_payload");
        zub::reader::confine(settings);
    } catch (const zub::reader::StartFailed &failed) {
        return start_failed(failed.what());
    }
    const unsigned char ready[] = {2, 0, 0, 0, 0x91, ZUB_READY};
    if (zub_send_all(0, ready, sizeof ready) != 0) return 1;
    int handed[ZUB_MAX_FDS];
    int count = ZUB_MAX_FDS;
    long length = zub_receive(0, message, sizeof message, handed, &count);
    if (length < 0) return 0; // the caller closed the channel before asking anything
    zub_probe_message = message;
    zub_probe_message_length = static_cast<std::size_t>(length);
    return payload(0, handed, count);
}
