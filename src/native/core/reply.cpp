/*
 * Writes reply values as MessagePack maps checked field by field against their Layout.
 * RecordWriter opens a map with the layout's field count, and every put passes through next, which
 * demands the layout's next field by name and kind before writing the key; ListWriter does the
 * same for each element against the list's element field. finish confirms that every promised
 * entry was written. Text that is not valid UTF-8 goes as bin, and arrays of inline_array_limit
 * bytes or more are copied into the image buffer and sent as offset and length.
 */
#include "native/core/reply.hpp"

#include <limits>
#include <stdexcept>
#include <string>

namespace zub::core {

// Only names kinds in mismatch messages; "?" for a value outside the enum.
const char *kind_name(Kind kind) {
    switch (kind) {
    case Kind::integer:
        return "int";
    case Kind::floating:
        return "float";
    case Kind::boolean:
        return "bool";
    case Kind::text:
        return "text";
    case Kind::bytes:
        return "bytes";
    case Kind::record:
        return "record";
    case Kind::list:
        return "list";
    case Kind::array:
        return "array";
    }
    return "?";
}

// Walks one code point at a time: the lead byte fixes how many continuation bytes follow and
// narrows the second byte's range. E0 80 80 fails because 0x80 is below 0xa0 (an overlong form);
// C0, C1, F5 and above, and a stray continuation byte all fail as leads.
bool is_utf8(std::string_view text) {
    const auto *at = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = at + text.size();
    while (at < end) {
        const unsigned char lead = *at;
        if (lead < 0x80) {
            ++at;
            continue;
        }
        std::size_t extra;
        unsigned low = 0x80, high = 0xbf; // the range of the second byte
        if (lead >= 0xc2 && lead <= 0xdf) {
            extra = 1;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            extra = 2;
            if (lead == 0xe0) low = 0xa0;  // no overlong forms
            if (lead == 0xed) high = 0x9f; // no surrogates
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            extra = 3;
            if (lead == 0xf0) low = 0x90;
            if (lead == 0xf4) high = 0x8f; // nothing past U+10FFFF
        } else {
            return false;
        }
        // end minus at counts the lead byte too, so a lone C3 as the last byte gives 1, not above
        // extra 1, and fails as truncated.
        if (static_cast<std::size_t>(end - at) <= extra) return false;
        if (at[1] < low || at[1] > high) return false;
        for (std::size_t i = 2; i <= extra; ++i) {
            if (at[i] < 0x80 || at[i] > 0xbf) return false;
        }
        at += extra + 1;
    }
    return true;
}

// A two-entry map: where the array starts in the image buffer and how many bytes it holds.
void write_placed(Packer &out, const Placed &placed, std::size_t size) {
    out.map(2);
    out.str("offset");
    out.unsigned_integer(placed.offset);
    out.str("length");
    out.unsigned_integer(size);
}

namespace {

// Valid UTF-8 goes as str and anything else as bin, so the receiver gets a string it can decode or
// raw bytes.
void write_text(Packer &out, std::string_view value) {
    if (is_utf8(value)) {
        out.str(value);
    } else {
        out.bin(value.data(), value.size());
    }
}

[[noreturn]] void mismatch(const std::string &what) {
    throw std::logic_error("a reply that parts from its layout: " + what);
}

} // namespace

RecordWriter::RecordWriter(Packer &out, Images &images, const Layout &layout)
    : out_(out), images_(images), layout_(layout) {
    out_.map(layout_.fields.size());
}

// A layout of three fields with two written throws, naming the third as the one missing.
void RecordWriter::finish() {
    if (written_ != layout_.fields.size()) {
        mismatch(std::string(layout_.name) + " ends before " + layout_.fields[written_].name);
    }
}

// All three checks come before the key is written and written_ advances, so a valid put always
// lands on the declared field.
const Field &RecordWriter::next(const char *name, Kind kind) {
    if (written_ >= layout_.fields.size()) {
        mismatch(std::string(layout_.name) + " has no field after its last for " + name);
    }
    const Field &field = layout_.fields[written_];
    if (std::string_view(field.name) != name) {
        mismatch(std::string(layout_.name) + " writes " + name + " where its layout has " +
                 field.name);
    }
    if (field.kind != kind) {
        mismatch(std::string(layout_.name) + "." + name + " written as " + kind_name(kind) +
                 ", declared " + kind_name(field.kind));
    }
    ++written_;
    out_.str(field.name);
    return field;
}

void RecordWriter::integer(const char *name, std::int64_t value) {
    next(name, Kind::integer);
    out_.integer(value);
}

void RecordWriter::unsigned_integer(const char *name, std::uint64_t value) {
    next(name, Kind::integer);
    out_.unsigned_integer(value);
}

void RecordWriter::floating(const char *name, double value) {
    next(name, Kind::floating);
    out_.floating(value);
}

// An empty optional becomes nil, which throws unless the field is nullable.
void RecordWriter::floating(const char *name, std::optional<double> value) {
    if (!value) {
        nil(name);
        return;
    }
    floating(name, *value);
}

void RecordWriter::boolean(const char *name, bool value) {
    next(name, Kind::boolean);
    out_.boolean(value);
}

void RecordWriter::text(const char *name, std::string_view value) {
    next(name, Kind::text);
    write_text(out_, value);
}

void RecordWriter::bytes(const char *name, std::string_view value) {
    next(name, Kind::bytes);
    out_.bin(value.data(), value.size());
}

// Bounds and nullable are checked before next, since it indexes fields[written_]; passing the
// declared kind lets nil stand in for any kind.
void RecordWriter::nil(const char *name) {
    if (written_ >= layout_.fields.size() || !layout_.fields[written_].nullable) {
        mismatch(std::string(layout_.name) + "." + name + " written as nil, declared not nullable");
    }
    next(name, layout_.fields[written_].kind);
    out_.nil();
}

// The nested map is written inline into the same packer, so it must be finished before this
// writer's next field or the two maps' entries interleave.
RecordWriter RecordWriter::record(const char *name) {
    const Field &field = next(name, Kind::record);
    return RecordWriter(out_, images_, *field.record);
}

ListWriter RecordWriter::list(const char *name, std::size_t size) {
    return ListWriter(out_, images_, next(name, Kind::list), size);
}

// The 2304-byte colour table goes as bin; a 48,000,000-byte image is copied into a place in images
// and only its offset and length enter the reply. Exactly 65536 bytes already goes to the buffer.
void RecordWriter::array(const char *name, const void *data, std::size_t size) {
    next(name, Kind::array);
    if (size < inline_array_limit) {
        out_.bin(data, size);
        return;
    }
    const Placed room = images_.place(size);
    std::memcpy(room.data, data, size);
    write_placed(out_, room, size);
}

void RecordWriter::placed(const char *name, const Placed &placed, std::size_t size) {
    next(name, Kind::array);
    write_placed(out_, placed, size);
}

// A declared length of 0 allows any count; otherwise the list must be exactly that long.
ListWriter::ListWriter(Packer &out, Images &images, const Field &field, std::size_t size)
    : out_(out), images_(images), field_(field), size_(size) {
    if (field_.length != 0 && size != field_.length) {
        mismatch(std::string(field_.name) + " of " + std::to_string(size) + " elements, declared " +
                 std::to_string(field_.length));
    }
    out_.array(size);
}

const Field &ListWriter::next(Kind kind) {
    const Field &element = *field_.element;
    if (written_ >= size_) mismatch(std::string(field_.name) + " past its length");
    if (element.kind != kind) {
        mismatch(std::string(field_.name) + "'s element written as " + kind_name(kind) +
                 ", declared " + kind_name(element.kind));
    }
    ++written_;
    return element;
}

void ListWriter::integer(std::int64_t value) {
    next(Kind::integer);
    out_.integer(value);
}

void ListWriter::floating(double value) {
    next(Kind::floating);
    out_.floating(value);
}

void ListWriter::text(std::string_view value) {
    next(Kind::text);
    write_text(out_, value);
}

ListWriter ListWriter::list(std::size_t size) {
    return ListWriter(out_, images_, next(Kind::list), size);
}

RecordWriter ListWriter::record() {
    return RecordWriter(out_, images_, *next(Kind::record).record);
}

// Fewer elements than promised would leave the MessagePack array short, so it throws.
void ListWriter::finish() {
    if (written_ != size_) mismatch(std::string(field_.name) + " ends before its length");
}

} // namespace zub::core
