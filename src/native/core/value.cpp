/*
 * Holds a request's decoded MessagePack value as a tagged union of nil, bool, integer, float, str,
 * bin, array or map, and parses one such value from bytes. The of_* factories set the tag and its
 * matching payload. The accessors throw BadRequest on any other tag, so a request of the wrong
 * shape fails as a bad request. decode runs a private cursor-based Decoder over the whole input
 * with a nesting limit, then rejects any bytes left after the one value.
 */
#include "native/core/value.hpp"

#include <cstring>
#include <limits>

namespace zub::core {

// Each factory sets the type tag and only the payload that tag uses.
Value Value::of_bool(bool value) {
    Value made;
    made.type_ = Type::boolean;
    made.boolean_ = value;
    return made;
}

Value Value::of_int(std::int64_t value) {
    Value made;
    made.type_ = Type::integer;
    made.integer_ = value;
    return made;
}

Value Value::of_float(double value) {
    Value made;
    made.type_ = Type::floating;
    made.floating_ = value;
    return made;
}

Value Value::of_str(std::string value) {
    Value made;
    made.type_ = Type::str;
    made.bytes_ = std::move(value);
    return made;
}

Value Value::of_bin(std::string value) {
    Value made;
    made.type_ = Type::bin;
    made.bytes_ = std::move(value);
    return made;
}

Value Value::of_array(std::vector<Value> items) {
    Value made;
    made.type_ = Type::array;
    made.items_ = std::move(items);
    return made;
}

Value Value::of_map(std::vector<std::pair<std::string, Value>> entries) {
    Value made;
    made.type_ = Type::map;
    made.entries_ = std::move(entries);
    return made;
}

// Scans the entries linearly, so with duplicate keys the first one wins. It returns null when the
// key is missing and throws when the value is not a map.
const Value *Value::get(std::string_view key) const {
    for (const auto &[name, value] : entries()) {
        if (name == key) return &value;
    }
    return nullptr;
}

bool Value::as_bool() const {
    if (type_ != Type::boolean) throw BadRequest("expected a bool");
    return boolean_;
}

std::int64_t Value::as_int() const {
    if (type_ != Type::integer) throw BadRequest("expected an integer");
    return integer_;
}

// An integer is accepted and converted, so a float argument may be sent as an int.
double Value::as_float() const {
    if (type_ == Type::integer) return static_cast<double>(integer_);
    if (type_ != Type::floating) throw BadRequest("expected a number");
    return floating_;
}

const std::string &Value::as_str() const {
    if (type_ != Type::str) throw BadRequest("expected a str");
    return bytes_;
}

const std::vector<Value> &Value::items() const {
    if (type_ != Type::array) throw BadRequest("expected an array");
    return items_;
}

const std::vector<std::pair<std::string, Value>> &Value::entries() const {
    if (type_ != Type::map) throw BadRequest("expected a map");
    return entries_;
}

// A missing or nil entry gives `fallback`. Any other non-bool is rethrown with the key's name in
// the message.
bool Value::flag(std::string_view key, bool fallback) const {
    const Value *found = get(key);
    if (found == nullptr || found->is_nil()) return fallback;
    try {
        return found->as_bool();
    } catch (const BadRequest &) {
        throw BadRequest("argument " + std::string(key) + ": expected a bool");
    }
}

namespace {

// Reads forward from at_ through a view, so the bytes must outlive the Decoder.
class Decoder {
public:
    explicit Decoder(std::string_view data) : data_(data) {}

    bool done() const { return at_ == data_.size(); }

