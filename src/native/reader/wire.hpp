#pragma once

#include <cstddef>
#include <cstdint>

// The reader's wire format (docs/reader.md describes it): every message a 4-byte
// little-endian length, then that many bytes of MessagePack; descriptors in SCM_RIGHTS on
// the first byte of the message they belong to.
namespace zub::reader::wire {

// Reader to caller.
inline constexpr int ready = 0;   // [0]
inline constexpr int memory = 1;  // [1, needed]
inline constexpr int replies = 2; // [2, chunk, replies]
// Caller to reader.
inline constexpr int chunk = 10; // [10, chunk, [[op, args], ...]] + a descriptor per request
inline constexpr int grant = 11; // [11] + a sealed memory file (none: no more memory)

inline constexpr std::size_t header_size = 4;
// The most descriptors one message carries (SCM_MAX_FD).
inline constexpr std::size_t max_descriptors = 253;
// A request message past this is no caller's.
inline constexpr std::uint32_t max_request = 16u << 20;

// The progress page (fd 3): what the reader is doing, for the caller's clocks.
struct Progress {
    std::uint64_t chunk;
    std::uint64_t index;      // idle: all ones
    std::uint64_t started_ns; // CLOCK_MONOTONIC
};
inline constexpr std::uint64_t idle = ~std::uint64_t{0};
inline constexpr int progress_descriptor = 3;
inline constexpr std::size_t progress_size = 4096;

} // namespace zub::reader::wire
