// A test extension over the pybind11-free core: the field tables' visitor and layout
// export, and a processor of its own that opens descriptors, as the reader program does.
// tests/support.py (core_probe) builds it against the module's LibRaw.

#include "processor/descriptor_stream.hpp"
#include "processor/processor.hpp"
#include "records/layout_python.hpp"
#include "records/tables.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <vector>

namespace py = pybind11;
using zub::fields::Field;

namespace {

// A record's values as plain Python values, written only through the visitor: what a
// serialiser of the reader's replies gets. Texts are bytes, arrays NumPy arrays of the
// layout's dtype and shape made from the raw bytes, timestamps the seconds.
struct ToPython {
    py::dict values;

    template <class T> void scalar(const Field &field, T value) { values[field.name] = value; }
    void text(const Field &field, std::string_view bytes) {
        values[field.name] = py::bytes(bytes.data(), bytes.size());
    }
    void array(const Field &field, std::span<const std::byte> bytes) {
        std::vector<py::ssize_t> shape(field.shape.begin(), field.shape.begin() + field.rank);
        py::array array(py::dtype(zub::fields::dtype_name(field.dtype)), shape);
        if (static_cast<std::size_t>(array.nbytes()) != bytes.size()) {
            throw std::logic_error(std::string(field.name) + ": the layout's shape and dtype "
                                                             "do not hold the field's bytes");
        }
        std::memcpy(array.mutable_data(), bytes.data(), bytes.size());
        values[field.name] = array;
    }
    template <class Nested> void record(const Field &field, const Nested &nested) {
        ToPython inner;
        zub::fields::visit(nested, inner);
        values[field.name] = inner.values;
    }
    void timestamp(const Field &field, std::int64_t seconds) { values[field.name] = seconds; }
};

template <class Record> py::dict values_of(const Record &record) {
    ToPython writer;
    zub::fields::visit(record, writer);
    return writer.values;
}

// The C++ record behind one of the module's record objects, found through its Python
// class (the module's type information is its own), as the native part finds processors.
py::dict record_values(py::handle object) {
    const auto *info = py::detail::get_type_info(Py_TYPE(object.ptr()));
    py::detail::type_caster_generic caster(info);
    if (info == nullptr || !caster.load(object, false) || caster.value == nullptr) {
        throw py::type_error("not a record of zub_libraw");
    }
    const std::string name = py::str(py::type::handle_of(object).attr("__name__"));
    py::object found = py::none();
    zub::fields::for_each_record([&]<class Record>() {
        if (name == zub::fields::Table<Record>::class_name) {
            found = values_of(*static_cast<const Record *>(caster.value));
        }
    });
    if (found.is_none()) throw py::type_error("no field table for " + name);
    return found;
}

// The processor, and where the file's raw data ends by what LibRaw parsed.
struct ProbeProcessor : zub::Processor {
    INT64 raw_data_end() const {
        const auto &unpacker = libraw_internal_data.unpacker_data;
        return unpacker.data_offset + INT64{unpacker.data_size};
    }
};

} // namespace

// The stream's stdio-like calls, one by one, to compare with the C library's on a FILE *.
void bind_stream(py::module_ &module) {
    using zub::DescriptorStream;
    py::class_<DescriptorStream>(module, "Stream", py::module_local())
        .def(py::init<int, INT64>())
        .def("read",
             [](DescriptorStream &self, std::size_t size, std::size_t count) {
                 std::string data(size * count, '\0');
                 const int items = self.read(data.data(), size, count);
                 return py::make_tuple(items, py::bytes(data.data(), std::size_t(items) * size));
             })
        .def("seek", &DescriptorStream::seek)
        .def("tell", &DescriptorStream::tell)
        .def("get_char", &DescriptorStream::get_char)
        .def("gets",
             [](DescriptorStream &self, int size) -> py::object {
                 std::string text(std::size_t(std::max(size, 1)), '\x7f');
                 if (self.gets(text.data(), size) == nullptr) return py::none();
                 return py::bytes(text.c_str());
             })
        .def("scan_int",
             [](DescriptorStream &self) {
                 int value = -1;
                 const int converted = self.scanf_one("%d", &value);
                 return py::make_tuple(converted, value);
             })
        .def("scan_float",
             [](DescriptorStream &self) {
                 float value = -1;
                 const int converted = self.scanf_one("%f", &value);
                 return py::make_tuple(converted, value);
             })
        .def("eof", &DescriptorStream::eof);
}

PYBIND11_MODULE(core_probe, module) {
    bind_stream(module);
    module.def("record_layouts", &zub::fields::record_layouts);
    module.def("record_values", &record_values);
    py::class_<ProbeProcessor>(module, "Processor", py::module_local())
        .def(py::init<>())
        .def("open_file", &zub::Processor::open_file_guarded)
        .def("open_descriptor", &zub::Processor::open_descriptor_guarded)
        .def("unpack", &zub::Processor::unpack_guarded)
        .def("raw_data_end", &ProbeProcessor::raw_data_end)
        .def("records", [](const ProbeProcessor &self) { return values_of(self.imgdata); })
        .def("raw_image", [](const ProbeProcessor &self) -> py::object {
            const auto &raw = self.imgdata.rawdata;
            if (raw.raw_image == nullptr) return py::none();
            return py::bytes(reinterpret_cast<const char *>(raw.raw_image),
                             std::size_t{raw.sizes.raw_height} * raw.sizes.raw_width * 2);
        });
}
