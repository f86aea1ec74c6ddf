/*
 * Runs the reader's answering code inside this process and binds it to Python. `answer` turns a
 * Python dict into a `core::Value` tree and runs a thread-local `core::Answerer` with the GIL
 * released. It decodes the packed reply with msgpack and hands the image bytes placed during the
 * answer to Python as an `Arrays` buffer without a copy. `HeapImages` places each array at a
 * 64-byte aligned offset in one growing malloc'd block, and `take` moves that block out once the
 * answer is done. `layouts` describes every reply layout as nested tuples, and `reader_program`
 * finds the zub-reader program beside the loaded library.
 */
#include "native/core/answer.hpp"
#include "native/registration.hpp"
#include "records/layout_python.hpp"

#include <pybind11/stl.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace zub::native {

namespace {

// An in-process answer's image buffer: malloc'd memory, grown as arrays are placed,
// handed to Python as an Arrays object without a copy.
class HeapImages : public core::Images {
public:
    core::Placed place(std::size_t bytes) override {
        constexpr std::size_t alignment = 64; // as the reader places them
        // Rounds the used length up to the alignment: with 100 bytes used, the next array starts
        // at 128, and 30 bytes make the used length 158.
        const std::size_t start = (used_ + alignment - 1) / alignment * alignment;
        // Bounds start plus bytes, and the later doubling of the size, below overflow; too large a
        // request fails as a failed realloc would.
        if (bytes > SIZE_MAX / 2 - start) throw core::NoMemory{};
        const std::size_t needed = start + bytes;
        if (needed > size_) {
            // Grows to at least double the old size, so repeated small placements cost few
            // reallocations.
            const std::size_t size = std::max(needed, size_ * 2);
            void *grown = std::realloc(data_.get(), size);
            if (grown == nullptr) throw core::NoMemory{};
            // realloc has already freed or kept the old block, so the pointer is released before
            // the reset rather than freed a second time; on failure `data_` still owns the old
            // block.
            data_.release();
            data_.reset(static_cast<unsigned char *>(grown));
            size_ = size;
        }
        used_ = needed;
        // Callers get the offset as well as the pointer, because a later placement may move the
        // block while offsets stay valid.
        return {start, data_.get() + start};
    }

    struct Free {
        void operator()(unsigned char *data) const { std::free(data); }
    };
    using Memory = std::unique_ptr<unsigned char, Free>;

