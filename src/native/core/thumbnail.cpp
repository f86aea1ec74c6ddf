/*
 * Turns a raw file's embedded preview into pixels or verified JPEG bytes, or falls back to a
 * half-size develop of the raw data, and writes the result as a reply record. read_preview runs
 * unpack_thumb and dcraw_make_mem_thumb, mends the GPS letters of LibRaw's Exif block, and reads a
 * JPEG's own sides. preview_pixels and verify_jpeg then decode with libjpeg, with errors caught
 * through setjmp/longjmp. thumbnail and row_picture pick between that preview and half_size_of,
 * which may reopen and unpack the file. Both share the processor's progress flags and an ImageSink
 * that places every output buffer.
 */
#include "native/core/thumbnail.hpp"

#include "native/core/answer.hpp"
#include "native/core/fields.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <jpeglib.h>
// after jpeglib.h, which it needs
#include <jerror.h>

namespace zub::native::core {

namespace {

// libjpeg's errors, and a file cut short (which libjpeg only warns of, filling the rest
// in grey), end the decode with libjpeg's message, as Pillow refuses a truncated file.
struct JpegErrors {
    // First member, so the jpeg_error_mgr pointer that libjpeg holds in info->err can be cast back
    // to the whole JpegErrors in fail_decode.
    jpeg_error_mgr manager;
    // Armed by decode_jpeg before any libjpeg call; fail_decode jumps back to it.
    std::jmp_buf jump;
    // decode_jpeg returns a pointer into this buffer, so its reason stays readable only while the
    // Decoder lives.
    char message[JMSG_LENGTH_MAX];
};

// Installed as error_exit: it formats the pending message into the buffer, then longjmps, so
// libjpeg never regains control after an error.
[[noreturn]] void fail_decode(j_common_ptr info) {
    auto *errors = reinterpret_cast<JpegErrors *>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

// Installed as emit_message, replacing the default, so other warnings and trace messages are
// dropped unprinted. Only a warning (negative level) about data ending early is made fatal.
void on_message(j_common_ptr info, int level) {
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) fail_decode(info);
}

// Keeps the decompress struct next to the error manager its err field points into. Copying is
// deleted because a copy's err would still point at the original. The destructor frees libjpeg's
// state on every exit, including after a longjmp, since the Decoder lives outside decode_jpeg's
// frame.
struct Decoder {
    jpeg_decompress_struct info{};
    JpegErrors errors{};

