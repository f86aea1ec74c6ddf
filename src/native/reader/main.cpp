// zub-reader: the toolkit's reader process. It confines itself, then answers the ops of
// the chunks its caller sends on fd 0, on the descriptors that come with them (the wire
// format is in docs/reader.md). No interpreter runs here.
#include "native/reader/confine.hpp"
#include "native/reader/serve.hpp"

#include <cstdio>
#include <new>

int main(int argc, char **argv) {
    try {
        const zub::reader::Settings settings = zub::reader::settings(argc, argv);
        zub::reader::start_up(settings);
        zub::reader::confine(settings);
    } catch (const zub::reader::StartFailed &failed) {
        std::fprintf(stderr, "zub-reader: %s\n", failed.what());
        return zub::reader::start_failed_status;
    }
    try {
        return zub::reader::serve();
    } catch (const std::bad_alloc &) { // not even a processor fits in the memory limit
        std::fprintf(stderr, "zub-reader: no memory for a processor within the limit\n");
        return zub::reader::start_failed_status;
    }
}
