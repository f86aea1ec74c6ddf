/*
 * Registers LibRaw's colour data record as the final Python class ColorData.
 */
#include "module/properties.hpp"
#include "module/registration.hpp"

namespace zub {

void register_color_data(py::module_ &module) {
    def_record_class<libraw_colordata_t>(module, py::is_final());
}

} // namespace zub