    Decoder() {
        info.err = jpeg_std_error(&errors.manager);
        errors.manager.error_exit = fail_decode;
        errors.manager.emit_message = on_message;
    }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;
    ~Decoder() { jpeg_destroy_decompress(&info); }
};

// What a decode is for: its sides only, its pixels into a sink, or to its end unkept.
enum class Decode { header, pixels, verify };

// Sides and colours of the decode, and for Decode::pixels where in the sink the pixels lie.
// no_room tells an exhausted sink apart from a file that does not decode.
struct Decoded {
    int width = 0;
    int height = 0;
    int colours = 0;
    unsigned char *pixels = nullptr;
    std::size_t offset = 0;
    std::size_t bytes = 0;
    bool no_room = false;
};

// A JPEG decoded as Pillow decodes it (libjpeg's defaults: the integer IDCT, fancy
// upsampling) at 1/`denominator` scale: null, or why it does not decode (in the
// decoder's message buffer or a literal). Only plain data lives across the setjmp, and
// a verification's one row is libjpeg's own memory.
const char *decode_jpeg(Decoder &decoder, std::span<const unsigned char> data, Decode purpose,
                        unsigned denominator, ImageSink *sink, Decoded &decoded) {
    // setjmp must come before jpeg_create_decompress. Any later libjpeg error returns here with
    // the formatted message, and the Decoder's destructor cleans up.
    jpeg_decompress_struct &info = decoder.info;
    if (setjmp(decoder.errors.jump) != 0) return decoder.errors.message;
    jpeg_create_decompress(&info);
    // libjpeg reads straight from the caller's span, which must outlive the decode.
    jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return "no image in the JPEG";
    // Full-scale sides from the header; a header-only decode stops here with them.
    decoded.width = static_cast<int>(info.image_width);
    decoded.height = static_cast<int>(info.image_height);
    if (purpose == Decode::header) return nullptr;
    // The output colour space follows the component count. Other counts are refused with a reason
    // written into the same message buffer.
    switch (info.num_components) {
    case 1:
        info.out_color_space = JCS_GRAYSCALE;
        break;
    case 3:
        info.out_color_space = JCS_RGB;
        break;
    case 4:
        info.out_color_space = JCS_CMYK;
        break;
    default:
        std::snprintf(decoder.errors.message, JMSG_LENGTH_MAX, "a JPEG of %d components",
                      info.num_components);
        return decoder.errors.message;
    }
    // libjpeg scales by scale_num/scale_denom. For example, a 1600x1200 JPEG with denominator 4
    // gives a 400x300 output.
    info.scale_num = 1;
    info.scale_denom = denominator;
    jpeg_start_decompress(&info);
    // After jpeg_start_decompress, the sides are replaced by the scaled output's.
    decoded.width = static_cast<int>(info.output_width);
    decoded.height = static_cast<int>(info.output_height);
    decoded.colours = info.output_components;
    // Bytes in one output row; 400 pixels of 3 components give 1200.
    const std::size_t stride = std::size_t(info.output_width) * std::size_t(info.output_components);
    JSAMPARRAY row = nullptr;
    if (purpose == Decode::pixels) {
        // The whole image is placed in the sink at once: 1200 x 300 = 360000 bytes in the example.
        decoded.bytes = stride * info.output_height;
        const Room room = sink->room(decoded.bytes);
        if (room.data == nullptr) {
            decoded.no_room = true;
            return "no room";
        }
        decoded.pixels = room.data;
        decoded.offset = room.offset;
    } else {
        row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                        static_cast<JDIMENSION>(stride), 1);
    }
    // One scanline per call. A verification overwrites its single row each time; a pixel decode
    // writes each row at its offset in the sink's block.
    while (info.output_scanline < info.output_height) {
        JSAMPROW line = row != nullptr ? row[0] : decoded.pixels + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &line, 1);
    }
    // Reading past the data's end raises the EOF warning that on_message turns into a failure, so
    // a cut-short file fails somewhere in this loop or in the finish.
    jpeg_finish_decompress(&info);
    // decoded.bytes stays 0 when verifying, so this inversion only touches pixels of a
    // Decode::pixels run.
    if (info.out_color_space == JCS_CMYK) { // Adobe's inverted CMYK, as Pillow takes it
        for (std::size_t index = 0; index < decoded.bytes; ++index) {
            decoded.pixels[index] = static_cast<unsigned char>(255 - decoded.pixels[index]);
        }
    }
    return nullptr;
}

// The same, the reason as text.
bool decode_jpeg(std::span<const unsigned char> data, Decode purpose, unsigned denominator,
                 ImageSink *sink, Decoded &decoded, std::string &reason) {
    // A fresh Decoder per call, so its destructor frees libjpeg's state whether the decode ended
    // normally or by longjmp.
    Decoder decoder;
    const char *why = decode_jpeg(decoder, data, purpose, denominator, sink, decoded);
    // Copied into the string before the Decoder, and with it the message buffer, is destroyed.
    if (why != nullptr) reason = why;
    return why == nullptr;
}

// The scale Pillow's JpegImageFile.draft() picks to fit `fit` pixels on the long edge:
// the largest of 1/8, 1/4, 1/2 that still leaves both sides at least the box's.
unsigned draft_denominator(int width, int height, std::optional<int> fit) {
    // Without a fit, the JPEG is decoded at full size.
    if (!fit) return 1;
    // For example, 1600x1200 with fit 256: scale 0.16, wanted 256x192, ratio min(1600/256,
    // 1200/192) = min(6, 6) = 6 after integer division. That picks 4, giving 400x300. A fit larger
    // than the long edge makes the ratio 0 and keeps 1.
    const double scale = double(*fit) / double(std::max(width, height));
    const auto wanted_width = static_cast<long>(std::ceil(double(width) * scale));
    const auto wanted_height = static_cast<long>(std::ceil(double(height) * scale));
    const long ratio = std::min(width / wanted_width, height / wanted_height);
    for (const unsigned denominator : {8U, 4U, 2U}) {
        if (ratio >= denominator) return denominator;
    }
    return 1;
}

