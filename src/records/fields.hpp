#pragma once

// The field table types of the module's records, free of pybind11: the module registers
// its properties from them (src/module/properties.hpp), a serialiser writes a record's
// values through visit(), and layout() says what each field holds, in order.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace zub::fields {

static_assert(std::endian::native == std::endian::little,
              "arrays are handed out as little-endian bytes, as they lie in memory");

// What a field's value is, as the module shows it.
enum class Kind : std::uint8_t {
    scalar,    // a number (the module's int or float)
    text,      // char[N]: the bytes up to the first NUL (the module decodes them strictly as UTF-8)
    array,     // a fixed-size array of numbers, rank 1 or 2 (the module's NumPy copy)
    record,    // a nested record (the module's live view)
    timestamp, // a time_t the module shows as local time, "%Y:%m:%d %H:%M:%S"
};

enum class Dtype : std::uint8_t {
    none, // texts and records
    int8,
    uint8,
    int16,
    uint16,
    int32,
    uint32,
    int64,
    uint64,
    float32,
    float64,
};

template <class T> constexpr Dtype dtype_of() {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>);
    if constexpr (std::is_floating_point_v<T>) {
        static_assert(sizeof(T) == 4 || sizeof(T) == 8);
        return sizeof(T) == 4 ? Dtype::float32 : Dtype::float64;
    } else if constexpr (std::is_signed_v<T>) {
        return sizeof(T) == 1   ? Dtype::int8
               : sizeof(T) == 2 ? Dtype::int16
               : sizeof(T) == 4 ? Dtype::int32
                                : Dtype::int64;
    } else {
        return sizeof(T) == 1   ? Dtype::uint8
               : sizeof(T) == 2 ? Dtype::uint16
               : sizeof(T) == 4 ? Dtype::uint32
                                : Dtype::uint64;
    }
}

// NumPy's name of a dtype ("uint16", ...), or "" for none.
constexpr const char *dtype_name(Dtype dtype) {
    constexpr const char *names[] = {"",       "int8",  "uint8",  "int16",   "uint16", "int32",
                                     "uint32", "int64", "uint64", "float32", "float64"};
    return names[static_cast<std::size_t>(dtype)];
}

constexpr const char *kind_name(Kind kind) {
    constexpr const char *names[] = {"scalar", "text", "array", "record", "timestamp"};
    return names[static_cast<std::size_t>(kind)];
}

// One field as the layout export and the visitor describe it.
struct Field {
    const char *name; // the module's property name
    const char *doc;  // its docstring ("" where the module gives none)
    Kind kind;
    Dtype dtype;       // scalars and arrays: the element; timestamp: int64; else none
    std::uint8_t rank; // arrays: 1 or 2; texts: 1 (the buffer's size); else 0
    std::array<std::uint32_t, 2> shape; // arrays: the extents; texts: {N, 0}: at most N bytes
    const char *record; // nested records: the module's class name of the record; else nullptr
};

template <class Record> struct Table; // specialised for every record in tables.hpp

// The table lines. Each holds what the module's registration needs (member pointers with
// their types) and what the visitor reads.

// A number reached through its member.
template <class Owner, class T> struct Scalar {
    static constexpr Kind kind = Kind::scalar;
    const char *name;
    T Owner::*member;
    const char *doc;
    const T &get(const Owner &owner) const { return owner.*member; }
};

// A number reached through an accessor: a field some LibRaw releases keep under another
// name (raw_aspect inside raw_inset_crop on 0.20).
template <class Owner, class T> struct ScalarAt {
    static constexpr Kind kind = Kind::scalar;
    const char *name;
    T &(*reach)(Owner &);
    const char *doc;
    const T &get(const Owner &owner) const { return reach(const_cast<Owner &>(owner)); }
};

template <class Owner, std::size_t N> struct Text {
    static constexpr Kind kind = Kind::text;
    const char *name;
    char (Owner::*member)[N];
    const char *doc;
    std::string_view get(const Owner &owner) const {
        const char *field = owner.*member;
        return {field, strnlen(field, N)}; // a field without NUL ends at N
    }
};

