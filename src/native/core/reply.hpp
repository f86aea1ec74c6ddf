#pragma once

#include "native/core/images.hpp"
#include "native/core/layout.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <msgpack.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zub::core {

// MessagePack of plain types, written into one growing buffer by msgpack-cxx's packer
// (header-only, MSGPACK_NO_BOOST): inlined, it packs a metadata value in about a third of
// the time an out-of-line writer of ours took.
class Packer {
public:
    std::string &bytes() { return stream_.bytes; }
    std::size_t size() const { return stream_.bytes.size(); }
    void truncate(std::size_t size) { stream_.bytes.resize(size); }

    void nil() { packer_.pack_nil(); }
    void boolean(bool value) { value ? packer_.pack_true() : packer_.pack_false(); }
    void integer(std::int64_t value) { packer_.pack_int64(value); }
    void unsigned_integer(std::uint64_t value) { packer_.pack_uint64(value); }
    // Always a float64: msgpack-cxx's pack_double writes a whole number as an int.
    void floating(double value) {
        auto bits = std::bit_cast<std::uint64_t>(value);
        char encoded[9];
        encoded[0] = '\xcb';
        for (int at = 8; at > 0; --at, bits >>= 8)
            encoded[at] = static_cast<char>(bits & 0xff);
        stream_.write(encoded, sizeof encoded);
    }
    void str(std::string_view text) {
        packer_.pack_str(checked_size(text.size()));
        packer_.pack_str_body(text.data(), checked_size(text.size()));
    }
    void bin(const void *data, std::size_t size) {
        packer_.pack_bin(checked_size(size));
        packer_.pack_bin_body(static_cast<const char *>(data), checked_size(size));
    }
    void array(std::size_t size) { packer_.pack_array(checked_size(size)); }
    void map(std::size_t size) { packer_.pack_map(checked_size(size)); }

private:
    struct Stream {
        std::string bytes;
        void write(const char *data, std::size_t size) { bytes.append(data, size); }
    };

    // MessagePack counts in 32 bits.
    static std::uint32_t checked_size(std::size_t size) {
        if (size > UINT32_MAX) throw std::length_error("a reply value past MessagePack's sizes");
        return static_cast<std::uint32_t>(size);
    }

    Stream stream_;
    msgpack::packer<Stream> packer_{stream_};
};

// Whether `text` is UTF-8 as Python's strict decoder takes it.
bool is_utf8(std::string_view text);

// Arrays at or above this size go into the image buffer; smaller ones travel as bin.
constexpr std::size_t inline_array_limit = 64 * 1024;

class ListWriter;

// One map of a reply, written from its Layout: each put names the field it writes, which
// must be the layout's next one and of its kind, so the C++ code and the table the caller
// checks with cannot part (a mismatch throws std::logic_error: the item's FAULT).
class RecordWriter {
public:
    RecordWriter(Packer &out, Images &images, const Layout &layout);
    RecordWriter(const RecordWriter &) = delete;
    RecordWriter &operator=(const RecordWriter &) = delete;
    // Every field written: the map's count was promised at the start.
    void finish();

    void integer(const char *name, std::int64_t value);
    void unsigned_integer(const char *name, std::uint64_t value);
    void floating(const char *name, double value);
    void floating(const char *name, std::optional<double> value);
    void boolean(const char *name, bool value);
    void text(const char *name, std::string_view value);
    template <std::size_t N> void text(const char *name, const char (&field)[N]) {
        text(name, std::string_view(field, strnlen(field, N)));
    }
    void bytes(const char *name, std::string_view value);
    void nil(const char *name);
    RecordWriter record(const char *name);
    ListWriter list(const char *name, std::size_t size);
    // `size` bytes of `data` as the field's array: bin when small, else copied into the
    // image buffer and written as {"offset", "length"}.
    void array(const char *name, const void *data, std::size_t size);
    // An array already written at `placed` (Images::place).
    void placed(const char *name, const Placed &placed, std::size_t size);

    Packer &packer() { return out_; }
    Images &images() { return images_; }

private:
    const Field &next(const char *name, Kind kind);

    Packer &out_;
    Images &images_;
    const Layout &layout_;
    std::size_t written_ = 0;
};

// A list field's elements, each of the field's element kind.
class ListWriter {
public:
    ListWriter(Packer &out, Images &images, const Field &field, std::size_t size);
    void integer(std::int64_t value);
    void floating(double value);
    void text(std::string_view value);
    ListWriter list(std::size_t size);
    RecordWriter record();
    void finish();

private:
    const Field &next(Kind kind);

    Packer &out_;
    Images &images_;
    const Field &field_;
    std::size_t size_;
    std::size_t written_ = 0;
};

// The Placed of an array written into the image buffer, as a reply writes it.
void write_placed(Packer &out, const Placed &placed, std::size_t size);

} // namespace zub::core
