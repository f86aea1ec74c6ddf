#include "module/properties.hpp"
#include "module/registration.hpp"

namespace zub {

void register_dng_levels(py::module_ &module) {
    using D = libraw_dng_levels_t;
    py::class_<D> cls(module, "dngLevels", py::is_final());
    cls.def(py::init<>())
        .def_readwrite("baseline_exposure", &D::baseline_exposure, "float： ISP Gain in log");
    def_array(cls, "asshotneutral", &D::asshotneutral);
}

} // namespace zub