    // The arrays placed, for good.
    std::pair<Memory, std::size_t> take() { return {std::move(data_), used_}; }

private:
    Memory data_;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
};

// The image buffer of one answer: bytes the value's {"offset", "length"} count into.
struct Arrays {
    HeapImages::Memory data;
    std::size_t size;
};

core::Value to_value(py::handle object, int depth = 16) {
    // Each nesting level lowers depth, so at most 16 levels of lists and dicts below the top are
    // accepted.
    if (depth < 0) throw py::value_error("args nested too deep");
    if (object.is_none()) return {};
    // bool is tested before int, since a Python bool is also an int and would otherwise become an
    // integer.
    if (py::isinstance<py::bool_>(object)) return core::Value::of_bool(object.cast<bool>());
    if (py::isinstance<py::int_>(object)) return core::Value::of_int(object.cast<std::int64_t>());
    if (py::isinstance<py::float_>(object)) return core::Value::of_float(object.cast<double>());
    if (py::isinstance<py::str>(object)) return core::Value::of_str(object.cast<std::string>());
    if (py::isinstance<py::bytes>(object)) return core::Value::of_bin(object.cast<std::string>());
    if (py::isinstance<py::list>(object) || py::isinstance<py::tuple>(object)) {
        std::vector<core::Value> items;
        for (py::handle item : object)
            items.push_back(to_value(item, depth - 1));
        return core::Value::of_array(std::move(items));
    }
    if (py::isinstance<py::dict>(object)) {
        std::vector<std::pair<std::string, core::Value>> entries;
        for (const auto &[key, value] : object.cast<py::dict>()) {
            // Map keys must be str; any other key raises TypeError rather than being converted.
            if (!py::isinstance<py::str>(key)) throw py::type_error("args keys are str");
            entries.emplace_back(key.cast<std::string>(), to_value(value, depth - 1));
        }
        return core::Value::of_map(std::move(entries));
    }
    throw py::type_error(std::string("args hold plain values, not ") +
                         Py_TYPE(object.ptr())->tp_name);
}

py::tuple answer(const std::string &op, int fd, const py::dict &args) {
    const core::Value request = to_value(args);
    core::Packer out;
    HeapImages images;
    {
        py::gil_scoped_release released;
        // thread_local gives each calling thread its own answerer, which it reuses across calls,
        // so threads running without the GIL share none.
        thread_local core::Answerer answerer;
        answerer.answer(op, fd, request, out, images);
    }
    // Decoded as the caller decodes a reader's reply (left to the interpreter's end).
    static const auto *unpackb = new py::object(py::module_::import("msgpack").attr("unpackb"));
    // The memoryview reads the packer's bytes in place; `out` outlives the call. raw=False decodes
    // msgpack strings as str.
    const py::list reply = (*unpackb)(
        py::memoryview::from_memory(out.bytes().data(), static_cast<py::ssize_t>(out.size())),
        py::arg("raw") = false);
    // Taking the buffer moves its ownership into `Arrays`, so the Python object frees it when it
    // is collected.
    auto [memory, size] = images.take();
    return py::make_tuple(reply[0], reply[1], reply[2], Arrays{std::move(memory), size});
}

py::tuple field_tuple(const core::Field &field) {
    py::object detail = py::none();
    switch (field.kind) {
    case core::Kind::record:
        detail = py::str(field.record->name);
        break;
    case core::Kind::list:
        // A list's detail nests its element's own tuple, built by the same function, so nested
        // lists recurse.
        detail = py::make_tuple(field.length, field_tuple(*field.element));
        break;
    case core::Kind::array: {
        py::tuple shape(field.rank);
        for (std::size_t axis = 0; axis < field.rank; ++axis)
            shape[axis] = py::int_(field.shape[axis]);
        detail = py::make_tuple(field.dtype, shape);
        break;
    }
    default:
        break;
    }
    return py::make_tuple(field.name, core::kind_name(field.kind), field.nullable, detail);
}

py::dict layouts() {
    py::dict all;
    for (const core::Layout *layout : core::all_layouts()) {
        py::list fields;
        for (const core::Field &field : layout->fields)
            fields.append(field_tuple(field));
        // A repeated layout name raises instead of silently replacing the first layout's fields.
        if (all.contains(layout->name)) {
            throw std::logic_error(std::string("two reply layouts named ") + layout->name);
        }
        all[layout->name] = fields;
    }
    return all;
}

// The program beside this module's file.
std::string reader_program() {
    Dl_info info{};
    // dladdr on a function of this module yields the path of the shared object that holds it, not
    // the interpreter's.
    if (dladdr(reinterpret_cast<void *>(&reader_program), &info) == 0 ||
        info.dli_fname == nullptr) {
        throw std::runtime_error("the toolkit's native part cannot tell where it lies");
    }
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    // Keeps the path through its last slash; with no slash, only the program name is left.
    path.resize(slash == std::string::npos ? 0 : slash + 1);
    return path + "zub-reader";
}

} // namespace

void register_answer(py::module_ &module) {
    py::class_<Arrays>(module, "Arrays", py::buffer_protocol(), py::is_final(),
                       "The image buffer of one answer: the bytes its arrays' offsets count into")
        .def_buffer([](Arrays &arrays) {
            // The buffer is one-dimensional and read-only, one byte per item, as long as the used
            // bytes rather than the allocated size.
            return py::buffer_info(arrays.data.get(), 1,
                                   py::format_descriptor<unsigned char>::format(), 1,
                                   {static_cast<py::ssize_t>(arrays.size)}, {1}, false);
        });
    module.def("answer", &answer, py::arg("op"), py::arg("fd"), py::arg("args"),
               "(status, value, warnings, arrays) of op on the file open at fd, as the reader "
               "answers it (its reply decoded by msgpack), in this process; fd stays open");
    module.def("layouts", &layouts,
               "Every reply layout by name: [(field, kind, nullable, detail), ...]; detail is "
               "a record's layout name, a list's (length or 0, element), an array's (dtype, "
               "shape or ())");
    module.def("record_layouts", &fields::record_layouts,
               "The module's record classes by name: [(field, kind, dtype, shape, record), ...]");
    module.def("reader_program", &reader_program,
               "The path of the zub-reader program installed "
               "beside this module");
    module.attr("TILE_PERIOD") = core::tile_period;
    module.attr("CAPTURE_TIME_FORMAT") = core::capture_time_format;
    module.attr("VALUE") = int{core::value_status};
    module.attr("REFUSED") = int{core::refused_status};
    module.attr("NO_MEMORY") = int{core::no_memory_status};
    module.attr("FAULT") = int{core::fault_status};
}

} // namespace zub::native
