#include "module/registration.hpp"

namespace zub {

void register_libraw_bindings(py::module_ &module) {
    // Signature texts name the Python class of a type only once it is registered,
    // so this order is part of the interface.
    register_libraw_errors(module);
    register_image_sizes(module);
    register_raw_data(module);
    register_postprocessing_params(module);
    register_dng_levels(module);
    register_color_data(module);
    register_main_parameters(module);
    register_libraw_data(module);
    register_processor(module);
}

} // namespace zub

PYBIND11_MODULE(zub_libraw, module) {
    module.doc() = "libraw binding module";
    zub::register_libraw_bindings(module);
    zub::register_other_parameters(module);
}