// Deleter for the shared_ptr that holds dcraw_make_mem_thumb's image, releasing it through
// LibRaw's own call.
struct MemImageDeleter {
    void operator()(libraw_processed_image_t *image) const { LibRaw::dcraw_clear_mem(image); }
};

// The half-size picture of the raw data: the file opened again if LibRaw `closed` it,
// unpacked unless it is already, developed with `settings`.
std::variant<Picture, Refusal, NoRoom> half_size_of(LibRaw &processor, bool closed,
                                                    const FileSteps &steps,
                                                    std::span<const ParamSetting> settings,
                                                    ImageSink &sink) {
    // The file is reopened only when the preview's refusal closed it; a failed reopen is reported
    // as open_file.
    if (closed) {
        const int code = steps.reopen();
        if (code != LIBRAW_SUCCESS) return Refusal{"open_file", code};
    }
    // A reference to the processor's own flags, so the edits below change LibRaw's state.
    unsigned &progress = processor.imgdata.progress_flags;
    // Unpacks only when the raw data is not loaded yet, for example when the row's unpack has
    // already run.
    if ((progress & LIBRAW_PROGRESS_LOAD_RAW) == 0) {
        // unpack_thumb marks its stage; unpack neither reads the mark nor minds it, and
        // the guarded unpack compares the flags with open_file's.
        const unsigned thumb = progress & LIBRAW_PROGRESS_THUMB_LOAD;
        progress &= ~thumb;
        const int code = steps.unpack();
        // The preview's mark is restored before unpack's code is checked, so it survives a refused
        // unpack too.
        progress |= thumb;
        if (code != LIBRAW_SUCCESS) return Refusal{"unpack", code};
    }
    // Any develop result other than a Picture or a Refusal becomes NoRoom.
    auto made = develop(processor, settings, sink);
    if (const auto *picture = std::get_if<Picture>(&made)) return *picture;
    if (const auto *refused = std::get_if<Refusal>(&made)) return *refused;
    return NoRoom{};
}

// A fatal LibRaw code is taken to mean the file was closed, which makes half_size_of reopen it
// first.
bool closed_by(const Refusal &refusal) { return LIBRAW_FATAL_ERROR(refusal.code); }

} // namespace

// LibRaw 0.20.2's tiff_head() takes the GPS latitude and longitude references of the Exif
// block it adds as the distance between two unrelated stack objects, so those two entries
// hold whatever the stack held (simple_dcraw -e writes other bytes on each run). They get
// the one-letter texts LibRaw means to write there, from gpsdata[29] and [30].
void mend_gps_references(libraw_processed_image_t &image, const LibRaw &processor) {
    // LibRaw's block is recognised by size: the camera's thumbnail length plus these 10 bytes plus
    // one tiff_hdr.
    constexpr std::size_t app1_head =
        10; // tiff_head()'s caller writes "\xff\xe1", size, "Exif\0\0"
    const std::size_t added = app1_head + sizeof(tiff_hdr);
    const unsigned *gpsdata = processor.imgdata.other.gpsdata;
    // Returns unchanged when the image is not a JPEG, when gpsdata[1] is 0, or when the size does
    // not match exactly.
    if (image.type != LIBRAW_IMAGE_JPEG || gpsdata[1] == 0 ||
        image.data_size != processor.imgdata.thumbnail.tlength + added) {
        return; // no Exif block of LibRaw's, or one without GPS entries
    }
    // Skips the 2-byte start-of-image marker and the APP1 head to reach the tiff_hdr.
    unsigned char *where = image.data + 2 + app1_head;
    tiff_hdr header;
    // The header is copied out of the byte buffer and back rather than accessed in place, so the
    // struct's alignment never depends on the buffer's.
    std::memcpy(&header, where, sizeof header);
    // Each pair gives a GPS entry index (which must equal its tag) and the letter to store there.
    const std::pair<int, unsigned> references[] = {{1, gpsdata[29]}, {3, gpsdata[30]}};
    for (const auto &[tag, letter] : references) {
        libraw_tiff_tag &entry = header.gpst[tag];
        // On an unexpected tag it returns before the copy back, so nothing in the image changes,
        // even if the first entry was already edited in the local copy.
        if (entry.tag != tag) return;
        // Clearing val.i first zeroes the bytes after the letter. The count is 2 for the letter
        // and its terminating zero, or 1 for the zero alone when there is no letter.
        entry.val.i = 0;
        entry.val.c[0] = static_cast<char>(letter);
        entry.count = letter != 0 ? 2 : 1;
    }
    std::memcpy(where, &header, sizeof header);
}

