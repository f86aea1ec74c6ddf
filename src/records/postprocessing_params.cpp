/*
 * Registers the postprocessing parameters record as the final Python class PostprocessingParams.
 */
#include "module/properties.hpp"
#include "module/registration.hpp"

namespace zub {

void register_postprocessing_params(py::module_ &module) {
    def_record_class<libraw_output_params_t>(module, py::is_final());
}

} // namespace zub
