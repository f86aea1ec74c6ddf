#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace zub::core {

// What a field of a reply holds. `text` is str where the file's bytes are UTF-8 and bin
// where they are not; `array` is bin (under 64 KiB) or {"offset", "length"} into the
// image buffer, of elements `dtype`.
enum class Kind { integer, floating, boolean, text, bytes, record, list, array };

struct Layout;

// A field of a reply's map, or (nameless) the element of a list.
struct Field {
    const char *name;
    Kind kind;
    bool nullable = false;
    const Layout *record = nullptr; // record: its layout
    const Field *element = nullptr; // list: what each element holds
    std::size_t length = 0;         // list: how many elements, 0 for any number
    const char *dtype = nullptr;    // array: NumPy's name of its elements ("uint16")
    // array: its extents when fixed (rank 1 or 2), else rank 0 and the value's own fields
    // give them.
    unsigned rank = 0;
    std::array<std::size_t, 2> shape{};
};

// One map of a reply: its name and its fields, in the order they are written. The
// caller's side reads the same table (through _native.layouts()) to check and decode.
struct Layout {
    const char *name;
    std::vector<Field> fields;

    const Field *find(std::string_view field) const {
        for (const Field &candidate : fields) {
            if (field == candidate.name) return &candidate;
        }
        return nullptr;
    }
};

const char *kind_name(Kind kind);

} // namespace zub::core
