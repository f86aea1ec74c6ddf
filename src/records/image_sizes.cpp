/*
 * Registers the image sizes record as the final Python class RawImageSizes.
 */
#include "module/properties.hpp"
#include "module/registration.hpp"

namespace zub {

void register_image_sizes(py::module_ &module) {
    def_record_class<libraw_image_sizes_t>(module, py::is_final());
}

} // namespace zub
