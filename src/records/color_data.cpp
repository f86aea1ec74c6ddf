#include "module/properties.hpp"
#include "module/registration.hpp"

namespace zub {

void register_color_data(py::module_ &module) {
    using C = libraw_colordata_t;
    py::class_<C> cls(module, "ColorData", py::is_final());
    cls.def(py::init<>())
        .def_readwrite("raw_bps", &C::raw_bps,
                       "unsigned: RAW bits per pixel (PhaseOne: Raw format used).")
        .def_readwrite("black", &C::black, "unsigned: Black level.")
        .def_readwrite("data_maximum", &C::data_maximum,
                       "unsigned: Maximum pixel value in current file. Calculated at raw2image or "
                       "dcraw_process() calls.")
        .def_readwrite("maximum", &C::maximum,
                       "unsigned: Maximum pixel value. Calculated from the data for most cameras, "
                       "hardcoded for others. This value may be changed on postprocessing stage.")
        .def_readwrite("fmaximum", &C::fmaximum,
                       "float: Maximum pixel value in real image for floating data files.");
    def_record(cls, "dng_levels", &C::dng_levels, "DNG black/white levels, analog balance, WB");
    def_array(cls, "cam_mul", &C::cam_mul);
    def_array(cls, "cmatrix", &C::cmatrix);
    def_array(cls, "ccm", &C::ccm);
    def_array(cls, "rgb_cam", &C::rgb_cam);
}

} // namespace zub
