#include "module/registration.hpp"

namespace zub {

// A signature text names a type's Python class only if that class was registered
// before the function; otherwise it shows the C++ name. Hence the order below.
void register_libraw_bindings(py::module_ &module) {
    register_libraw_errors(module);
    register_image_sizes(module);
    register_raw_data(module); // after RawImageSizes: its `sizes` names that class
    register_postprocessing_params(module);
    register_dng_levels(module);
    register_color_data(module); // after dngLevels: its `dng_levels` names that class
    register_main_parameters(module);
    register_libraw_data(module); // after the five records its members name
    register_processor(module);   // after libraw_data_t: `imgdata` names that class
}

namespace {

// pybind11's cross-module conduit hands out the value pointer without a caster of
// ours: each class of the module gets one that refuses unconstructed instances first.
void guard_conduits(py::module_ &module) {
    for (const auto item : module.attr("__dict__").cast<py::dict>()) {
        if (!PyType_Check(item.second.ptr()) ||
            py::detail::get_type_info(reinterpret_cast<PyTypeObject *>(item.second.ptr())) ==
                nullptr) {
            continue;
        }
        item.second.attr("_pybind11_conduit_v1_") = py::cpp_function(
            [](py::handle self, const py::bytes &abi, const py::capsule &type_info,
               const py::bytes &pointer_kind) {
                refuse_unconstructed(self);
                return py::detail::cpp_conduit_method(self, abi, type_info, pointer_kind);
            },
            py::name("_pybind11_conduit_v1_"), py::is_method(item.second));
    }
}

} // namespace

} // namespace zub

PYBIND11_MODULE(zub_libraw, module) {
    module.doc() = "libraw binding module";
    zub::register_libraw_bindings(module);
    // After libraw_data_t, so that `libraw_data_t.other` names libraw_imgother_t.
    zub::register_other_parameters(module);
    zub::guard_conduits(module);
}
