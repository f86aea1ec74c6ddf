#pragma once

// develop as an operation of the native core (no pybind11): the option-to-LibRaw
// mapping, dcraw_process and the picture written into an image sink.

#include "native/core/op.hpp"

#include <libraw/libraw.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zub::native::core {

// Room for a picture's bytes: where to write them, and where they stay (an offset into
// the reader's image buffer, which may move as it grows; an index elsewhere).
struct Room {
    unsigned char *data = nullptr;
    std::size_t offset = 0;
};

// Where a picture's bytes go: the reader's image buffer, or arrays of the caller's.
class ImageSink {
public:
    // Room for `bytes` more bytes, good until the next room(); data null when there is
    // none (past the memory limit).
    virtual Room room(std::size_t bytes) = 0;

protected:
    ~ImageSink() = default;
};

// LibRaw refused: the call and its code.
struct Refusal {
    const char *call;
    int code;
};

// The sink had no room for a picture.
struct NoRoom {};

// A picture in a sink: rows of width x colours samples of bits / 8 bytes each.
struct Picture {
    int width = 0;
    int height = 0;
    int colours = 0;
    int bits = 8;
    unsigned char *pixels = nullptr; // good until the sink's next room()
    std::size_t offset = 0;          // the room's
    std::size_t bytes = 0;
};

// A value for a field of imgdata.params: whole numbers for LibRaw's integer fields,
// either for its float and double ones.
using ParamValue = std::variant<std::int64_t, double>;

// One processing field of imgdata.params the toolkit sets: LibRaw's name ("gamm[0]" for
// an element), whether it takes whole numbers, and how a value is checked and written.
struct DevelopParam {
    std::string_view name;
    bool integer;
    bool (*fits)(const ParamValue &value);
    void (*write)(libraw_output_params_t &params, const ParamValue &value);
};

// THE option-to-LibRaw table: every imgdata.params field a DevelopOptions sets, and only
// those (processing.DevelopOptions.params() is checked against it by the tests).
std::span<const DevelopParam> develop_params();

// A field and a value that fits it, ready to write.
struct ParamSetting {
    const DevelopParam *param;
    ParamValue value;
};

// The settings of `fields` (LibRaw's names and values), or what is wrong with them
// (an unknown name, a value its field cannot take): nothing is written either way.
std::variant<std::vector<ParamSetting>, std::string>
param_settings(std::span<const std::pair<std::string_view, ParamValue>> fields);

void write_params(libraw_output_params_t &params, std::span<const ParamSetting> settings);

// dcraw_process on an unpacked processor with `settings` written into imgdata.params,
// then the picture (dcraw_make_mem_image's layout) copied into `sink`. Afterwards the
// processor reads as after unpack: params, sizes, colour data and progress put back,
// the processed image freed.
std::variant<Picture, Refusal, NoRoom>
develop(LibRaw &processor, std::span<const ParamSetting> settings, ImageSink &sink);

// The ICC profile the last develop built (as dcraw_emu's TIFFs embed it); empty for raw
// colour. Valid until the processor's next develop.
std::span<const unsigned char> output_profile(LibRaw &processor);

} // namespace zub::native::core

// The develop operation of the reader (core/op.hpp): args {params: {LibRaw name: number}}.
namespace zub::core {

extern const Layout develop_layout;

// Writes the request's params before open_file, which reads some of them.
void develop_before_open(Processor &processor, const Value &args);
// unpack, dcraw_process and the picture into the image buffer.
void develop_op(Processor &processor, const Value &args, Packer &reply, Images &images);

// The request's {LibRaw name: number} map checked against the params table; BadRequest
// for a name it lacks or a value its field cannot take.
std::vector<native::core::ParamSetting> param_settings_of(const Value *params);

// The image buffer as a sink of the native core's pictures.
class ImagesSink final : public native::core::ImageSink {
public:
    explicit ImagesSink(Images &images) : images_(images) {}
    native::core::Room room(std::size_t bytes) override {
        const Placed placed = images_.place(bytes);
        return {placed.data, placed.offset};
    }

private:
    Images &images_;
};

} // namespace zub::core