template <class Owner, class A> struct Array {
    static constexpr Kind kind = Kind::array;
    const char *name;
    A Owner::*member;
    std::span<const std::byte> get(const Owner &owner) const {
        return std::as_bytes(std::span(&(owner.*member), 1));
    }
};

template <class Owner, class R> struct Nested {
    static constexpr Kind kind = Kind::record;
    const char *name;
    R Owner::*member;
    const char *doc;
    const R &get(const Owner &owner) const { return owner.*member; }
};

template <class Owner> struct Timestamp {
    static constexpr Kind kind = Kind::timestamp;
    const char *name;
    std::time_t Owner::*member;
    const char *doc;
    std::int64_t get(const Owner &owner) const { return owner.*member; }
};

// The layout entry of one table line.
template <template <class, class> class Line, class Owner, class T>
requires(Line<Owner, T>::kind == Kind::scalar) constexpr Field
    describe(const Line<Owner, T> &line) {
    return {line.name, line.doc, Kind::scalar, dtype_of<T>(), 0, {0, 0}, nullptr};
}
template <class Owner, std::size_t N> constexpr Field describe(const Text<Owner, N> &line) {
    return {line.name, line.doc, Kind::text, Dtype::none, 1, {std::uint32_t{N}, 0}, nullptr};
}
template <class Owner, class A> constexpr Field describe(const Array<Owner, A> &line) {
    static_assert(std::rank_v<A> == 1 || std::rank_v<A> == 2);
    using Element = std::remove_all_extents_t<A>;
    return {line.name,
            "",
            Kind::array,
            dtype_of<Element>(),
            std::uint8_t{std::rank_v<A>},
            {std::uint32_t{std::extent_v<A, 0>}, std::uint32_t{std::extent_v<A, 1>}},
            nullptr};
}
template <class Owner, class R> constexpr Field describe(const Nested<Owner, R> &line) {
    return {line.name, line.doc, Kind::record, Dtype::none, 0, {0, 0}, Table<R>::class_name};
}
template <class Owner> constexpr Field describe(const Timestamp<Owner> &line) {
    return {line.name, line.doc, Kind::timestamp, Dtype::int64, 0, {0, 0}, nullptr};
}

template <class Record> constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_const_t<decltype(Table<Record>::lines)>>;
}

// Every field of the record, in the module's order.
template <class Record> constexpr std::array<Field, field_count<Record>()> layout() {
    return std::apply(
        [](const auto &...line) { return std::array<Field, sizeof...(line)>{describe(line)...}; },
        Table<Record>::lines);
}

// One line's value, handed to the visitor's call for its kind.
template <class Line, class Owner, class Visitor>
void visit_line(const Line &line, const Field &field, const Owner &owner, Visitor &visitor) {
    if constexpr (Line::kind == Kind::scalar) {
        visitor.scalar(field, line.get(owner));
    } else if constexpr (Line::kind == Kind::text) {
        visitor.text(field, line.get(owner));
    } else if constexpr (Line::kind == Kind::array) {
        visitor.array(field, line.get(owner));
    } else if constexpr (Line::kind == Kind::record) {
        visitor.record(field, line.get(owner));
    } else {
        visitor.timestamp(field, line.get(owner));
    }
}

// Calls, for every field of `record` in order, one of:
//   visitor.scalar(const Field &, T value)                  T: the member's arithmetic type
//   visitor.text(const Field &, std::string_view bytes)      up to the first NUL, at most N
//   visitor.array(const Field &, std::span<const std::byte>) C order, little-endian
//   visitor.record(const Field &, const Nested &nested)      visit(nested, visitor) descends
//   visitor.timestamp(const Field &, std::int64_t seconds)   time_t as LibRaw holds it
template <class Record, class Visitor> void visit(const Record &record, Visitor &&visitor) {
    static constexpr auto fields = layout<Record>();
    [&]<std::size_t... index>(std::index_sequence<index...>) {
        (visit_line(std::get<index>(Table<Record>::lines), fields[index], record, visitor), ...);
    }
    (std::make_index_sequence<field_count<Record>()>{});
}

} // namespace zub::fields
