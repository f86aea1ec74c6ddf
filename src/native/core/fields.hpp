/*
 * Shorthand constructors for a Layout's Field entries, one per Kind, each filling only the members
 * its kind uses and leaving the rest at Field's defaults. Names, dtypes, records and elements are
 * kept by pointer, so what they point at must outlive the layout.
 */
#pragma once

#include "native/core/layout.hpp"

// Shorthands for declaring layouts.
namespace zub::core::declare {

inline Field integer(const char *name, bool nullable = false) {
    return {name, Kind::integer, nullable};
}
inline Field floating(const char *name, bool nullable = false) {
    return {name, Kind::floating, nullable};
}
inline Field boolean(const char *name) { return {name, Kind::boolean}; }
inline Field text(const char *name, bool nullable = false) { return {name, Kind::text, nullable}; }
inline Field bytes(const char *name, bool nullable = false) {
    return {name, Kind::bytes, nullable};
}
inline Field record(const char *name, const Layout &layout, bool nullable = false) {
    return {name, Kind::record, nullable, &layout};
}
// A length of 0 accepts a list of any length.
inline Field list(const char *name, const Field &element, std::size_t length = 0,
                  bool nullable = false) {
    return {name, Kind::list, nullable, nullptr, &element, length};
}
// Rank 0 leaves the extents to the value's own fields.
inline Field array(const char *name, const char *dtype, bool nullable = false,
                   std::array<std::size_t, 2> shape = {}, unsigned rank = 0) {
    return {name, Kind::array, nullable, nullptr, nullptr, 0, dtype, rank, shape};
}

} // namespace zub::core::declare
