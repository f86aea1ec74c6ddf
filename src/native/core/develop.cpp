/*
 * Maps named LibRaw output parameters to checked writers and runs dcraw_process on an unpacked
 * processor, copying the picture into an image sink. Each table entry is built by field or element
 * from a pointer to member and holds the name, whether it takes whole numbers, a range check and a
 * writer. param_settings checks every name and value before any write, and write_params applies
 * them in order. develop saves what dcraw_process rewrites, writes the settings, drops a stale
 * output profile, processes and copies, then restores on every exit. The reader's op parses the
 * request's params, writes them before open and again in develop after unpack, and replies with a
 * develop_layout record.
 */
#include "native/core/develop.hpp"

#include "native/core/fields.hpp"

#include <arpa/inet.h>

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

namespace zub::native::core {

namespace {

using Params = libraw_output_params_t;

// Integer fields take only int64 values inside T's range, so 2.0 is refused for half_size and
// 3000000000 for an int field. Float and double fields take either alternative if it is finite and
// no larger in magnitude than T's max, so 1e39 is refused for a float.
template <class T> bool fits(const ParamValue &value) {
    if constexpr (std::is_integral_v<T>) {
        const auto *whole = std::get_if<std::int64_t>(&value);
        return whole != nullptr && std::in_range<T>(*whole);
    } else {
        const double real = std::visit([](auto held) { return static_cast<double>(held); }, value);
        return std::isfinite(real) && std::fabs(real) <= std::numeric_limits<T>::max();
    }
}

template <class T> T as(const ParamValue &value) {
    return std::visit([](auto held) { return static_cast<T>(held); }, value);
}

// The lambda captures nothing (Member is a template argument), so it converts to the plain
// function pointer DevelopParam holds.
template <auto Member> constexpr DevelopParam field(std::string_view name) {
    using T = std::remove_reference_t<decltype(std::declval<Params &>().*Member)>;
    return {name, std::is_integral_v<T>, &fits<T>,
            [](Params &params, const ParamValue &value) { params.*Member = as<T>(value); }};
}

template <auto Member, std::size_t Index> constexpr DevelopParam element(std::string_view name) {
    using T =
        std::remove_extent_t<std::remove_reference_t<decltype(std::declval<Params &>().*Member)>>;
    // Index is checked against the array's extent at compile time.
    static_assert(
        Index < std::extent_v<std::remove_reference_t<decltype(std::declval<Params &>().*Member)>>);
    return {name, std::is_integral_v<T>, &fits<T>, [](Params &params, const ParamValue &value) {
                (params.*Member)[Index] = as<T>(value);
            }};
}

// Each name made from the member it writes, so the two cannot differ; aber and gamm by
// element, as dcraw_emu's -C and -g set them.
#define ZUB_PARAM(member) field<&Params::member>(#member)
// Adjacent literals join, so ZUB_ELEMENT(user_mul, 0) names "user_mul[0]", the form find_param is
// asked for.
#define ZUB_ELEMENT(member, index) element<&Params::member, index>(#member "[" #index "]")

// One field a line.
// clang-format off
constexpr DevelopParam params_table[] = {
    ZUB_PARAM(user_qual),
    ZUB_PARAM(half_size),
    ZUB_PARAM(four_color_rgb),
    ZUB_PARAM(dcb_iterations),
    ZUB_PARAM(dcb_enhance_fl),
    ZUB_PARAM(use_camera_wb),
    ZUB_PARAM(use_auto_wb),
    ZUB_ELEMENT(user_mul, 0),
    ZUB_ELEMENT(user_mul, 1),
    ZUB_ELEMENT(user_mul, 2),
    ZUB_ELEMENT(user_mul, 3),
    ZUB_PARAM(use_camera_matrix),
    ZUB_PARAM(highlight),
    ZUB_PARAM(exp_correc),
    ZUB_PARAM(exp_shift),
    ZUB_PARAM(exp_preser),
    ZUB_PARAM(no_auto_bright),
    ZUB_PARAM(auto_bright_thr),
    ZUB_PARAM(bright),
    ZUB_PARAM(output_color),
    ZUB_PARAM(output_bps),
    ZUB_ELEMENT(gamm, 0),
    ZUB_ELEMENT(gamm, 1),
    ZUB_PARAM(user_flip),
    ZUB_PARAM(use_fuji_rotate),
    ZUB_PARAM(threshold),
    ZUB_PARAM(med_passes),
    ZUB_PARAM(fbdd_noiserd),
    ZUB_ELEMENT(aber, 0),
    ZUB_ELEMENT(aber, 2),
    ZUB_PARAM(user_black),
    ZUB_PARAM(user_sat),
    ZUB_PARAM(adjust_maximum_thr),
    ZUB_PARAM(green_matching),
};
// clang-format on

#undef ZUB_PARAM
#undef ZUB_ELEMENT

// A linear search over the table; its names are all distinct, so the first match is the only one.
const DevelopParam *find_param(std::string_view name) {
    for (const DevelopParam &param : params_table) {
        if (param.name == name) return &param;
    }
    return nullptr;
}

// What dcraw_process rewrites and develop puts back, so the processor reads as it did
// after unpack: its sizes, colour data, image description, progress and parameters.
struct Saved {
    libraw_image_sizes_t sizes;
    libraw_colordata_t color;
    libraw_iparams_t idata;
    unsigned progress_flags;
    libraw_output_params_t params;

