#include "module/properties.hpp"
#include "module/registration.hpp"
#include "processor/processor.hpp"

#include <string>

namespace zub {

namespace {

// The raw image as LibRaw stores it: 16-bit samples, raw_height rows of raw_width.
// Refuses any description that would reach past what LibRaw allocated.
py::buffer_info describe_raw_image(libraw_rawdata_t &record) {
    const py::ssize_t height = record.sizes.raw_height;
    const py::ssize_t width = record.sizes.raw_width;
    const auto samples = static_cast<std::size_t>(height * width);
    if (record.raw_image == nullptr) {
        if (samples != 0) {
            throw py::buffer_error("this record holds no single-channel raw image (raw_image is "
                                   "null) although its sizes describe " +
                                   std::to_string(height) + "x" + std::to_string(width) +
                                   " samples");
        }
        return py::buffer_info(nullptr, 1, "B", 2, {0, 0}, {0, 1});
    }
    const Processor *owner = Processor::owning(record);
    const std::size_t capacity = owner ? owner->raw_capacity(record.raw_image) : 0;
    if (samples > capacity) {
        throw py::buffer_error("sizes ask for " + std::to_string(height) + "x" +
                               std::to_string(width) + " samples but LibRaw allocated " +
                               std::to_string(capacity) + " for this raw image");
    }
    return py::buffer_info(record.raw_image, {height, width}, {width * 2, py::ssize_t{2}});
}

// pybind11 reports a failed request as "Error getting buffer" caused by ours:
// surface our own error, which says why.
void surface_cause() {
    py::error_already_set raised;
    py::object cause = raised.value().attr("__cause__");
    if (cause.is_none()) {
        raised.restore();
        return;
    }
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(cause.ptr())), cause.ptr());
}

Processor *exporting_processor(PyObject *object, const Py_buffer *view) {
    if (view->buf == nullptr) return nullptr;
    return Processor::owning(py::cast<libraw_rawdata_t &>(py::handle(object)));
}

// pybind11's slots wrapped to count exports, so the processor can refuse to free
// memory that a consumer still sees.
int get_raw_buffer(PyObject *object, Py_buffer *view, int flags) {
    if (py::detail::pybind11_getbuffer(object, view, flags) != 0) {
        surface_cause();
        return -1;
    }
    if (Processor *owner = exporting_processor(object, view)) owner->buffer_exported();
    return 0;
}

void release_raw_buffer(PyObject *object, Py_buffer *view) {
    if (Processor *owner = exporting_processor(object, view)) owner->buffer_released();
    py::detail::pybind11_releasebuffer(object, view);
}

} // namespace

void register_raw_data(py::module_ &module) {
    using R = libraw_rawdata_t;
    py::class_<R> cls(module, "RawData", py::buffer_protocol());
    cls.def(py::init<>());
    def_record(cls, "sizes", &R::sizes, "class libraw_image_sizes_t: Image Dimensions");
    cls.def_buffer(&describe_raw_image);
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    type->tp_as_buffer->bf_getbuffer = &get_raw_buffer;
    type->tp_as_buffer->bf_releasebuffer = &release_raw_buffer;
}

} // namespace zub
