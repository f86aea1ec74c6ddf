/*
 * Registers LibRaw's main data record as the final Python class libraw_data_t.
 */
#include "module/properties.hpp"
#include "module/registration.hpp"

namespace zub {

void register_libraw_data(py::module_ &module) {
    def_record_class<libraw_data_t>(module, py::is_final());
}

} // namespace zub
