#include "module/properties.hpp"
#include "module/registration.hpp"

namespace zub {

void register_postprocessing_params(py::module_ &module) {
    using P = libraw_output_params_t;
    py::class_<P>(module, "PostprocessingParams", py::is_final())
        .def(py::init<>())
        .def_readwrite("bright", &P::bright, "float: Brightness (default 1.0).")
        .def_readwrite("user_sat", &P::user_sat, "int: White level / Saturation adjustment.")
        .def_readwrite("user_black", &P::user_black, "int: custom black level.");
}

} // namespace zub
