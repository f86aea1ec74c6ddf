#include "native/processor_of.hpp"
#include "native/registration.hpp"

#include <libraw/libraw.h>

#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

namespace zub::native {

namespace {

// What COLOR gives at every photosite without a filter mosaic.
constexpr int no_mosaic = 6;
// Every filter layout LibRaw has repeats within this many rows and columns (the least
// common multiple of its periods, 2, 4, 6, 8 and 16), as core.COLOUR_PERIOD says.
constexpr int colour_period = 48;
// LibRaw's baseline_exposure when the file is not a DNG.
constexpr float no_baseline_exposure = -999.0F;

template <std::size_t N> py::bytes text(const char (&field)[N]) {
    return {field, strnlen(field, N)}; // a field without NUL ends at N
}

// LibRaw holds 0 for a number the file does not have; a file may give NaN or infinity.
py::object known(float value) {
    if (value == 0 || !std::isfinite(value)) return py::none();
    return py::float_(value);
}

using Table = std::array<std::array<int, colour_period>, colour_period>;

// The shortest period that repeats over all `size` lines (line(i) == line(i % period)),
// seen at least twice; 0 if none.
template <class Same> int smallest_period(Same same) {
    for (int period = 1; period <= colour_period / 2; ++period) {
        if (colour_period % period != 0) continue;
        bool repeats = true;
        for (int line = period; line < colour_period && repeats; ++line) {
            repeats = same(line, line % period);
        }
        if (repeats) return period;
    }
    return 0;
}

// core.filter_tile's tile of colour indices, from COLOR over one period: empty without
// a mosaic, or when nothing smaller than the table repeats.
py::list filter_tile(Processor &processor) {
    // COLOR repeats every 6 photosites for X-Trans and within 16 for every other layout.
    const int period = processor.imgdata.idata.filters == 9 ? 6 : 16;
    Table table{};
    bool mosaic = false;
    for (int row = 0; row < period; ++row) {
        for (int col = 0; col < period; ++col) {
            table[row][col] = processor.COLOR(row, col);
            mosaic = mosaic || table[row][col] != no_mosaic;
        }
    }
    py::list tile;
    if (!mosaic) return tile;
    for (int row = 0; row < colour_period; ++row) {
        for (int col = 0; col < colour_period; ++col) {
            table[row][col] = table[row % period][col % period];
        }
    }
    const int height = smallest_period([&](int a, int b) { return table[a] == table[b]; });
    const int width = smallest_period([&](int a, int b) {
        for (int row = 0; row < colour_period; ++row) {
            if (table[row][a] != table[row][b]) return false;
        }
        return true;
    });
    if (height == 0 || width == 0) return tile;
    for (int row = 0; row < height; ++row) {
        py::list line;
        for (int col = 0; col < width; ++col)
            line.append(table[row][col]);
        tile.append(line);
    }
    return tile;
}

// The camera's clock as the module's OtherParameters.timestamp shows it (localtime),
// and that clock read as UTC; both None where it is unknown (0) or cannot be shown.
// core.capture_time says the same of the module's text.
void capture_time(std::time_t timestamp, py::dict &values) {
    values["capture_time"] = py::none();
    values["capture_epoch"] = py::none();
    std::tm clock{};
    char shown[32];
    if (localtime_r(&timestamp, &clock) == nullptr ||
        std::strftime(shown, sizeof shown, "%Y:%m:%d %H:%M:%S", &clock) == 0) {
        return;
    }
    const int year = clock.tm_year + 1900;
    if (year < 1 || year > 9999) return; // not four digits: no time Python can read back
    std::tm again = clock;
    again.tm_isdst = -1;
    if (std::mktime(&again) == 0) return; // LibRaw keeps 0 when the file has no time
    values["capture_time"] = py::str(shown);
    values["capture_epoch"] = py::int_(static_cast<long long>(timegm(&clock)));
}

// The plain values of an opened file that metadata.Metadata holds, in one call: a
// catalogue reads thousands of files, and each property read through the module costs
// more than the value itself.
py::dict catalogue_values(py::handle handle) {
    Processor &processor = processor_of(handle);
    const libraw_data_t &data = processor.imgdata;
    const libraw_iparams_t &idata = data.idata;
    const libraw_image_sizes_t &sizes = data.sizes;
    const libraw_colordata_t &color = data.color;
    const libraw_imgother_t &other = data.other;
    py::dict values;
    values["make"] = text(idata.make);
    values["model"] = text(idata.model);
    values["normalized_make"] = text(idata.normalized_make);
    values["normalized_model"] = text(idata.normalized_model);
    values["software"] = text(idata.software);
    values["artist"] = text(other.artist);
    values["desc"] = text(other.desc);
    values["cdesc"] = text(idata.cdesc);
    capture_time(other.timestamp, values);
    values["iso"] = known(other.iso_speed);
    values["shutter"] = known(other.shutter);
    values["aperture"] = known(other.aperture);
    values["focal_length"] = known(other.focal_len);
    values["raw_width"] = sizes.raw_width;
    values["raw_height"] = sizes.raw_height;
    values["width"] = sizes.width;
    values["height"] = sizes.height;
    values["left_margin"] = sizes.left_margin;
    values["top_margin"] = sizes.top_margin;
    values["iwidth"] = sizes.iwidth;
    values["iheight"] = sizes.iheight;
    values["pixel_aspect"] = sizes.pixel_aspect;
    values["flip"] = sizes.flip;
    values["filters"] = idata.filters;
    values["tile"] = filter_tile(processor);
    values["black"] = color.black;
    values["maximum"] = color.maximum;
    values["data_maximum"] = color.data_maximum;
    values["raw_bps"] = color.raw_bps;
    py::list cam_mul;
    for (const float value : color.cam_mul)
        cam_mul.append(py::float_(value));
    values["cam_mul"] = cam_mul;
    py::list rgb_cam;
    for (const auto &row : color.rgb_cam) {
        py::list line;
        for (const float value : row)
            line.append(py::float_(value));
        rgb_cam.append(line);
    }
    values["rgb_cam"] = rgb_cam;
    const float baseline = color.dng_levels.baseline_exposure;
    values["baseline_exposure"] =
        baseline == no_baseline_exposure ? py::none() : py::object(py::float_(baseline));
    return values;
}

} // namespace

void register_catalogue(py::module_ &module) {
    module.def("catalogue_values", &catalogue_values, py::arg("processor"),
               "The values metadata.Metadata holds of the processor's open file but the "
               "lens and the position, by the fields' names in LibRaw: texts as their "
               "bytes, numbers a file does not give None, and `tile` the smallest tile of "
               "COLOR's indices (core.filter_tile's, before letters)");
}

} // namespace zub::native
