/*
 * Binds LibRaw's embedded-preview calls for Python, on processors that processor_of finds behind a
 * Python handle. unpack_thumb, preview_record and make_mem_thumb wrap LibRaw's calls one for one,
 * copying the preview record and the made image out of LibRaw's memory. row_picture_of runs
 * core::row_picture with a sink that puts each picture in a bytearray of its own and with steps
 * that reopen and unpack the file through the processor's Python methods, then turns the result
 * into a (status, value) tuple. unpack_thumb and row_picture_of refuse to run while a buffer of
 * the raw image is exported.
 */
#include "native/core/thumbnail.hpp"
#include "native/develop_params.hpp"
#include "native/processor_of.hpp"
#include "native/registration.hpp"

#include <libraw/libraw.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zub::native {

namespace {

// imgdata.thumbnail (LibRaw's record of the embedded preview) without its buffer: the
// bytes come through make_mem_thumb.
struct PreviewRecord {
    // Copies of the record's fields, taken when preview_record is called, so later LibRaw calls do
    // not change them.
    int format;
    unsigned width;
    unsigned height;
    int colors;
    unsigned length;
};

// Hands the image back to dcraw_clear_mem, so it is freed on every path out of make_mem_thumb,
// exceptions included.
struct MemImageDeleter {
    void operator()(libraw_processed_image_t *image) const { LibRaw::dcraw_clear_mem(image); }
};

std::pair<int, py::bytes> make_mem_thumb(Processor &processor) {
    int code = LIBRAW_SUCCESS;
    const std::unique_ptr<libraw_processed_image_t, MemImageDeleter> image(
        processor.dcraw_make_mem_thumb(&code));
    // A null image with code 0 becomes LIBRAW_UNSPECIFIED_ERROR, so Python never sees success
    // paired with empty bytes.
    if (!image) return {code == LIBRAW_SUCCESS ? LIBRAW_UNSPECIFIED_ERROR : code, py::bytes()};
    // Applied to the image before py::bytes copies data_size bytes of it.
    core::mend_gps_references(*image, processor);
    return {code, py::bytes(reinterpret_cast<const char *>(image->data), image->data_size)};
}

// Each picture in a bytearray of its own, which the value hands out.
class ByteArraySink final : public core::ImageSink {
public:
    // A null source makes a bytearray of `bytes` bytes for the caller to fill; the owned reference
    // goes into arrays_, and the room's second field is its index there, which holding reads back
    // as picture.offset.
    core::Room room(std::size_t bytes) override {
        PyObject *made = PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes));
        if (made == nullptr) throw py::error_already_set();
        arrays_.push_back(py::reinterpret_steal<py::object>(made));
        return {reinterpret_cast<unsigned char *>(PyByteArray_AsString(made)), arrays_.size() - 1};
    }

    // The array of a picture's room.
    const py::object &holding(const core::Picture &picture) const {
        // at() throws std::out_of_range for an offset that no room handed out.
        return arrays_.at(picture.offset);
    }

private:
    std::vector<py::object> arrays_;
};

// The module's processor reached again through its own guarded calls: open_file on the
// name it was opened with, and unpack.
core::FileSteps steps_of(py::handle processor, const std::string &name) {
    // py::handle holds no reference, so these steps are valid only while the processor object
    // lives, as it does throughout row_picture_of. The name goes back as bytes, and a non-int
    // result makes cast throw.
    return {[processor, name] { return processor.attr("open_file")(py::bytes(name)).cast<int>(); },
            [processor] { return processor.attr("unpack")().cast<int>(); }};
}

// A reply's statuses and the row's picture as the reader's `row` op writes it.
constexpr int value_status = 0, refused_status = 1, no_memory_status = 2;

py::tuple reply_of(const std::variant<core::Thumbnail, core::Refusal, core::NoRoom> &made,
                   const ByteArraySink &sink) {
    // Refusal becomes (1, {call, code}), NoRoom (2, None), and a Thumbnail (0, dict) whose data is
    // the sink's bytearray itself, not a copy.
    if (const auto *refusal = std::get_if<core::Refusal>(&made)) {
        py::dict value;
        value["call"] = refusal->call;
        value["code"] = refusal->code;
        return py::make_tuple(refused_status, value);
    }
    if (std::holds_alternative<core::NoRoom>(made))
        return py::make_tuple(no_memory_status, py::none());
    const auto &picture = std::get<core::Thumbnail>(made);
    py::dict value;
    value["source"] = picture.source == core::Source::raw ? "raw" : "embedded";
    value["preview_jpeg"] = picture.jpeg_preview;
    value["flip"] = picture.flip;
    value["width"] = picture.picture.width;
    value["height"] = picture.picture.height;
    value["colours"] = picture.picture.colours;
    value["data"] = sink.holding(picture.picture);
    return py::make_tuple(value_status, value);
}

