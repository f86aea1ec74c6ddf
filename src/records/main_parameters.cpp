/*
 * Registers the main image parameters as the final Python class MainParameters.
 */
#include "module/properties.hpp"
#include "module/registration.hpp"

namespace zub {

void register_main_parameters(py::module_ &module) {
    def_record_class<libraw_iparams_t>(module, py::is_final());
}

} // namespace zub
