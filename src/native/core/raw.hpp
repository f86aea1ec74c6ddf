#pragma once

#include "native/core/op.hpp"

namespace zub::core {

extern const Layout &raw_layout;

// IsolatedReader.read(): the records after open_file (and after unpack when asked), the
// colour table, the raw image when asked.
void raw_op(Processor &processor, const Value &args, Packer &reply, Images &images);

} // namespace zub::core
