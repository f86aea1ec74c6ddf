#include "module/properties.hpp"
#include "module/registration.hpp"

#include <ctime>

namespace zub {

namespace {

std::string format_timestamp(const libraw_imgother_t &self) {
    const std::tm *local = std::localtime(&self.timestamp);
    char text[32];
    if (local == nullptr || std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", local) == 0) {
        throw py::value_error("timestamp " + std::to_string(self.timestamp) +
                              " cannot be converted to local calendar time");
    }
    return text;
}

} // namespace

void register_other_parameters(py::module_ &module) {
    using O = libraw_imgother_t;
    py::class_<O> cls(module, "OtherParameters", "Other Parameters of the Image", py::is_final());
    cls.def(py::init<>())
        .def_readwrite("iso_speed", &O::iso_speed, "float: ISO sensitivity.")
        .def_readwrite("shutter", &O::shutter, "float: Shutter speed.")
        .def_readwrite("aperture", &O::aperture, "float Aperture.")
        .def_readwrite("focal_len", &O::focal_len, "float: Focal length.")
        .def_readwrite("shot_order", &O::shot_order, "unsigned : Serial number of image.")
        .def_property("timestamp", &format_timestamp, &inert_setter<O>,
                      "str : Date and time of shooting.");
    def_text(cls, "desc", &O::desc, "char [512]: Image description.");
    def_text(cls, "artist", &O::artist, "char artist[64]: Author of image.");
}

} // namespace zub
