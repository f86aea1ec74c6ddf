/*
 * Each Table specialisation feeds fields.hpp. layout() turns every entry of lines into a Field in
 * tuple order, and visit() walks the same tuple, so the tuple's order is the order of both the
 * layout export and any serialised record. A Nested line looks up the nested record's own Table
 * for its class_name, so every record that appears nested needs a table here. Lines are aggregates
 * whose template arguments are deduced from the member pointer, so a field's dtype, and a text's
 * or array's extents, follow LibRaw's declared member type, not the docstring. for_each_record
 * fixes the order in which callers meet the classes, and local_time_text renders the timestamp
 * kind.
 */
#pragma once

// One table per record class of the module: its Python name, its docstring, and one line
// per field (name, member or accessor, docstring), in the order the module shows them.
// Docstrings are LibRaw's own documentation text, "type: text", character for character
// (tests/records/test_docstrings.py).

#include "module/checked_libraw.hpp"
#include "records/fields.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <tuple>

namespace zub::fields {

// The image dimensions; the LibRaw version chosen at compile time decides how raw_aspect is
// reached, while its name and its position as the last field stay the same.
template <> struct Table<libraw_image_sizes_t> {
    using S = libraw_image_sizes_t;
    // The Python class name; the sizes lines of RawData and libraw_data_t report it as their
    // nested class, and record_layouts keys this record's entry by it.
    static constexpr const char *class_name = "RawImageSizes";
    static constexpr const char *doc = nullptr;
#if LIBRAW_VERSION < LIBRAW_MAKE_VERSION(0, 21, 0)
    // LibRaw 0.21 made the full raw aspect ratio a field of its own; 0.20 keeps it inside
    // the inset crop.
    static unsigned short &raw_aspect(S &sizes) { return sizes.raw_inset_crop.aspect; }
#endif
    // The tuple's element types are deduced from the braced lines, so each line keeps its own
    // concrete type; a member declared unsigned short becomes Dtype::uint16 in the layout.
    static constexpr std::tuple lines {
        Scalar{"raw_height", &S::raw_height,
               "uint16: Full size height of RAW image (including the frame) in pixels."},
            Scalar{"raw_width", &S::raw_width,
                   "uint16: Full size width of RAW image (including the frame) in pixels."},
            Scalar{"height", &S::height,
                   "uint16: Size height of visible (\"meaningful\") part of the image (without the "
                   "frame)."},
            Scalar{"width", &S::width,
                   "uint16: Size width of visible (\"meaningful\") part of the image (without the "
                   "frame)."},
            Scalar{"top_margin", &S::top_margin,
                   "uint16: Coordinates of the top corner of the frame (the second corner is "
                   "calculated from the full size of the image and size of its visible part)."},
            Scalar{"left_margin", &S::left_margin,
                   "uint16: Coordinates of the left corner of the frame (the second corner is "
                   "calculated from the full size of the image and size of its visible part)."},
            Scalar{"iheight", &S::iheight,
                   "uint16: Size height of the output image (may differ from height/width for "
                   "cameras that require image rotation or have non-square pixels)."},
            Scalar{"iwidth", &S::iwidth,
                   "uint16: Size width of the output image (may differ from height/width for "
                   "cameras that require image rotation or have non-square pixels)."},
            Scalar{"raw_pitch", &S::raw_pitch, "unsigned: Full size of raw data row in bytes."},
            Scalar{"pixel_aspect", &S::pixel_aspect,
                   "double: Pixel width/height ratio. If it is not unity, scaling of the image "
                   "along one of the axes is required during output."},
            Scalar{"flip", &S::flip,
                   "int: Image orientation (0 if does not require rotation; 3 if requires 180-deg "
                   "rotation; 5 if 90 deg counterclockwise, 6 if 90 deg clockwise)."},
            Array{"mask", &S::mask},
#if LIBRAW_VERSION >= LIBRAW_MAKE_VERSION(0, 21, 0)
            Scalar{"raw_aspect", &S::raw_aspect, "unsigned: Full Raw width/height ratio.."},
#else
            ScalarAt{"raw_aspect", &raw_aspect, "unsigned: Full Raw width/height ratio.."},
#endif
    };
};

// RawData lists only its sizes as a field; its samples are offered through the buffer protocol
// installed in raw_data.cpp.
template <> struct Table<libraw_rawdata_t> {
    using R = libraw_rawdata_t;
    static constexpr const char *class_name = "RawData";
    static constexpr const char *doc = nullptr;
    // This Nested line makes layout() record RawImageSizes as the field's class, read from
    // Table<libraw_image_sizes_t>::class_name.
    static constexpr std::tuple lines{
        Nested{"sizes", &R::sizes, "class libraw_image_sizes_t: Image Dimensions"},
    };
};

// LibRaw members not listed in a table appear in neither the layout nor visit(); here only three
// are.
template <> struct Table<libraw_output_params_t> {
    using P = libraw_output_params_t;
    static constexpr const char *class_name = "PostprocessingParams";
    static constexpr const char *doc = nullptr;
    static constexpr std::tuple lines{
        Scalar{"bright", &P::bright, "float: Brightness (default 1.0)."},
        Scalar{"user_sat", &P::user_sat, "int: White level / Saturation adjustment."},
        Scalar{"user_black", &P::user_black, "int: custom black level."},
    };
};

// Array lines carry no docstring, so describe() gives asshotneutral the empty string as its doc.
template <> struct Table<libraw_dng_levels_t> {
    using D = libraw_dng_levels_t;
    static constexpr const char *class_name = "dngLevels";
    static constexpr const char *doc = nullptr;
    static constexpr std::tuple lines{
        Scalar{"baseline_exposure", &D::baseline_exposure, "float： ISP Gain in log"},
        Array{"asshotneutral", &D::asshotneutral},
    };
};

// ColorData mixes every numeric shape: scalars, the nested dngLevels view and four arrays whose
// rank and extents come from the member types; a float[3][4] member, for example, would describe
// as rank 2, shape {3, 4}, float32.
template <> struct Table<libraw_colordata_t> {
    using C = libraw_colordata_t;
    static constexpr const char *class_name = "ColorData";
    static constexpr const char *doc = nullptr;
    static constexpr std::tuple lines{
        Scalar{"raw_bps", &C::raw_bps, "unsigned: RAW bits per pixel (PhaseOne: Raw format used)."},
        Scalar{"black", &C::black, "unsigned: Black level."},
        Scalar{"data_maximum", &C::data_maximum,
               "unsigned: Maximum pixel value in current file. Calculated at raw2image or "
               "dcraw_process() calls."},
        Scalar{"maximum", &C::maximum,
               "unsigned: Maximum pixel value. Calculated from the data for most cameras, "
               "hardcoded for others. This value may be changed on postprocessing stage."},
        Scalar{"fmaximum", &C::fmaximum,
               "float: Maximum pixel value in real image for floating data files."},
        Nested{"dng_levels", &C::dng_levels, "DNG black/white levels, analog balance, WB"},
        Array{"cam_mul", &C::cam_mul},
        Array{"cmatrix", &C::cmatrix},
        Array{"ccm", &C::ccm},
        Array{"rgb_cam", &C::rgb_cam},
    };
};

template <> struct Table<libraw_iparams_t> {
    using M = libraw_iparams_t;
    static constexpr const char *class_name = "MainParameters";
    // MainParameters and OtherParameters carry a class docstring; every other table sets doc to
    // nullptr.
    static constexpr const char *doc = "Main Parameters of the Image";
    // Text lines take N from the char array, so a value is the bytes up to the first NUL and never
    // more than N; cdesc holding RGBG yields 4 bytes, and five non-NUL bytes would yield all 5.
    static constexpr std::tuple lines{
        Text{"make", &M::make, "char[64]: Camera manufacturer."},
        Text{"model", &M::model, "char[64]: Camera model."},
        Text{"normalized_make", &M::normalized_make, "char[64]: Primary vendor name."},
        Text{"normalized_model", &M::normalized_model, "char[64]: Primary model name."},
        Text{"software", &M::software, "char[64]: Softwary name/version."},
        Text{"cdesc", &M::cdesc,
             "char[5]:Description of colors numbered from 0 to 3 (RGBG,RGBE,GMCY, or GBTG)."},
        Scalar{"filters", &M::filters, "Bit mask describing the order of color pixels "},
    };
};

// The timestamp line is described as Dtype::int64 whatever the width of time_t, and its seconds
// are what local_time_text formats.
template <> struct Table<libraw_imgother_t> {
    using O = libraw_imgother_t;
    static constexpr const char *class_name = "OtherParameters";
    static constexpr const char *doc = "Other Parameters of the Image";
    static constexpr std::tuple lines{
        Scalar{"iso_speed", &O::iso_speed, "float: ISO sensitivity."},
        Scalar{"shutter", &O::shutter, "float: Shutter speed."},
        Scalar{"aperture", &O::aperture, "float Aperture."},
        Scalar{"focal_len", &O::focal_len, "float: Focal length."},
        Scalar{"shot_order", &O::shot_order, "unsigned : Serial number of image."},
        Timestamp{"timestamp", &O::timestamp, "str : Date and time of shooting."},
        Text{"desc", &O::desc, "char [512]: Image description."},
        Text{"artist", &O::artist, "char artist[64]: Author of image."},
    };
};

template <> struct Table<libraw_data_t> {
    using D = libraw_data_t;
    // Unlike the other tables, this class name is the LibRaw type name itself.
    static constexpr const char *class_name = "libraw_data_t";
    static constexpr const char *doc = "Main Data Structure of LibRaw";
    // Every line is Nested, so visiting this record hands each nested record to the visitor, which
    // descends only by calling visit on it.
    static constexpr std::tuple lines{
        Nested{"rawdata", &D::rawdata, "holds unpacked RAW data"},
        Nested{"sizes", &D::sizes,
               "The structure describes the geometrical parameters of the image"},
        Nested{"color", &D::color, "Color Information"},
        Nested{"params", &D::params, "management of dcraw-style postprocessing"},
        Nested{"idata", &D::idata, "Main Parameters of the Image"},
        Nested{"other", &D::other, "Other Parameters of the Image"},
    };
};

// Calls `each.template operator()<Record>()` for every record class, in the order the
// module registers them (a class a signature names comes first).
template <class Each> void for_each_record(Each &&each) {
    // RawImageSizes comes before RawData, whose sizes line names it.
    each.template operator()<libraw_image_sizes_t>();
    each.template operator()<libraw_rawdata_t>();
    each.template operator()<libraw_output_params_t>();
    // dngLevels comes before ColorData, which nests it.
    each.template operator()<libraw_dng_levels_t>();
    each.template operator()<libraw_colordata_t>();
    each.template operator()<libraw_iparams_t>();
    each.template operator()<libraw_data_t>();
    each.template operator()<libraw_imgother_t>();
}

// The capture time as the module shows it (local time), or nothing where the C library
// cannot convert it.
inline std::optional<std::string> local_time_text(std::int64_t seconds) {
    // The int64 seconds a visitor received are turned back into time_t for the C library.
    const auto time = static_cast<std::time_t>(seconds);
    const std::tm *local = std::localtime(&time); // reads TZ anew, as Python's time.tzset() sets it
    char text[32];
    // localtime gives null for a time it cannot represent, and strftime returns 0 when the text
    // with its NUL would exceed 32 bytes; a four-digit year gives 19 characters, such as
    // 2021:03:04 05:06:07.
    if (local == nullptr || std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", local) == 0) {
        return std::nullopt;
    }
    // The char buffer converts to std::string up to its NUL, then into the optional.
    return text;
}

} // namespace zub::fields
