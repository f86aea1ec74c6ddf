#include "native/processor_of.hpp"
#include "native/registration.hpp"

#include <libraw/libraw.h>

#include <cstring>
#include <memory>
#include <utility>

namespace zub::native {

namespace {

// imgdata.thumbnail without its buffer: the bytes come through make_mem_thumb.
struct Thumbnail {
    int format;
    unsigned width;
    unsigned height;
    int colors;
    unsigned length;
};

struct MemImageDeleter {
    void operator()(libraw_processed_image_t *image) const { LibRaw::dcraw_clear_mem(image); }
};

// LibRaw 0.20.2's tiff_head() takes the GPS latitude and longitude references of the Exif
// block it adds as the distance between two unrelated stack objects, so those two entries
// hold whatever the stack held (simple_dcraw -e writes other bytes on each run). They get
// the one-letter texts LibRaw means to write there, from gpsdata[29] and [30].
void mend_gps_references(libraw_processed_image_t &image, const Processor &processor) {
    constexpr std::size_t app1_head =
        10; // tiff_head()'s caller writes "\xff\xe1", size, "Exif\0\0"
    const std::size_t added = app1_head + sizeof(tiff_hdr);
    const unsigned *gpsdata = processor.imgdata.other.gpsdata;
    if (image.type != LIBRAW_IMAGE_JPEG || gpsdata[1] == 0 ||
        image.data_size != processor.imgdata.thumbnail.tlength + added) {
        return; // no Exif block of LibRaw's, or one without GPS entries
    }
    unsigned char *where = image.data + 2 + app1_head;
    tiff_hdr header;
    std::memcpy(&header, where, sizeof header);
    const std::pair<int, unsigned> references[] = {{1, gpsdata[29]}, {3, gpsdata[30]}};
    for (const auto &[tag, letter] : references) {
        libraw_tiff_tag &entry = header.gpst[tag];
        if (entry.tag != tag) return;
        entry.val.i = 0;
        entry.val.c[0] = static_cast<char>(letter);
        entry.count = letter != 0 ? 2 : 1;
    }
    std::memcpy(where, &header, sizeof header);
}

std::pair<int, py::bytes> make_mem_thumb(Processor &processor) {
    int code = LIBRAW_SUCCESS;
    const std::unique_ptr<libraw_processed_image_t, MemImageDeleter> image(
        processor.dcraw_make_mem_thumb(&code));
    if (!image) return {code == LIBRAW_SUCCESS ? LIBRAW_UNSPECIFIED_ERROR : code, py::bytes()};
    mend_gps_references(*image, processor);
    return {code, py::bytes(reinterpret_cast<const char *>(image->data), image->data_size)};
}

} // namespace

void register_thumbnail(py::module_ &module) {
    py::class_<Thumbnail>(module, "Thumbnail",
                          "imgdata.thumbnail as unpack_thumb() left it (its bytes through "
                          "make_mem_thumb())",
                          py::is_final())
        .def_readonly("format", &Thumbnail::format,
                      "LibRaw_thumbnail_formats: the THUMBNAIL_* constants")
        .def_readonly("width", &Thumbnail::width, "twidth: width in pixels (0 for some JPEGs)")
        .def_readonly("height", &Thumbnail::height, "theight: height in pixels (0 for some JPEGs)")
        .def_readonly("colors", &Thumbnail::colors, "tcolors: colour components")
        .def_readonly("length", &Thumbnail::length, "tlength: bytes LibRaw holds");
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
        "thumbnail",
        [](py::handle processor) {
            const libraw_thumbnail_t &record = processor_of(processor).imgdata.thumbnail;
            return Thumbnail{record.tformat, record.twidth, record.theight, record.tcolors,
                             record.tlength};
        },
        py::arg("processor"), "The processor's thumbnail record");
    module.def(
        "make_mem_thumb",
        [](py::handle processor) { return make_mem_thumb(processor_of(processor)); },
        py::arg("processor"),
        "LibRaw::dcraw_make_mem_thumb() after unpack_thumb(): (code, bytes), the bytes empty "
        "unless the code is 0. A JPEG as LibRaw hands it out (with an Exif block added where "
        "the camera's has none, and its GPS references mended), a bitmap as rows of 8-bit "
        "pixels.");
}

} // namespace zub::native
