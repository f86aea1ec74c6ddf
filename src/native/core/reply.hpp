#pragma once

#include "native/core/images.hpp"
#include "native/core/layout.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace zub::core {

// MessagePack of plain types, written into one growing buffer.
class Packer {
public:
    std::string &bytes() { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    void truncate(std::size_t size) { bytes_.resize(size); }

    void nil() { bytes_.push_back('\xc0'); }
    void boolean(bool value) { bytes_.push_back(value ? '\xc3' : '\xc2'); }
    void integer(std::int64_t value);
    void unsigned_integer(std::uint64_t value);
    void floating(double value);
    void str(std::string_view text);
    void bin(const void *data, std::size_t size);
    void array(std::size_t size) { header(size, 0x90, 0xdc); }
    void map(std::size_t size) { header(size, 0x80, 0xde); }

private:
    void header(std::size_t size, unsigned fix, unsigned wide);
    template <class T> void big_endian(unsigned char tag, T value);

    std::string bytes_;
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
