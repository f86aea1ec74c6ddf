#include "native/core/metadata.hpp"
#include "native/processor_of.hpp"
#include "native/registration.hpp"

#include <optional>

namespace zub::native {

namespace {

// core::Lens with its name as bytes, as the file has them.
struct Lens {
    std::optional<py::bytes> name;
    std::optional<double> min_focal;
    std::optional<double> max_focal;
    std::optional<double> max_aperture_wide;
    std::optional<double> max_aperture_tele;
};

Lens lens_of(py::handle processor) {
    const core::Lens read = core::read_lens(processor_of(processor).imgdata.lens);
    std::optional<py::bytes> name;
    if (read.name) name = py::bytes(*read.name);
    return {name, read.min_focal, read.max_focal, read.max_aperture_wide, read.max_aperture_tele};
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
    module.def("lens", &lens_of, py::arg("processor"),
               "The lens record of the processor's open file");
}

} // namespace zub::native
