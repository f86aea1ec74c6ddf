#pragma once

#include <cstddef>

namespace zub::core {

// Room in the image buffer of the current chunk.
struct Placed {
    std::size_t offset; // from the start of the buffer
    unsigned char *data;
};

// The image buffer the arrays of a chunk go into, one after another.
class Images {
public:
    virtual ~Images() = default;
    // `bytes` of room after what the chunk placed already; NoMemory when the buffer
    // cannot grow to hold it. `data` is good until the next place().
    virtual Placed place(std::size_t bytes) = 0;
};

} // namespace zub::core