    explicit Saved(const LibRaw &processor)
        : sizes(processor.imgdata.sizes), color(processor.imgdata.color),
          idata(processor.imgdata.idata), progress_flags(processor.imgdata.progress_flags),
          params(processor.imgdata.params) {}

    // The processed image goes (it is LibRaw's working set, a quarter more than the
    // output at 16 bits), and with it what described it.
    void restore(LibRaw &processor) const {
        processor.free_image();
        processor.imgdata.sizes = sizes;
        processor.imgdata.color = color;
        processor.imgdata.idata = idata;
        processor.imgdata.progress_flags = progress_flags;
        processor.imgdata.params = params;
    }
};

// LibRaw's own free(), protected: its memory manager tracks what its calloc() gave.
struct Freeing : LibRaw {
    // Taking the protected member through a derived class gives a pointer callable on any LibRaw.
    static constexpr auto release = &Freeing::free; // a void (LibRaw::*)(void *)
};

// A stale profile of an earlier develop would be taken for this one's: raw colour
// builds none. It is LibRaw's allocation, so LibRaw's free.
void forget_profile(LibRaw &processor) {
    // A reference to LibRaw's own pointer, so nulling it leaves output_profile empty after a
    // raw-colour develop.
    unsigned *&profile = processor.get_internal_data_pointer()->output_data.oprof;
    if (profile != nullptr) (processor.*Freeing::release)(profile);
    profile = nullptr;
}

} // namespace

std::span<const DevelopParam> develop_params() { return params_table; }

std::variant<std::vector<ParamSetting>, std::string>
param_settings(std::span<const std::pair<std::string_view, ParamValue>> fields) {
    std::vector<ParamSetting> settings;
    settings.reserve(fields.size());
    // The first unknown name or unfit value returns the message at once, dropping earlier
    // settings. A repeated name is kept twice, and the later one wins when written.
    for (const auto &[name, value] : fields) {
        const DevelopParam *param = find_param(name);
        if (param == nullptr) {
            return "imgdata.params has no processing field " + std::string(name);
        }
        if (!param->fits(value)) {
            return "imgdata.params." + std::string(name) + " cannot take " +
                   (std::holds_alternative<double>(value)
                        ? std::to_string(std::get<double>(value))
                        : std::to_string(std::get<std::int64_t>(value)));
        }
        settings.push_back({param, value});
    }
    return settings;
}

void write_params(libraw_output_params_t &params, std::span<const ParamSetting> settings) {
    for (const ParamSetting &setting : settings)
        setting.param->write(params, setting.value);
}

std::variant<Picture, Refusal, NoRoom>
develop(LibRaw &processor, std::span<const ParamSetting> settings, ImageSink &sink) {
    // Saved before any write, so restore puts back the params the caller had.
    const Saved saved(processor);
    // The guard's destructor restores on every return, including refusals and NoRoom, and when an
    // exception passes. It is declared after saved, so it is destroyed first while saved still
    // exists.
    struct Restore {
        LibRaw &processor;
        const Saved &saved;
        ~Restore() { saved.restore(processor); }
    } restore{processor, saved};

    write_params(processor.imgdata.params, settings);
    forget_profile(processor);
    const int code = processor.dcraw_process();
    if (code != LIBRAW_SUCCESS) return Refusal{"dcraw_process", code};

    Picture picture;
    // The sizes after processing, which reflect settings such as half_size rather than the saved
    // sizes.
    processor.get_mem_image_format(&picture.width, &picture.height, &picture.colours,
                                   &picture.bits);
    // Rows are packed with no padding: 6000 wide with 3 colours at 16 bits gives 36000 bytes a
    // row, and 4000 rows give 144000000 bytes.
    const std::size_t stride =
        std::size_t(picture.width) * std::size_t(picture.colours) * std::size_t(picture.bits / 8);
    picture.bytes = stride * std::size_t(picture.height);
    const Room room = sink.room(picture.bytes);
    if (room.data == nullptr) return NoRoom{};
    picture.pixels = room.data;
    picture.offset = room.offset;
    // The last argument 0 asks for RGB rather than BGR order; stride matches the room's packed
    // rows.
    const int copied = processor.copy_mem_image(picture.pixels, static_cast<int>(stride), 0);
    if (copied != LIBRAW_SUCCESS) return Refusal{"dcraw_process", copied};
    return picture;
}

std::span<const unsigned char> output_profile(LibRaw &processor) {
    const unsigned *profile = processor.get_internal_data_pointer()->output_data.oprof;
    if (profile == nullptr) return {};
    // An ICC profile begins with its size as a big-endian 32-bit number, so ntohl of the first
    // word is the byte length.
    return {reinterpret_cast<const unsigned char *>(profile), ntohl(profile[0])};
}

} // namespace zub::native::core

