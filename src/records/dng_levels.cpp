/*
 * Registers the DNG levels record as the final Python class dngLevels.
 */
#include "module/properties.hpp"
#include "module/registration.hpp"

namespace zub {

void register_dng_levels(py::module_ &module) {
    def_record_class<libraw_dng_levels_t>(module, py::is_final());
}

} // namespace zub
