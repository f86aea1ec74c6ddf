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

// A text field as str where its bytes are UTF-8, else as those bytes (which Python
// shows escaped); a field without NUL ends at N.
template <std::size_t N> py::object text(const char (&field)[N]) {
    const auto length = static_cast<Py_ssize_t>(strnlen(field, N));
    PyObject *decoded = PyUnicode_DecodeUTF8(field, length, "strict");
    if (decoded != nullptr) return py::reinterpret_steal<py::str>(decoded);
    PyErr_Clear();
    return py::bytes(field, static_cast<std::size_t>(length));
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
py::tuple capture_time(std::time_t timestamp) {
    const py::tuple unknown = py::make_tuple(py::none(), py::none());
    std::tm clock{};
    char shown[32];
    if (localtime_r(&timestamp, &clock) == nullptr ||
        std::strftime(shown, sizeof shown, "%Y:%m:%d %H:%M:%S", &clock) == 0) {
        return unknown;
    }
    const int year = clock.tm_year + 1900;
    if (year < 1 || year > 9999) return unknown; // not four digits: no time Python reads back
    std::tm again = clock;
    again.tm_isdst = -1;
    if (std::mktime(&again) == 0) return unknown; // LibRaw keeps 0 when the file has no time
    return py::make_tuple(py::str(shown), py::int_(static_cast<long long>(timegm(&clock))));
}

template <std::size_t N> py::tuple floats(const float (&values)[N]) {
    py::tuple tuple(N);
    for (std::size_t i = 0; i < N; ++i)
        tuple[i] = py::float_(values[i]);
    return tuple;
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
    values["camera"] =
        py::make_tuple(text(idata.make), text(idata.model), text(idata.normalized_make),
                       text(idata.normalized_model), text(idata.software));
    values["cdesc"] = text(idata.cdesc);
    values["artist"] = text(other.artist);
    values["desc"] = text(other.desc);
    values["taken"] = capture_time(other.timestamp);
    values["exposure"] = py::make_tuple(known(other.iso_speed), known(other.shutter),
                                        known(other.aperture), known(other.focal_len));
    values["sizes"] = py::make_tuple(sizes.raw_width, sizes.raw_height, sizes.width, sizes.height,
                                     sizes.left_margin, sizes.top_margin, sizes.iwidth,
                                     sizes.iheight, sizes.pixel_aspect, sizes.flip);
    values["filters"] = idata.filters;
    values["tile"] = filter_tile(processor);
    values["cam_mul"] = floats(color.cam_mul);
    values["rgb_cam"] = py::make_tuple(floats(color.rgb_cam[0]), floats(color.rgb_cam[1]),
                                       floats(color.rgb_cam[2]));
    const float baseline = color.dng_levels.baseline_exposure;
    values["baseline_exposure"] =
        baseline == no_baseline_exposure ? py::none() : py::object(py::float_(baseline));
    values["levels"] =
        py::make_tuple(color.black, color.maximum, color.data_maximum, color.raw_bps);
    return values;
}

} // namespace

void register_catalogue(py::module_ &module) {
    module.def("catalogue_values", &catalogue_values, py::arg("processor"),
               "The values metadata.Metadata holds of the processor's open file but the "
               "lens and the position, in its groups (camera, exposure, sizes and levels "
               "as tuples of their fields): texts str where UTF-8 and their bytes where "
               "not, numbers a file does not give None, `tile` the smallest tile of "
               "COLOR's indices (core.filter_tile's, before letters)");
}

} // namespace zub::native