std::variant<Preview, Refusal, Broken> read_preview(LibRaw &processor) {
    const int unpacked = processor.unpack_thumb();
    // Out of order also when this processor's preview is unpacked already: then the
    // copy below succeeds.
    if (unpacked != LIBRAW_SUCCESS && unpacked != LIBRAW_OUT_OF_ORDER_CALL) {
        return Refusal{"unpack_thumb", unpacked};
    }
    int code = LIBRAW_SUCCESS;
    // Shared so that copies of the Preview keep the buffer alive and free it once.
    std::shared_ptr<libraw_processed_image_t> image(processor.dcraw_make_mem_thumb(&code),
                                                    MemImageDeleter{});
    // A null image with a success code still counts as a failure.
    if (!image && code == LIBRAW_SUCCESS) code = LIBRAW_UNSPECIFIED_ERROR;
    // When unpack_thumb answered out of order and the copy also failed, unpack_thumb's code is the
    // one reported.
    if (unpacked != LIBRAW_SUCCESS && code != LIBRAW_SUCCESS) {
        return Refusal{"unpack_thumb", unpacked};
    }
    if (code != LIBRAW_SUCCESS) return Refusal{"dcraw_make_mem_thumb", code};
    // Mended before `data` is taken, so both the verified bytes and the decoded pixels come from
    // the mended block.
    mend_gps_references(*image, processor);
    const libraw_thumbnail_t &record = processor.imgdata.thumbnail;
    Preview preview;
    preview.jpeg = record.tformat == LIBRAW_THUMBNAIL_JPEG;
    preview.width = record.twidth;
    preview.height = record.theight;
    preview.colours = record.tcolors;
    preview.data = {image->data, image->data_size};
    preview.image = std::move(image);
    // A JPEG's own header sides replace LibRaw's record; a header that does not decode makes the
    // preview Broken.
    if (preview.jpeg) {
        Decoded header;
        std::string reason;
        if (!decode_jpeg(preview.data, Decode::header, 1, nullptr, header, reason)) {
            return Broken{std::move(reason)};
        }
        preview.width = header.width;
        preview.height = header.height;
    }
    return preview;
}

std::variant<Picture, Broken, NoRoom> preview_pixels(const Preview &preview, std::optional<int> fit,
                                                     ImageSink &sink) {
    Picture picture;
    if (!preview.jpeg) {
        // For example, 160x120 pixels of 3 colours must be exactly 57600 bytes of data.
        const std::size_t bytes =
            std::size_t(preview.width) * std::size_t(preview.height) * std::size_t(preview.colours);
        // Bitmaps of other colour counts, or of any other length, are refused rather than copied.
        if ((preview.colours != 1 && preview.colours != 3) || preview.data.size() != bytes) {
            return Broken{"a bitmap of " + std::to_string(preview.data.size()) + " bytes for " +
                          std::to_string(preview.width) + " x " + std::to_string(preview.height) +
                          " pixels of " + std::to_string(preview.colours) + " colours"};
        }
        const Room room = sink.room(bytes);
        if (room.data == nullptr) return NoRoom{};
        picture.pixels = room.data;
        picture.offset = room.offset;
        std::memcpy(picture.pixels, preview.data.data(), bytes);
        picture.width = preview.width;
        picture.height = preview.height;
        picture.colours = preview.colours;
        picture.bytes = bytes;
        return picture;
    }
    Decoded decoded;
    std::string reason;
    // The scale is chosen from the preview's own sides and `fit`.
    const unsigned denominator = draft_denominator(preview.width, preview.height, fit);
    if (!decode_jpeg(preview.data, Decode::pixels, denominator, &sink, decoded, reason)) {
        // An exhausted sink is reported as NoRoom, not as a broken preview.
        if (decoded.no_room) return NoRoom{};
        return Broken{std::move(reason)};
    }
    picture.width = decoded.width;
    picture.height = decoded.height;
    picture.colours = decoded.colours;
    picture.pixels = decoded.pixels;
    picture.offset = decoded.offset;
    picture.bytes = decoded.bytes;
    return picture;
}

