/*
 * Registers the other image parameters as the final Python class OtherParameters.
 */
#include "module/properties.hpp"
#include "module/registration.hpp"

namespace zub {

void register_other_parameters(py::module_ &module) {
    def_record_class<libraw_imgother_t>(module, py::is_final());
}

} // namespace zub
