#include "native/processor_of.hpp"
#include "native/registration.hpp"

#include <libraw/libraw.h>

#include <optional>

namespace zub::native {

namespace {

// imgdata.other.parsed_gps in signed decimal degrees and metres.
struct Position {
    double latitude;  // north positive
    double longitude; // east positive
    double altitude;  // above sea level positive
};

double degrees(const float (&sexagesimal)[3], bool negative) {
    const double value =
        double{sexagesimal[0]} + double{sexagesimal[1]} / 60.0 + double{sexagesimal[2]} / 3600.0;
    return negative ? -value : value;
}

// None unless LibRaw parsed a GPS block with a value in it: some files carry one that
// is all zero (LibRaw marks it parsed all the same).
std::optional<Position> read_position(const libraw_gps_info_t &gps) {
    if (!gps.gpsparsed) return std::nullopt;
    const Position position{degrees(gps.latitude, gps.latref == 'S'),
                            degrees(gps.longitude, gps.longref == 'W'),
                            gps.altref == 1 ? -double{gps.altitude} : double{gps.altitude}};
    if (position.latitude == 0 && position.longitude == 0 && position.altitude == 0) {
        return std::nullopt;
    }
    return position;
}

} // namespace

void register_position(py::module_ &module) {
    py::class_<Position>(module, "Position", "imgdata.other.parsed_gps as a position",
                         py::is_final())
        .def_readonly("latitude", &Position::latitude, "decimal degrees, north positive")
        .def_readonly("longitude", &Position::longitude, "decimal degrees, east positive")
        .def_readonly("altitude", &Position::altitude, "metres, above sea level positive");
    module.def(
        "position",
        [](py::handle processor) {
            return read_position(processor_of(processor).imgdata.other.parsed_gps);
        },
        py::arg("processor"),
        "The GPS position of the processor's open file, or None where it has none");
}

} // namespace zub::native