std::optional<Broken> verify_jpeg(const Preview &preview) {
    Decoded decoded;
    std::string reason;
    // At an eighth: every coefficient is still read, few are transformed.
    if (decode_jpeg(preview.data, Decode::verify, 8, nullptr, decoded, reason)) return std::nullopt;
    return Broken{std::move(reason)};
}

std::variant<Thumbnail, Refusal, Broken, NoRoom>
thumbnail(LibRaw &processor, const ThumbnailAsk &ask, const FileSteps &steps, ImageSink &sink) {
    // Placeholder only: every path that reaches the fallback below assigns its own failure.
    std::variant<Refusal, Broken> failed = Refusal{"unpack_thumb", LIBRAW_SUCCESS};
    auto preview = read_preview(processor);
    if (const auto *got = std::get_if<Preview>(&preview)) {
        Thumbnail made;
        made.jpeg_preview = got->jpeg;
        made.flip = processor.imgdata.sizes.flip;
        // Stored bytes are handed out only after a full verification. They are copied into the
        // sink with colours left 0.
        if (got->jpeg && ask.as_stored) {
            if (auto broken = verify_jpeg(*got)) {
                failed = std::move(*broken);
            } else {
                made.jpeg_bytes = true;
                made.picture.width = got->width;
                made.picture.height = got->height;
                made.picture.bytes = got->data.size();
                const Room room = sink.room(made.picture.bytes);
                // An exhausted sink ends the call at once, with no fallback.
                if (room.data == nullptr) return NoRoom{};
                made.picture.pixels = room.data;
                made.picture.offset = room.offset;
                std::memcpy(made.picture.pixels, got->data.data(), made.picture.bytes);
                return made;
            }
        } else {
            // A bitmap, or a JPEG not asked as stored, is turned into pixels scaled for ask.size.
            auto pixels = preview_pixels(*got, ask.size, sink);
            if (auto *picture = std::get_if<Picture>(&pixels)) {
                made.picture = *picture;
                return made;
            }
            if (std::holds_alternative<NoRoom>(pixels)) return NoRoom{};
            failed = std::get<Broken>(std::move(pixels));
        }
    } else if (auto *refused = std::get_if<Refusal>(&preview)) {
        failed = *refused;
    } else {
        failed = std::get<Broken>(std::move(preview));
    }
    // Without a fallback, the preview's Refusal or Broken goes back as it is.
    if (!ask.fallback) {
        return std::visit(
            [](auto &&why) -> std::variant<Thumbnail, Refusal, Broken, NoRoom> {
                return std::move(why);
            },
            std::move(failed));
    }
    const auto *refused = std::get_if<Refusal>(&failed);
    // The file is reopened only for a fatal refusal; a Broken preview never causes a reopen.
    auto half = half_size_of(processor, refused != nullptr && closed_by(*refused), steps,
                             ask.half_size, sink);
    if (auto *picture = std::get_if<Picture>(&half)) {
        Thumbnail made;
        made.source = Source::raw;
        made.flip = processor.imgdata.sizes.flip;
        made.picture = *picture;
        return made;
    }
    // A refused half-size picture replaces the preview's failure, so a Broken reason is not
    // reported here.
    if (auto *no_picture = std::get_if<Refusal>(&half)) return *no_picture;
    return NoRoom{};
}

