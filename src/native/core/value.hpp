#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zub::core {

// A request the reader cannot serve (unknown op, wrong argument, broken message): its
// item gets a FAULT reply, the loop goes on.
struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A decoded MessagePack value of plain types: what a request's args hold.
class Value {
public:
    enum class Type { nil, boolean, integer, floating, str, bin, array, map };

    Value() = default;
    static Value of_bool(bool value);
    static Value of_int(std::int64_t value);
    static Value of_float(double value);
    static Value of_str(std::string value);
    static Value of_bin(std::string value);
    static Value of_array(std::vector<Value> items);
    static Value of_map(std::vector<std::pair<std::string, Value>> entries);

    Type type() const { return type_; }
    bool is_nil() const { return type_ == Type::nil; }
    // The map's entry `key`, or null when absent (BadRequest when this is no map).
    const Value *get(std::string_view key) const;
    bool as_bool() const;
    std::int64_t as_int() const;
    double as_float() const; // an integer too
    const std::string &as_str() const;
    const std::vector<Value> &items() const;
    const std::vector<std::pair<std::string, Value>> &entries() const;

    // `key`'s bool, `fallback` when absent or nil.
    bool flag(std::string_view key, bool fallback = false) const;

private:
    Type type_ = Type::nil;
    bool boolean_ = false;
    std::int64_t integer_ = 0;
    double floating_ = 0;
    std::string bytes_;
    std::vector<Value> items_;
    std::vector<std::pair<std::string, Value>> entries_;
};

// One MessagePack value from `data` (all of it), nesting at most `depth` deep; BadRequest
// for anything else: extension types, map keys that are not str, trailing bytes.
Value decode(std::string_view data, int depth = 16);

} // namespace zub::core
