#pragma once

#include "native/core/images.hpp"
#include "native/core/reply.hpp"
#include "native/core/value.hpp"
#include "processor/processor.hpp"

#include <string>
#include <string_view>

namespace zub::core {

// Thrown by an op: LibRaw refused the file at `call` (a REFUSED reply).
struct Refused {
    std::string call;
    int code;
};

// Thrown by an op, or std::bad_alloc: the item ran out of memory (a NO_MEMORY reply).
struct NoMemory {};

// `code`, or NoMemory for LibRaw's codes of a failed allocation.
int checked(int code);

// One op: reads the processor the dispatcher opened on the handed descriptor and writes its
// value, one map of the op's layout, into `reply`; its arrays go to `images`.
using Operation = void (*)(Processor &processor, const Value &args, Packer &reply, Images &images);

struct Op {
    const char *name;
    Operation run;
    const Layout *layout; // the reply value's
    // Settings open_file reads, before it; null for none.
    void (*before_open)(Processor &processor, const Value &args);
};

// The ops the reader serves (core/ops.cpp holds the table).
const Op *find_op(std::string_view name);
// Every layout any op's reply uses, nested ones too.
std::vector<const Layout *> all_layouts();

// The filter layouts LibRaw has repeat within this many rows and columns (the least
// common multiple of its periods: 2, 4, 6, 8 and 16).
constexpr int tile_period = 48;
// OtherParameters.timestamp's text, as the module shows it (strftime's format).
constexpr const char *capture_time_format = "%Y:%m:%d %H:%M:%S";

} // namespace zub::core