std::variant<Thumbnail, Refusal, NoRoom> row_picture(LibRaw &processor, int largest,
                                                     std::span<const ParamSetting> settings,
                                                     const FileSteps &steps, ImageSink &sink) {
    Thumbnail shown;
    shown.flip = processor.imgdata.sizes.flip;
    bool has_preview = false;
    bool closed = false;
    // The preview's long edge capped at `largest`, so it compares directly with the target.
    int preview_side = 0;
    auto preview = read_preview(processor);
    if (const auto *got = std::get_if<Preview>(&preview)) {
        auto pixels = preview_pixels(*got, largest, sink);
        // A Broken preview counts as no preview and leaves `closed` false; only an exhausted sink
        // ends the call.
        if (std::holds_alternative<NoRoom>(pixels)) return NoRoom{};
        if (auto *picture = std::get_if<Picture>(&pixels)) {
            has_preview = true;
            shown.jpeg_preview = got->jpeg;
            shown.picture = *picture;
            // For example, a 1616x1080 preview with largest 1024 gives 1024 and is returned at
            // once. A 640x480 one gives 640 and the half-size picture is tried.
            preview_side = std::min(std::max(got->width, got->height), largest);
        }
    } else if (const auto *refused = std::get_if<Refusal>(&preview)) {
        closed = closed_by(*refused);
    }
    if (has_preview && preview_side >= largest) return shown;
    auto half = half_size_of(processor, closed, steps, settings, sink);
    if (std::holds_alternative<NoRoom>(half)) return NoRoom{};
    if (const auto *refused = std::get_if<Refusal>(&half)) {
        // With a preview in hand, the smaller preview is kept when the half-size picture is
        // refused.
        if (!has_preview) return *refused;
        return shown;
    }
    const Picture &raw = std::get<Picture>(half);
    // The raw picture wins only when its long edge exceeds the preview's: a 640 preview loses to a
    // 3000-pixel half-size picture.
    if (has_preview && std::max(raw.width, raw.height) <= preview_side) return shown;
    Thumbnail made;
    made.source = Source::raw;
    made.flip = shown.flip;
    made.picture = raw;
    return made;
}

} // namespace zub::native::core

