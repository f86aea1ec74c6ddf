#pragma once

#include "native/core/op.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zub::core {

// A reply's first element.
enum Status : int { value_status = 0, refused_status = 1, no_memory_status = 2, fault_status = 3 };

// Lines an item's warnings keep at most; a file may report a data error per row.
constexpr std::size_t max_warnings = 64;

// Answers requests one after another with one kept processor, recycled after each.
class Answerer {
public:
    Answerer();
    ~Answerer();
    Answerer(const Answerer &) = delete;
    Answerer &operator=(const Answerer &) = delete;

    // Appends one reply, [status, value, warnings], for `op` on the file open at `fd`
    // (-1: the request came without one). `fd` stays open and unmoved.
    void answer(std::string_view op, int fd, const Value &args, Packer &out, Images &images);

private:
    std::unique_ptr<Processor> processor_;
    // LibRaw's own params, put back after each item: recycle() keeps a develop's.
    libraw_output_params_t default_params_;
};

// The descriptor of the item being answered on this thread (-1 between items): what an
// op opens again when LibRaw closed its file.
int current_descriptor();

// A FAULT reply, [3, message, []], for a request that cannot reach an op.
void write_fault(Packer &out, const std::string &message);

} // namespace zub::core
