#pragma once

// thumbnail and a catalogue row's picture as operations of the native core (no
// pybind11): the embedded preview read by LibRaw and decoded here with libjpeg, so a
// caller gets pixels, or JPEG bytes known to decode, never a file's encoding to decode
// itself; or the half-size picture of the raw data.

#include "native/core/develop.hpp"

#include <libraw/libraw.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace zub::native::core {

// The embedded preview as dcraw_make_mem_thumb hands it out: a JPEG file (with an Exif
// block LibRaw adds where the camera's has none), or rows of 8-bit pixels.
struct Preview {
    bool jpeg = false;
    int width = 0; // LibRaw's record; for a JPEG, the sides its own header says
    int height = 0;
    int colours = 0;
    std::span<const unsigned char> data;
    std::shared_ptr<libraw_processed_image_t> image; // what `data` lies in
};

// A preview that does not decode, and why (libjpeg's words, or a bitmap's sizes).
struct Broken {
    std::string reason;
};

// LibRaw 0.20.2 leaves stack bytes in the GPS references of the Exif block it adds to a
// JPEG preview; they get the letters LibRaw means to write there.
void mend_gps_references(libraw_processed_image_t &image, const LibRaw &processor);

// unpack_thumb and dcraw_make_mem_thumb: the preview, the call that refused it, or
// (a JPEG whose header does not decode) Broken.
std::variant<Preview, Refusal, Broken> read_preview(LibRaw &processor);

// The preview's pixels in `sink`: a bitmap as it is, a JPEG decoded at the scale
// (1/1, 1/2, 1/4 or 1/8) Pillow's draft() would choose to fit `fit` pixels on the long
// edge, or at full size without it. Picture.bits is 8; colours 1, 3 or 4 (CMYK).
std::variant<Picture, Broken, NoRoom> preview_pixels(const Preview &preview, std::optional<int> fit,
                                                     ImageSink &sink);

// The preview JPEG decoded to its end, its pixels thrown away: empty if it decodes.
std::optional<Broken> verify_jpeg(const Preview &preview);

// How the operations reach the file again: open_file once more (LibRaw closed it on a
// damaged preview) and unpack (the processor's own, guarded one), each a LibRaw code.
struct FileSteps {
    std::function<int()> reopen;
    std::function<int()> unpack;
};

struct ThumbnailAsk {
    std::optional<int> size; // fit the long edge to it (the caller scales)
    bool fallback = false;   // the half-size picture when there is no preview that decodes
    bool as_stored = false;  // a JPEG preview's own bytes (no size, no other format asked)
    // The half-size picture's develop: DevelopOptions(half_size=True).params(), sent by
    // the caller (the defaults live there).
    std::span<const ParamSetting> half_size;
};

enum class Source { embedded, raw };

struct Thumbnail {
    Source source = Source::embedded;
    bool jpeg_bytes = false;   // picture.pixels hold the JPEG file's bytes, verified
    bool jpeg_preview = false; // the preview was a JPEG (the default output format)
    int flip = 0;              // imgdata.sizes.flip, which turns an embedded preview upright
    Picture picture;
};

// What thumbnails.make did in the reader: the preview (bytes or pixels) or, with
// `fallback`, the half-size picture when there is none that decodes.
std::variant<Thumbnail, Refusal, Broken, NoRoom>
thumbnail(LibRaw &processor, const ThumbnailAsk &ask, const FileSteps &steps, ImageSink &sink);

// A catalogue row's picture by its rule (thumbnails.upright_jpegs): the embedded preview
// unless its long edge is shorter than `largest` (the large view's), then the half-size
// picture where that is larger. Refusal when there is neither.
std::variant<Thumbnail, Refusal, NoRoom> row_picture(LibRaw &processor, int largest,
                                                     std::span<const ParamSetting> settings,
                                                     const FileSteps &steps, ImageSink &sink);

} // namespace zub::native::core

// The thumbnail operation of the reader, and a row's pictures (core/op.hpp).
namespace zub::core {

extern const Layout thumbnail_layout;
extern const Layout picture_layout;

// args {size: int|nil, fallback: bool, as_stored: bool, half_size: {params}}.
void thumbnail_op(Processor &processor, const Value &args, Packer &reply, Images &images);

// A row's "pictures" field: its picture by the catalogue's rule when args asks for
// pictures ([thumbnail size, large size or 0], with half_size: {params}) and the row's
// unpack, if asked, succeeded; nil otherwise, and when the file has no picture.
void write_row_pictures(Processor &processor, const Value &args, RecordWriter &row);

} // namespace zub::core
