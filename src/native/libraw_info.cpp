#include "native/registration.hpp"

#include <pybind11/stl.h>

#include <libraw/libraw.h>

#include <dlfcn.h>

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

// Whether the libraw_r loaded runs its OpenMP branches: it was built with OpenMP when
// libgomp is among the libraries it needs, which dlsym through its handle searches.
bool libraw_openmp() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&libraw_versionNumber), &info) == 0) return false;
    void *library = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) return false;
    const bool openmp = dlsym(library, "omp_get_max_threads") != nullptr;
    dlclose(library);
    return openmp;
}

} // namespace

void register_libraw_info(py::module_ &module) {
    module.def("libraw_version", &LibRaw::version,
               "LibRaw::version() of the library loaded: its release, as \"0.21.4-Release\"");
    module.def("libraw_version_number", &LibRaw::versionNumber,
               "LibRaw::versionNumber() of the library loaded: major << 16 | minor << 8 | patch");
    module.def("libraw_openmp", &libraw_openmp,
               "Whether the library loaded was built with OpenMP (it needs libgomp): LibRaw "
               "chooses its OpenMP branches when it is built, so no thread count avoids them");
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
