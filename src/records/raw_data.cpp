#include "module/properties.hpp"
#include "module/registration.hpp"
#include "processor/processor.hpp"

#include <memory>
#include <string>

namespace zub {

namespace {

// What an exported view points at; lives in Py_buffer::internal until the release.
struct ExportedLayout {
    Py_ssize_t shape[2];
    Py_ssize_t strides[2];
    Processor *owner; // the processor whose memory is exposed, or null for none
};

struct RawImage {
    void *samples;
    Py_ssize_t itemsize;
    const char *format;
    Py_ssize_t height;
    Py_ssize_t width;
};

// The raw image as LibRaw stores it: 16-bit samples, raw_height rows of raw_width.
// Refuses any description that would reach past what LibRaw allocated.
RawImage describe_raw_image(const libraw_rawdata_t &record) {
    const Py_ssize_t height = record.sizes.raw_height;
    const Py_ssize_t width = record.sizes.raw_width;
    const auto samples = static_cast<std::size_t>(height * width);
    if (record.raw_image == nullptr) {
        if (samples != 0) {
            throw py::buffer_error("this record holds no single-channel raw image (raw_image is "
                                   "null) although its sizes describe " +
                                   std::to_string(height) + "x" + std::to_string(width) +
                                   " samples");
        }
        return {nullptr, 1, "B", 0, 0};
    }
    const Processor *owner = Processor::owning(record);
    const std::size_t capacity = owner ? owner->raw_capacity(record.raw_image) : 0;
    if (samples > capacity) {
        throw py::buffer_error("sizes ask for " + std::to_string(height) + "x" +
                               std::to_string(width) + " samples but LibRaw allocated " +
                               std::to_string(capacity) + " for this raw image");
    }
    return {record.raw_image, 2, "H", height, width};
}

bool requested(int flags, int flag) { return (flags & flag) == flag; }

// Grants a request exactly as CPython's rules for exporters (and its own memoryview)
// do, or refuses it: rows follow each other without gaps, so C and ANY contiguity
// always hold, Fortran order only for a single row or column.
void fill_view(PyObject *object, Py_buffer *view, int flags) {
    auto &record = py::cast<libraw_rawdata_t &>(py::handle(object));
    const RawImage image = describe_raw_image(record);
    auto layout = std::make_unique<ExportedLayout>(
        ExportedLayout{{image.height, image.width},
                       {image.width * image.itemsize, image.itemsize},
                       image.samples ? Processor::owning(record) : nullptr});
    view->buf = image.samples;
    view->itemsize = image.itemsize;
    view->len = image.height * image.width * image.itemsize;
    view->readonly = 0;
    view->ndim = 2;
    view->format = const_cast<char *>(image.format);
    view->shape = layout->shape;
    view->strides = layout->strides;
    view->suboffsets = nullptr;
    if (requested(flags, PyBUF_F_CONTIGUOUS) && !PyBuffer_IsContiguous(view, 'F')) {
        throw py::buffer_error("the raw image is stored row by row, so it is Fortran-contiguous "
                               "only as a single row or column");
    }
    if (!requested(flags, PyBUF_STRIDES)) view->strides = nullptr;
    if (!requested(flags, PyBUF_ND)) {
        if (requested(flags, PyBUF_FORMAT)) {
            throw py::buffer_error("a request for plain bytes (without PyBUF_ND) cannot ask for "
                                   "the format as well");
        }
        view->ndim = 1;
        view->shape = nullptr;
    }
    if (!requested(flags, PyBUF_FORMAT)) view->format = nullptr;
    if (layout->owner) layout->owner->buffer_exported();
    view->internal = layout.release();
    view->obj = Py_NewRef(object);
}

int get_raw_buffer(PyObject *object, Py_buffer *view, int flags) {
    view->obj = nullptr;
    try {
        fill_view(object, view, flags);
        return 0;
    } catch (...) {
        py::detail::try_translate_exceptions();
        return -1;
    }
}

void release_raw_buffer(PyObject *, Py_buffer *view) {
    const std::unique_ptr<ExportedLayout> layout(static_cast<ExportedLayout *>(view->internal));
    if (layout->owner) layout->owner->buffer_released();
}

// The slots are part of the type from the start, so no subclass ever sees others.
void install_raw_buffer(PyHeapTypeObject *type) {
    type->as_buffer.bf_getbuffer = &get_raw_buffer;
    type->as_buffer.bf_releasebuffer = &release_raw_buffer;
}

} // namespace

void register_raw_data(py::module_ &module) {
    def_record_class<libraw_rawdata_t>(module, py::buffer_protocol(),
                                       py::custom_type_setup(&install_raw_buffer));
}

} // namespace zub
