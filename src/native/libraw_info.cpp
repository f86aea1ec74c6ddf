#include "native/registration.hpp"

#include <pybind11/stl.h>

#include <libraw/libraw.h>

#include <tuple>
#include <utility>
#include <vector>

namespace zub::native {

namespace {

// LibRaw's return codes by the names its header gives them (enum LibRaw_errors).
#define ZUB_CODE(name) std::pair<int, const char *>(name, #name)
const std::pair<int, const char *> return_codes[] = {
    ZUB_CODE(LIBRAW_SUCCESS),
    ZUB_CODE(LIBRAW_UNSPECIFIED_ERROR),
    ZUB_CODE(LIBRAW_FILE_UNSUPPORTED),
    ZUB_CODE(LIBRAW_REQUEST_FOR_NONEXISTENT_IMAGE),
    ZUB_CODE(LIBRAW_OUT_OF_ORDER_CALL),
    ZUB_CODE(LIBRAW_NO_THUMBNAIL),
    ZUB_CODE(LIBRAW_UNSUPPORTED_THUMBNAIL),
    ZUB_CODE(LIBRAW_INPUT_CLOSED),
    ZUB_CODE(LIBRAW_NOT_IMPLEMENTED),
// LibRaw 0.21 added it with unpack_thumb_ex(), for a thumbnail index beyond the list.
#if LIBRAW_VERSION >= LIBRAW_MAKE_VERSION(0, 21, 0)
    ZUB_CODE(LIBRAW_REQUEST_FOR_NONEXISTENT_THUMBNAIL),
#endif
    ZUB_CODE(LIBRAW_UNSUFFICIENT_MEMORY),
    ZUB_CODE(LIBRAW_DATA_ERROR),
    ZUB_CODE(LIBRAW_IO_ERROR),
    ZUB_CODE(LIBRAW_CANCELLED_BY_CALLBACK),
    ZUB_CODE(LIBRAW_BAD_CROP),
    ZUB_CODE(LIBRAW_TOO_BIG),
    ZUB_CODE(LIBRAW_MEMPOOL_OVERFLOW),
};
#undef ZUB_CODE

std::vector<const char *> camera_list() {
    const char **names = LibRaw::cameraList();
    return {names, names + LibRaw::cameraCount()};
}

} // namespace

void register_libraw_info(py::module_ &module) {
    module.def("libraw_version", &LibRaw::version,
               "LibRaw::version() of the library loaded: its release, as \"0.22.2-Release\"");
    module.def("libraw_version_number", &LibRaw::versionNumber,
               "LibRaw::versionNumber() of the library loaded: major << 16 | minor << 8 | patch");
    // The loader finds libraw_r by the interface version the build linked, so this is the
    // loaded library's too.
    module.attr("LIBRAW_INTERFACE") = int{LIBRAW_SHLIB_CURRENT - LIBRAW_SHLIB_AGE};
    module.def("camera_list", &camera_list,
               "LibRaw::cameraList(): every camera model the library loaded knows, as "
               "\"Make Model\"");
    module.def("camera_count", &LibRaw::cameraCount,
               "LibRaw::cameraCount(): how many models camera_list() gives");
    module.def(
        "return_codes",
        [] {
            std::vector<std::tuple<int, const char *, const char *>> codes;
            for (const auto &[code, name] : return_codes) {
                codes.emplace_back(code, name, libraw_strerror(code));
            }
            return codes;
        },
        "LibRaw's return codes as (code, name, text): the names of the headers the build used, "
        "the texts libraw_strerror() of the library loaded gives");
    module.def("libraw_strerror", &libraw_strerror, py::arg("code"),
               "libraw_strerror() of the library loaded: the text of `code`, \"Unknown error "
               "code\" for a code it does not know");
}

} // namespace zub::native
