/*
 * Holds the table of ops the reader serves and answers two questions from it: which op a name
 * selects, and which layouts replies may use. all_layouts walks each op's reply layout depth
 * first, following nested record fields and list element fields, and lists each layout once, in
 * the order first reached.
 */
#include "native/core/develop.hpp"
#include "native/core/metadata.hpp"
#include "native/core/op.hpp"
#include "native/core/raw.hpp"
#include "native/core/row.hpp"
#include "native/core/thumbnail.hpp"

#include <set>

namespace zub::core {

namespace {

const Op ops[] = {
    {"metadata", metadata_op, &metadata_layout, nullptr},
    {"row", row_op, &row_layout, nullptr},
    {"raw", raw_op, &raw_layout, nullptr},
    {"develop", develop_op, &develop_layout, develop_before_open},
    {"thumbnail", thumbnail_op, &thumbnail_layout, nullptr},
};

// Declared ahead because collect and collect_field call each other.
void collect(const Layout &layout, std::vector<const Layout *> &found,
             std::set<const Layout *> &seen);

void collect_field(const Field &field, std::vector<const Layout *> &found,
                   std::set<const Layout *> &seen) {
    if (field.record != nullptr) collect(*field.record, found, seen);
    if (field.element != nullptr) collect_field(*field.element, found, seen);
}

void collect(const Layout &layout, std::vector<const Layout *> &found,
             std::set<const Layout *> &seen) {
    // A layout reached twice, whether shared by ops or nested in several places, is listed only at
    // its first visit.
    if (!seen.insert(&layout).second) return;
    found.push_back(&layout);
    for (const Field &field : layout.fields)
        collect_field(field, found, seen);
}

} // namespace

// Linear search by exact name, null for a name not in the table.
const Op *find_op(std::string_view name) {
    for (const Op &op : ops) {
        if (name == op.name) return &op;
    }
    return nullptr;
}

std::vector<const Layout *> all_layouts() {
    std::vector<const Layout *> found;
    std::set<const Layout *> seen;
    for (const Op &op : ops)
        collect(*op.layout, found, seen);
    return found;
}

} // namespace zub::core