namespace zub::core {

using namespace declare;
namespace pictures = native::core;

// The pixels (height x width x colours), or the JPEG file's bytes when `jpeg`.
const Layout thumbnail_layout{"thumbnail",
                              {text("broken", true), text("source"), boolean("jpeg"),
                               boolean("preview_jpeg"), integer("flip"), integer("width"),
                               integer("height"), integer("colours"),
                               array("data", "uint8", true)}};

// The thumbnail layout's fields without `broken` and `jpeg`, and its data array is not optional.
const Layout picture_layout{"picture",
                            {text("source"), boolean("preview_jpeg"), integer("flip"),
                             integer("width"), integer("height"), integer("colours"),
                             array("data", "uint8")}};

namespace {

// Opening the item's descriptor again (LibRaw closed the file on a damaged preview),
// and the guarded unpack.
pictures::FileSteps steps_of(Processor &processor) {
    // The lambdas hold `processor` by reference, so the FileSteps must not outlive it. A negative
    // descriptor is reported as LIBRAW_IO_ERROR without calling LibRaw.
    return {[&processor] {
                const int descriptor = current_descriptor();
                return descriptor < 0 ? LIBRAW_IO_ERROR
                                      : checked(processor.open_descriptor_guarded(descriptor));
            },
            [&processor] { return checked(processor.unpack_guarded()); }};
}

const char *source_name(pictures::Source source) {
    return source == pictures::Source::raw ? "raw" : "embedded";
}

// Turns a Refusal into the Refused exception, naming the LibRaw call and its checked code.
[[noreturn]] void refuse(const pictures::Refusal &refusal) {
    throw Refused{refusal.call, checked(refusal.code)};
}

// Accepts sides from 1 to INT_MAX; 0 or -5 raise BadRequest, and a non-integer raises it from
// as_int.
int size_of(const Value &value) {
    const std::int64_t side = value.as_int();
    if (side < 1 || side > std::numeric_limits<int>::max()) {
        throw BadRequest("a picture size of " + std::to_string(side));
    }
    return static_cast<int>(side);
}

// The fields a thumbnail reply and a row's picture both end with, in their layouts' order.
void write_picture(RecordWriter &value, const pictures::Thumbnail &thumbnail) {
    // Finishes the record, so callers must write the layout's leading fields first.
    value.boolean("preview_jpeg", thumbnail.jpeg_preview);
    value.integer("flip", thumbnail.flip);
    value.integer("width", thumbnail.picture.width);
    value.integer("height", thumbnail.picture.height);
    value.integer("colours", thumbnail.picture.colours);
    const pictures::Picture &picture = thumbnail.picture;
    value.placed("data", Placed{picture.offset, picture.pixels}, picture.bytes);
    value.finish();
}

} // namespace

void thumbnail_op(Processor &processor, const Value &args, Packer &reply, Images &images) {
    // ask.half_size is a span into `settings`, which lives until the operation returns.
    const auto settings = param_settings_of(args.get("half_size"));
    const Value *size = args.get("size");
    pictures::ThumbnailAsk ask;
    // A missing or nil size leaves ask.size empty, so a JPEG is decoded at full size.
    if (size != nullptr && !size->is_nil()) ask.size = size_of(*size);
    ask.fallback = args.flag("fallback");
    ask.as_stored = args.flag("as_stored");
    ask.half_size = settings;
    ImagesSink sink(images);
    const auto made = pictures::thumbnail(processor, ask, steps_of(processor), sink);
    // A Refusal and an exhausted sink become exceptions; only a Thumbnail or a Broken preview
    // becomes a reply.
    if (const auto *refused = std::get_if<pictures::Refusal>(&made)) refuse(*refused);
    if (std::holds_alternative<pictures::NoRoom>(made)) throw NoMemory{};
    RecordWriter value(reply, images, thumbnail_layout);
    // Broken only arrives without a fallback. The reply then carries the reason with zeroed fields
    // and nil data.
    if (const auto *broken = std::get_if<pictures::Broken>(&made)) {
        value.text("broken", broken->reason);
        value.text("source", "embedded");
        value.boolean("jpeg", false);
        value.boolean("preview_jpeg", false);
        value.integer("flip", 0);
        value.integer("width", 0);
        value.integer("height", 0);
        value.integer("colours", 0);
        value.nil("data");
        value.finish();
        return;
    }
    const auto &thumbnail = std::get<pictures::Thumbnail>(made);
    value.nil("broken");
    value.text("source", source_name(thumbnail.source));
    value.boolean("jpeg", thumbnail.jpeg_bytes);
    write_picture(value, thumbnail);
}

void write_row_pictures(Processor &processor, const Value &args, RecordWriter &row) {
    const Value *sizes = args.get("pictures");
    // When unpack was asked and the raw data is not loaded, the row gets no pictures at all, not
    // even a preview.
    const bool unpack_failed =
        args.flag("unpack") && (processor.imgdata.progress_flags & LIBRAW_PROGRESS_LOAD_RAW) == 0;
    if (sizes == nullptr || sizes->is_nil() || unpack_failed) {
        row.nil("pictures");
        return;
    }
    int largest = 0;
    // Integer zeros are skipped as an absent size: [256, 0] gives 256, while [0, 0] leaves 0 and
    // is refused below.
    for (const Value &side : sizes->items()) {
        if (!(side.type() == Value::Type::integer && side.as_int() == 0)) {
            largest = std::max(largest, size_of(side));
        }
    }
    if (largest == 0) throw BadRequest("no picture size");
    const auto settings = param_settings_of(args.get("half_size"));
    // Pixels go into the row's own image store.
    ImagesSink sink(row.images());
    const auto made =
        pictures::row_picture(processor, largest, settings, steps_of(processor), sink);
    if (std::holds_alternative<pictures::NoRoom>(made)) throw NoMemory{};
    if (std::holds_alternative<pictures::Refusal>(made)) {
        // The row is written without pictures rather than failing.
        row.nil("pictures"); // neither a preview nor a half-size picture
        return;
    }
    const auto &thumbnail = std::get<pictures::Thumbnail>(made);
    RecordWriter value = row.record("pictures");
    value.text("source", source_name(thumbnail.source));
    write_picture(value, thumbnail);
}

} // namespace zub::core
