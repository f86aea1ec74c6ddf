#include "native/processor_of.hpp"
#include "native/registration.hpp"

#include <libraw/libraw.h>

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace zub::native {

namespace {

using Setter = std::function<void(libraw_output_params_t &, py::handle)>;

template <typename T> Setter field(T libraw_output_params_t::*member) {
    return [member](libraw_output_params_t &params, py::handle value) {
        params.*member = value.cast<T>();
    };
}

template <typename T, std::size_t N>
Setter element(T (libraw_output_params_t::*member)[N], std::size_t index) {
    return [member, index](libraw_output_params_t &params, py::handle value) {
        (params.*member)[index] = value.cast<T>();
    };
}

// The processing fields of imgdata.params the toolkit sets, by LibRaw's names; aber and
// gamm by element, as dcraw_emu's -C and -g set them.
const std::map<std::string, Setter> &setters() {
    using P = libraw_output_params_t;
    static const std::map<std::string, Setter> table = {
        {"user_qual", field(&P::user_qual)},
        {"half_size", field(&P::half_size)},
        {"four_color_rgb", field(&P::four_color_rgb)},
        {"dcb_iterations", field(&P::dcb_iterations)},
        {"dcb_enhance_fl", field(&P::dcb_enhance_fl)},
        {"use_camera_wb", field(&P::use_camera_wb)},
        {"use_auto_wb", field(&P::use_auto_wb)},
        {"user_mul[0]", element(&P::user_mul, 0)},
        {"user_mul[1]", element(&P::user_mul, 1)},
        {"user_mul[2]", element(&P::user_mul, 2)},
        {"user_mul[3]", element(&P::user_mul, 3)},
        {"use_camera_matrix", field(&P::use_camera_matrix)},
        {"highlight", field(&P::highlight)},
        {"exp_correc", field(&P::exp_correc)},
        {"exp_shift", field(&P::exp_shift)},
        {"exp_preser", field(&P::exp_preser)},
        {"no_auto_bright", field(&P::no_auto_bright)},
        {"auto_bright_thr", field(&P::auto_bright_thr)},
        {"bright", field(&P::bright)},
        {"output_color", field(&P::output_color)},
        {"output_bps", field(&P::output_bps)},
        {"gamm[0]", element(&P::gamm, 0)},
        {"gamm[1]", element(&P::gamm, 1)},
        {"user_flip", field(&P::user_flip)},
        {"use_fuji_rotate", field(&P::use_fuji_rotate)},
        {"threshold", field(&P::threshold)},
        {"med_passes", field(&P::med_passes)},
        {"fbdd_noiserd", field(&P::fbdd_noiserd)},
        {"aber[0]", element(&P::aber, 0)},
        {"aber[2]", element(&P::aber, 2)},
        {"user_black", field(&P::user_black)},
        {"user_sat", field(&P::user_sat)},
        {"adjust_maximum_thr", field(&P::adjust_maximum_thr)},
        {"green_matching", field(&P::green_matching)},
    };
    return table;
}

void write_params(libraw_output_params_t &params, const py::dict &options) {
    for (const auto &[key, value] : options) {
        const auto name = key.cast<std::string>();
        const auto found = setters().find(name);
        if (found == setters().end()) {
            throw py::key_error("imgdata.params has no processing field " + name);
        }
        found->second(params, value);
    }
}

// What dcraw_process rewrites and develop() puts back, so the processor reads as it did
// after unpack: its sizes, colour data, image description, progress and parameters.
struct Saved {
    libraw_image_sizes_t sizes;
    libraw_colordata_t color;
    libraw_iparams_t idata;
    unsigned progress_flags;
    libraw_output_params_t params;

    explicit Saved(const Processor &processor)
        : sizes(processor.imgdata.sizes), color(processor.imgdata.color),
          idata(processor.imgdata.idata), progress_flags(processor.imgdata.progress_flags),
          params(processor.imgdata.params) {}

    // The processed image goes (it is LibRaw's working set, a quarter more than the
    // output at 16 bits), and with it what described it.
    void restore(Processor &processor) const {
        processor.free_image();
        processor.imgdata.sizes = sizes;
        processor.imgdata.color = color;
        processor.imgdata.idata = idata;
        processor.imgdata.progress_flags = progress_flags;
        processor.imgdata.params = params;
    }
};

// The output profile convert_to_rgb() builds, as dcraw_emu's TIFF writer embeds it;
// empty for raw colour, where LibRaw builds none.
py::bytes output_profile(Processor &processor) {
    const unsigned *profile = processor.get_internal_data_pointer()->output_data.oprof;
    if (profile == nullptr) return py::bytes();
    return py::bytes(reinterpret_cast<const char *>(profile), ntohl(profile[0]));
}

// LibRaw's own free(), protected: its memory manager tracks what its calloc() gave.
struct Freeing : LibRaw {
    static constexpr auto release = &Freeing::free; // a void (LibRaw::*)(void *)
};

// A stale profile of an earlier develop would be taken for this one's: raw colour
// builds none. It is LibRaw's allocation, so LibRaw's free.
void forget_profile(Processor &processor) {
    unsigned *&profile = processor.get_internal_data_pointer()->output_data.oprof;
    if (profile != nullptr) (processor.*Freeing::release)(profile);
    profile = nullptr;
}

// The buffer `allocate` returned, checked to be writable, contiguous and of the size
// the image needs.
void *writable(py::object &image, std::size_t bytes) {
    Py_buffer view;
    if (PyObject_GetBuffer(image.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
        throw py::error_already_set();
    }
    const std::unique_ptr<Py_buffer, void (*)(Py_buffer *)> release(&view, PyBuffer_Release);
    if (static_cast<std::size_t>(view.len) != bytes) {
        throw py::value_error("the buffer for the developed image holds " +
                              std::to_string(view.len) + " bytes, not the " +
                              std::to_string(bytes) + " it needs");
    }
    return view.buf; // the object keeps it: `image` holds a reference
}

// dcraw_process with `options` written into imgdata.params, then copy_mem_image into
// the buffer allocate(height, width, colours, bits) returns. The GIL stays held, as in
// the module's own calls: another thread could otherwise recycle the processor mid-way.
std::tuple<int, py::object, py::bytes> develop(py::handle handle, const py::dict &options,
                                               const py::function &allocate) {
    Processor &processor = processor_of(handle);
    const Saved saved(processor);
    struct Restore {
        Processor &processor;
        const Saved &saved;
        ~Restore() { saved.restore(processor); }
    } restore{processor, saved};

    write_params(processor.imgdata.params, options);
    forget_profile(processor);
    const int code = processor.dcraw_process();
    if (code != LIBRAW_SUCCESS) return {code, py::none(), py::bytes()};

    int width = 0, height = 0, colors = 0, bits = 0;
    processor.get_mem_image_format(&width, &height, &colors, &bits);
    const std::size_t stride = std::size_t(width) * colors * (bits / 8);
    py::object image = allocate(height, width, colors, bits);
    const int copied =
        processor.copy_mem_image(writable(image, stride * height), static_cast<int>(stride), 0);
    if (copied != LIBRAW_SUCCESS) return {copied, py::none(), py::bytes()};
    return {code, image, output_profile(processor)};
}

} // namespace

void register_develop(py::module_ &module) {
    // Set before open_file, as dcraw_emu sets them: LibRaw's identify reads some (the
    // file's colour matrix by use_camera_matrix and use_camera_wb; an even size for
    // half_size, threshold and aber).
    module.def(
        "set_params",
        [](py::handle processor, const py::dict &options) {
            write_params(processor_of(processor).imgdata.params, options);
        },
        py::arg("processor"), py::arg("options"),
        "Write `options` (imgdata.params fields by name, as develop() takes them) into the "
        "processor's params, to stay: for open_file, which reads some of them.");
    module.def("develop", &develop, py::arg("processor"), py::arg("options"), py::arg("allocate"),
               "LibRaw::dcraw_process() on an unpacked processor with `options` (imgdata.params "
               "fields by name: user_qual, gamm[0], ...) set for it, then copy_mem_image() into "
               "allocate(height, width, colours, bits): (code, that buffer or None, the output "
               "ICC profile or b''). Afterwards the processor reads as after unpack: its "
               "params, sizes, colour data and progress are put back and the processed image "
               "freed.");
}

} // namespace zub::native
