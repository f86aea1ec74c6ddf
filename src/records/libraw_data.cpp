#include "module/properties.hpp"
#include "module/registration.hpp"

namespace zub {

void register_libraw_data(py::module_ &module) {
    using D = libraw_data_t;
    py::class_<D> cls(module, "libraw_data_t", "Main Data Structure of LibRaw", py::is_final());
    cls.def(py::init<>());
    def_record(cls, "rawdata", &D::rawdata, "holds unpacked RAW data");
    def_record(cls, "sizes", &D::sizes,
               "The structure describes the geometrical parameters of the image");
    def_record(cls, "color", &D::color, "Color Information");
    def_record(cls, "params", &D::params, "management of dcraw-style postprocessing");
    def_record(cls, "idata", &D::idata, "Main Parameters of the Image");
    def_record(cls, "other", &D::other, "Other Parameters of the Image");
}

} // namespace zub