    // Each array or map level passes depth - 1 to its elements. With depth 0, a top-level scalar
    // or empty array decodes, but a non-empty array throws.
    Value value(int depth) {
        if (depth < 0) throw BadRequest("a message nested too deep");
        const auto tag = byte();
        // A byte up to 0x7f is its own value. A byte from 0xe0 up is a negative fixint, read
        // through int8_t, so 0xff becomes -1.
        if (tag <= 0x7f) return Value::of_int(tag);
        if (tag >= 0xe0) return Value::of_int(static_cast<std::int8_t>(tag));
        // Fixmap, fixarray and fixstr carry their length in the tag's low bits: 0x93 is an array
        // of 3.
        if ((tag & 0xf0) == 0x80) return map(tag & 0x0f, depth);
        if ((tag & 0xf0) == 0x90) return array(tag & 0x0f, depth);
        if ((tag & 0xe0) == 0xa0) return Value::of_str(bytes(tag & 0x1f));
        switch (tag) {
        case 0xc0:
            return {};
        case 0xc2:
            return Value::of_bool(false);
        case 0xc3:
            return Value::of_bool(true);
        case 0xc4:
            return Value::of_bin(bytes(number(1)));
        case 0xc5:
            return Value::of_bin(bytes(number(2)));
        case 0xc6:
            return Value::of_bin(bytes(number(4)));
        case 0xca: {
            // A 32-bit float's bits are copied into a float, then widened to double.
            const auto bits = static_cast<std::uint32_t>(number(4));
            float value;
            std::memcpy(&value, &bits, sizeof value);
            return Value::of_float(value);
        }
        case 0xcb: {
            const std::uint64_t bits = number(8);
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return Value::of_float(value);
        }
        case 0xcc:
            return Value::of_int(static_cast<std::int64_t>(number(1)));
        case 0xcd:
            return Value::of_int(static_cast<std::int64_t>(number(2)));
        case 0xce:
            return Value::of_int(static_cast<std::int64_t>(number(4)));
        case 0xcf: {
            const std::uint64_t value = number(8);
            // Unsigned 64-bit values above INT64_MAX are refused, since Value holds only int64.
            if (value > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
                throw BadRequest("an integer beyond 2**63");
            }
            return Value::of_int(static_cast<std::int64_t>(value));
        }
        case 0xd0:
            // The casts sign-extend: 0xd0 followed by 0xff reads as -1.
            return Value::of_int(static_cast<std::int8_t>(number(1)));
        case 0xd1:
            return Value::of_int(static_cast<std::int16_t>(number(2)));
        case 0xd2:
            return Value::of_int(static_cast<std::int32_t>(number(4)));
        case 0xd3:
            return Value::of_int(static_cast<std::int64_t>(number(8)));
        case 0xd9:
            return Value::of_str(bytes(number(1)));
        case 0xda:
            return Value::of_str(bytes(number(2)));
        case 0xdb:
            return Value::of_str(bytes(number(4)));
        case 0xdc:
            return array(number(2), depth);
        case 0xdd:
            return array(number(4), depth);
        case 0xde:
            return map(number(2), depth);
        case 0xdf:
            return map(number(4), depth);
        // Every other tag, extension types included, is refused.
        default:
            throw BadRequest("a MessagePack type other than the plain ones");
        }
    }

private:
    unsigned char byte() {
        // Any read past the end is reported as an early end rather than reading beyond the view.
        if (at_ >= data_.size()) throw BadRequest("a message that ends early");
        return static_cast<unsigned char>(data_[at_++]);
    }

    // Big-endian: the bytes 0x01 0x02 give 258.
    std::uint64_t number(int size) {
        std::uint64_t value = 0;
        for (int i = 0; i < size; ++i)
            value = value << 8 | byte();
        return value;
    }

    std::string bytes(std::uint64_t size) {
        // Compared against the bytes left, which never underflows because at_ never passes the
        // size.
        if (size > data_.size() - at_) throw BadRequest("a message that ends early");
        std::string taken(data_.substr(at_, size));
        at_ += size;
        return taken;
    }

    // Every element takes at least a byte: a count beyond what is left is a lie.
    std::size_t count(std::uint64_t size, std::uint64_t per_element) {
        // A map entry takes at least two bytes, a key and a value, hence per_element 2.
        if (size > (data_.size() - at_) / per_element)
            throw BadRequest("a message that ends early");
        return static_cast<std::size_t>(size);
    }

    Value array(std::uint64_t size, int depth) {
        std::vector<Value> items;
        items.reserve(count(size, 1));
        // `size` is already bounded by count(), so the loop cannot run past the data.
        for (std::uint64_t i = 0; i < size; ++i)
            items.push_back(value(depth - 1));
        return Value::of_array(std::move(items));
    }

    Value map(std::uint64_t size, int depth) {
        std::vector<std::pair<std::string, Value>> entries;
        entries.reserve(count(size, 2));
        for (std::uint64_t i = 0; i < size; ++i) {
            Value key = value(depth - 1);
            // Only str keys are accepted, matching the string keys of `entries`.
            if (key.type() != Value::Type::str) throw BadRequest("a map key that is not a str");
            entries.emplace_back(key.as_str(), value(depth - 1));
        }
        return Value::of_map(std::move(entries));
    }

    std::string_view data_;
    std::size_t at_ = 0;
};

} // namespace

// The whole input must be one value: trailing bytes are refused, and running short throws from the
// Decoder.
Value decode(std::string_view data, int depth) {
    Decoder decoder(data);
    Value value = decoder.value(depth);
    if (!decoder.done()) throw BadRequest("bytes after the message's value");
    return value;
}

} // namespace zub::core
