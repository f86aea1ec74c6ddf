/*
 * Gathers an opened LibRaw processor's header values into one Python dict and registers the
 * function on the module as catalogue_values. catalogue_values takes the processor behind the
 * handle, reads imgdata's idata, sizes, color and other, and converts each field through small
 * helpers. text handles fixed char arrays, known handles values a file may leave unset, floats
 * handles float arrays, and the core's filter_tile and capture_time give the mosaic tile and the
 * timestamp. Groups become tuples whose field order matches the records write_metadata writes;
 * nothing is unpacked here.
 */
#include "native/core/metadata.hpp"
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

// A text field as str where its bytes are UTF-8, else as those bytes (which Python
// shows escaped); a field without NUL ends at N.
template <std::size_t N> py::object text(const char (&field)[N]) {
    // strnlen stops at N, so a field filled to its last byte with no NUL is read as exactly N
    // bytes and never past the array.
    const auto length = static_cast<Py_ssize_t>(strnlen(field, N));
    // With "strict", any invalid UTF-8 makes the decoder return null with a Python error set,
    // which sends the field to the bytes path below.
    PyObject *decoded = PyUnicode_DecodeUTF8(field, length, "strict");
    if (decoded != nullptr) return py::reinterpret_steal<py::str>(decoded);
    // The decode error must be cleared before returning normally, or Python would see a pending
    // exception next to a result.
    PyErr_Clear();
    return py::bytes(field, static_cast<std::size_t>(length));
}

// None where the core finds the value unset (zero or not finite), else the float widened to
// double.
py::object known(float value) {
    const auto number = core::known(value);
    return number ? py::object(py::float_(*number)) : py::object(py::none());
}

// An empty core tile (no mosaic, or no repeating block) gives an empty list.
py::list filter_tile(Processor &processor) {
    py::list tile;
    for (const auto &row : core::filter_tile(processor))
        tile.append(py::cast(row));
    return tile;
}

py::tuple capture_time(std::time_t timestamp) {
    const auto time = core::capture_time(timestamp);
    // A time the core rejects gives (None, None), so the value keeps the shape of a pair.
    if (!time) return py::make_tuple(py::none(), py::none());
    return py::make_tuple(py::str(time->text), py::int_(time->epoch));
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
        baseline == core::no_baseline_exposure ? py::none() : py::object(py::float_(baseline));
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
               "COLOR's indices (core.tile_letters makes them letters)");
}

} // namespace zub::native
