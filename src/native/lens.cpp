#include "native/processor_of.hpp"
#include "native/registration.hpp"

#include <libraw/libraw.h>

#include <cstring>
#include <optional>

namespace zub::native {

namespace {

// imgdata.lens as EXIF (LensModel, LensInfo) or DNG give it; LibRaw keeps 0 and an
// empty name for what the file does not say.
struct Lens {
    std::optional<py::bytes> name;
    std::optional<double> min_focal;
    std::optional<double> max_focal;
    std::optional<double> max_aperture_wide;
    std::optional<double> max_aperture_tele;
};

std::optional<double> known(float value) {
    if (value > 0) return double{value};
    return std::nullopt;
}

Lens read_lens(const libraw_lensinfo_t &lens) {
    Lens read{std::nullopt, known(lens.MinFocal), known(lens.MaxFocal), known(lens.MaxAp4MinFocal),
              known(lens.MaxAp4MaxFocal)};
    const std::size_t length = strnlen(lens.Lens, sizeof lens.Lens);
    if (length != 0) read.name = py::bytes(lens.Lens, length);
    return read;
}

} // namespace

void register_lens(py::module_ &module) {
    py::class_<Lens>(module, "Lens", "imgdata.lens: None where the file does not say",
                     py::is_final())
        .def_readonly("name", &Lens::name, "Lens: the lens model's bytes as the file has them")
        .def_readonly("min_focal", &Lens::min_focal, "MinFocal: shortest focal length, mm")
        .def_readonly("max_focal", &Lens::max_focal, "MaxFocal: longest focal length, mm")
        .def_readonly("max_aperture_wide", &Lens::max_aperture_wide,
                      "MaxAp4MinFocal: widest aperture (f-number) at the shortest focal length")
        .def_readonly("max_aperture_tele", &Lens::max_aperture_tele,
                      "MaxAp4MaxFocal: widest aperture (f-number) at the longest focal length");
    module.def(
        "lens",
        [](py::handle processor) { return read_lens(processor_of(processor).imgdata.lens); },
        py::arg("processor"), "The lens record of the processor's open file");
}

} // namespace zub::native
