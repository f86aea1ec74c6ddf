/*
 * Exposes a file's GPS position to Python as a read-only, final Position class of latitude,
 * longitude and altitude. A module function finds the processor behind a zub_libraw.LibRaw and
 * turns its imgdata.other.parsed_gps into a Position, or None, through core::read_position.
 */
#include "native/core/metadata.hpp"
#include "native/processor_of.hpp"
#include "native/registration.hpp"

namespace zub::native {

void register_position(py::module_ &module) {
    using core::Position;
    py::class_<Position>(module, "Position", "imgdata.other.parsed_gps as a position",
                         py::is_final())
        .def_readonly("latitude", &Position::latitude, "decimal degrees, north positive")
        .def_readonly("longitude", &Position::longitude, "decimal degrees, east positive")
        .def_readonly("altitude", &Position::altitude, "metres, above sea level positive");
    module.def(
        "position",
        [](py::handle processor) {
            return core::read_position(processor_of(processor).imgdata.other.parsed_gps);
        },
        py::arg("processor"),
        "The GPS position of the processor's open file, or None where it has none");
}

} // namespace zub::native