// On a damaged preview LibRaw recycles the processor, raw image and all.
void refuse_exported(const Processor &processor) {
    if (processor.buffers_exported()) {
        throw py::buffer_error(
            "unpack_thumb() frees the raw image when the preview is damaged, and a "
            "buffer of it is exported; release the memoryview or array first, or copy "
            "it (numpy.array(imgdata.rawdata))");
    }
}

py::tuple row_picture_of(py::handle handle, const std::string &name, int largest,
                         const py::dict &half_size) {
    // Checks run before any LibRaw work: an exported buffer, half_size converted by settings_of,
    // then `largest` below 1, so 0 raises ValueError.
    Processor &processor = processor_of(handle);
    refuse_exported(processor);
    const auto settings = settings_of(half_size);
    if (largest < 1) throw py::value_error("largest must be above 0");
    ByteArraySink sink;
    // The sink dies on return, but the dict holds its own references to the bytearrays, which
    // keeps them alive.
    return reply_of(core::row_picture(processor, largest, settings, steps_of(handle, name), sink),
                    sink);
}

} // namespace

void register_thumbnail(py::module_ &module) {
    py::class_<PreviewRecord>(module, "PreviewRecord",
                              "imgdata.thumbnail, LibRaw's record of the embedded preview, as "
                              "unpack_thumb() left it (its bytes through make_mem_thumb())",
                              py::is_final())
        .def_readonly("format", &PreviewRecord::format,
                      "LibRaw_thumbnail_formats: the THUMBNAIL_* constants")
        .def_readonly("width", &PreviewRecord::width, "twidth: width in pixels (0 for some JPEGs)")
        .def_readonly("height", &PreviewRecord::height,
                      "theight: height in pixels (0 for some JPEGs)")
        .def_readonly("colors", &PreviewRecord::colors, "tcolors: colour components")
        .def_readonly("length", &PreviewRecord::length, "tlength: bytes LibRaw holds");
    // Exposed as plain ints to compare with PreviewRecord.format.
    module.attr("THUMBNAIL_UNKNOWN") = int{LIBRAW_THUMBNAIL_UNKNOWN};
    module.attr("THUMBNAIL_JPEG") = int{LIBRAW_THUMBNAIL_JPEG};
    module.attr("THUMBNAIL_BITMAP") = int{LIBRAW_THUMBNAIL_BITMAP};
    module.attr("THUMBNAIL_BITMAP16") = int{LIBRAW_THUMBNAIL_BITMAP16};
    module.attr("THUMBNAIL_LAYER") = int{LIBRAW_THUMBNAIL_LAYER};
    module.attr("THUMBNAIL_ROLLEI") = int{LIBRAW_THUMBNAIL_ROLLEI};

    // The GIL stays held, as in the module's own calls: another thread could otherwise
    // open a file on the same processor while LibRaw reads its stream.
    module.def(
        "unpack_thumb",
        [](py::handle processor) {
            Processor &self = processor_of(processor);
            // On a damaged preview LibRaw recycles the processor, raw image and all.
            if (self.buffers_exported()) {
                throw py::buffer_error(
                    "unpack_thumb() frees the raw image when the preview is damaged, and a "
                    "buffer of it is exported; release the memoryview or array first, or copy "
                    "it (numpy.array(imgdata.rawdata))");
            }
            return self.unpack_thumb();
        },
        py::arg("processor"),
        "LibRaw::unpack_thumb() on the processor's open file: a LibRaw return code. A fatal one "
        "(below -100000) means LibRaw closed the file and freed what it had read of it.");
    module.def(
        "preview_record",
        [](py::handle processor) {
            // A reference into the processor's imgdata; its fields are copied into the
            // PreviewRecord returned.
            const libraw_thumbnail_t &record = processor_of(processor).imgdata.thumbnail;
            return PreviewRecord{record.tformat, record.twidth, record.theight, record.tcolors,
                                 record.tlength};
        },
        py::arg("processor"), "The processor's record of its embedded preview (imgdata.thumbnail)");
    module.def(
        "make_mem_thumb",
        [](py::handle processor) { return make_mem_thumb(processor_of(processor)); },
        py::arg("processor"),
        "LibRaw::dcraw_make_mem_thumb() after unpack_thumb(): (code, bytes), the bytes empty "
        "unless the code is 0. A JPEG as LibRaw hands it out (with an Exif block added where "
        "the camera's has none, and its GPS references mended), a bitmap as rows of 8-bit "
        "pixels.");
    module.def("row_picture_of", &row_picture_of, py::arg("processor"), py::arg("name"),
               py::arg("largest"), py::arg("half_size"),
               "A catalogue row's picture by the catalogue's rule (thumbnails.upright_jpegs): "
               "(status, value) as the reader's row op replies: status 0 with the picture "
               "{source, preview_jpeg, flip, width, height, colours, data}, 1 {call, code}, "
               "2 None (no memory). For rows read by the module's processors.");
}

} // namespace zub::native
