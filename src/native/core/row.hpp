/*
 * Declares the catalogue row's record layout and its row operation.
 */
#pragma once

#include "native/core/op.hpp"

namespace zub::core {

extern const Layout row_layout;

void row_op(Processor &processor, const Value &args, Packer &reply, Images &images);

} // namespace zub::core