namespace zub::core {

using namespace declare;

// The picture's bytes: uint16 samples (native order) when bits is 16.
const Layout develop_layout{"develop",
                            {integer("width"), integer("height"), integer("colours"),
                             integer("bits"), array("image", "uint8")}};

// Integers become int64 and floats double, and anything else is refused; the checked settings
// point into the static table, not into the request.
std::vector<native::core::ParamSetting> param_settings_of(const Value *params) {
    if (params == nullptr) throw BadRequest("no params");
    std::vector<std::pair<std::string_view, native::core::ParamValue>> fields;
    for (const auto &[name, value] : params->entries()) {
        if (value.type() == Value::Type::integer) {
            fields.emplace_back(name, value.as_int());
        } else if (value.type() == Value::Type::floating) {
            fields.emplace_back(name, value.as_float());
        } else {
            throw BadRequest("params." + name + " is no number");
        }
    }
    auto settings = native::core::param_settings(fields);
    if (const auto *wrong = std::get_if<std::string>(&settings)) throw BadRequest(*wrong);
    return std::get<std::vector<native::core::ParamSetting>>(std::move(settings));
}

// Written here because open reads some of them; develop_op parses the same map again, and develop
// writes it once more after unpack.
void develop_before_open(Processor &processor, const Value &args) {
    native::core::write_params(processor.imgdata.params, param_settings_of(args.get("params")));
}

void develop_op(Processor &processor, const Value &args, Packer &reply, Images &images) {
    const auto settings = param_settings_of(args.get("params"));
    const int unpacked = checked(processor.unpack_guarded());
    if (unpacked != LIBRAW_SUCCESS) throw Refused{"unpack", unpacked};
    ImagesSink sink(images);
    const auto made = native::core::develop(processor, settings, sink);
    if (const auto *refused = std::get_if<native::core::Refusal>(&made)) {
        // The refusal's code passes through checked, so memory codes from dcraw_process become
        // NoMemory.
        throw Refused{refused->call, checked(refused->code)};
    }
    if (std::holds_alternative<native::core::NoRoom>(made)) throw NoMemory{};
    const auto &picture = std::get<native::core::Picture>(made);
    RecordWriter value(reply, images, develop_layout);
    value.integer("width", picture.width);
    value.integer("height", picture.height);
    value.integer("colours", picture.colours);
    value.integer("bits", picture.bits);
    // The image is written by its place in the image buffer, where develop copied it.
    value.placed("image", Placed{picture.offset, picture.pixels}, picture.bytes);
    value.finish();
}

} // namespace zub::core
