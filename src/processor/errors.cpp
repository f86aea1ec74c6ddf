/*
 * Registers the enum LibRaw_errors in the module, with three of LibRaw's return codes, each
 * carrying its description.
 */
#include "module/registration.hpp"

#include <libraw/libraw.h>

namespace zub {

void register_libraw_errors(py::module_ &module) {
    // Only the values listed below become named members.
    py::enum_<LibRaw_errors>(module, "LibRaw_errors", "Libraw return error code")
        .value("LIBRAW_SUCCESS", LIBRAW_SUCCESS, "No error; function terminated successfully.")
        .value("LIBRAW_UNSPECIFIED_ERROR", LIBRAW_UNSPECIFIED_ERROR,
               "An unknown error has been encountered. This code should never be generated.")
        .value("LIBRAW_FILE_UNSUPPORTED", LIBRAW_FILE_UNSUPPORTED,
               "Unsupported file format (attempt to open a RAW file with a format unknown to the "
               "program).");
}

} // namespace zub
