#include "native/core/develop.hpp"
#include "native/develop_params.hpp"
#include "native/processor_of.hpp"
#include "native/registration.hpp"

#include <libraw/libraw.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace zub::native {

namespace {

// The buffer `allocate` returned, checked to be writable, contiguous and of the size
// the image needs.
void *writable(py::object &image, std::size_t bytes) {
    Py_buffer view;
    if (PyObject_GetBuffer(image.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
        throw py::error_already_set();
    }
    const std::unique_ptr<Py_buffer, void (*)(Py_buffer *)> release(&view, PyBuffer_Release);
    if (static_cast<std::size_t>(view.len) != bytes) {
        throw py::value_error("the buffer for the developed image holds " +
                              std::to_string(view.len) + " bytes, not the " +
                              std::to_string(bytes) + " it needs");
    }
    return view.buf; // the object keeps it: `image` holds a reference
}

// The picture's room: the buffer allocate(height, width, colours, bits) returns, asked
// once dcraw_process has said the picture's layout.
class AllocatedSink final : public core::ImageSink {
public:
    AllocatedSink(LibRaw &processor, const py::function &allocate)
        : processor_(processor), allocate_(allocate) {}

    core::Room room(std::size_t bytes) override {
        int width = 0, height = 0, colors = 0, bits = 0;
        processor_.get_mem_image_format(&width, &height, &colors, &bits);
        image = allocate_(height, width, colors, bits);
        return {static_cast<unsigned char *>(writable(image, bytes)), 0};
    }

    py::object image = py::none();

private:
    LibRaw &processor_;
    const py::function &allocate_;
};

// dcraw_process with `options` written into imgdata.params, then copy_mem_image into
// the buffer allocate(height, width, colours, bits) returns. The GIL stays held, as in
// the module's own calls: another thread could otherwise recycle the processor mid-way.
std::tuple<int, py::object, py::bytes> develop(py::handle handle, const py::dict &options,
                                               const py::function &allocate) {
    Processor &processor = processor_of(handle);
    const auto settings = settings_of(options);
    AllocatedSink sink(processor, allocate);
    const auto made = core::develop(processor, settings, sink);
    if (const auto *refused = std::get_if<core::Refusal>(&made)) {
        return {refused->code, py::none(), py::bytes()};
    }
    const auto profile = core::output_profile(processor);
    return {LIBRAW_SUCCESS, sink.image,
            py::bytes(reinterpret_cast<const char *>(profile.data()), profile.size())};
}

// The core's table, for the tests that hold DevelopOptions.params() to it: each field's
// name and whether it takes whole numbers ("int") or any ("float").
py::dict develop_params() {
    py::dict table;
    for (const core::DevelopParam &param : core::develop_params()) {
        table[py::str(param.name.data(), param.name.size())] = param.integer ? "int" : "float";
    }
    return table;
}

} // namespace

void register_develop(py::module_ &module) {
    // Set before open_file, as dcraw_emu sets them: LibRaw's identify reads some (the
    // file's colour matrix by use_camera_matrix and use_camera_wb; an even size for
    // half_size, threshold and aber).
    module.def(
        "set_params",
        [](py::handle processor, const py::dict &options) {
            core::write_params(processor_of(processor).imgdata.params, settings_of(options));
        },
        py::arg("processor"), py::arg("options"),
        "Write `options` (imgdata.params fields by name, as develop() takes them) into the "
        "processor's params, to stay: for open_file, which reads some of them.");
    module.def("develop", &develop, py::arg("processor"), py::arg("options"), py::arg("allocate"),
               "LibRaw::dcraw_process() on an unpacked processor with `options` (imgdata.params "
               "fields by name: user_qual, gamm[0], ...) set for it, then copy_mem_image() into "
               "allocate(height, width, colours, bits): (code, that buffer or None, the output "
               "ICC profile or b''). Afterwards the processor reads as after unpack: its "
               "params, sizes, colour data and progress are put back and the processed image "
               "freed.");
    module.def("develop_params", &develop_params,
               "The imgdata.params fields develop() and set_params() take: name to \"int\" "
               "(whole numbers only) or \"float\".");
}

} // namespace zub::native
