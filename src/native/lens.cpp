/*
 * Exposes LibRaw's lens record to Python as a read-only, final Lens class whose properties come
 * straight from core::Lens. A module function resolves a zub_libraw.LibRaw to its processor and
 * converts its imgdata.lens through core::read_lens.
 */
#include "native/core/metadata.hpp"
#include "native/processor_of.hpp"
#include "native/registration.hpp"

#include <optional>

namespace zub::native {

void register_lens(py::module_ &module) {
    using core::Lens;
    py::class_<Lens>(module, "Lens", "imgdata.lens: None where the file does not say",
                     py::is_final())
        .def_property_readonly(
            "name",
            [](const Lens &lens) -> std::optional<py::bytes> {
                // A name the file lacks reads in Python as None rather than as empty bytes; a
                // present name stays bytes, with no decoding.
                if (!lens.name) return std::nullopt;
                return py::bytes(*lens.name);
            },
            "Lens: the lens model's bytes as the file has them")
        .def_readonly("min_focal", &Lens::min_focal, "MinFocal: shortest focal length, mm")
        .def_readonly("max_focal", &Lens::max_focal, "MaxFocal: longest focal length, mm")
        .def_readonly("max_aperture_wide", &Lens::max_aperture_wide,
                      "MaxAp4MinFocal: widest aperture (f-number) at the shortest focal length")
        .def_readonly("max_aperture_tele", &Lens::max_aperture_tele,
                      "MaxAp4MaxFocal: widest aperture (f-number) at the longest focal length");
    // processor_of raises TypeError for anything but a constructed zub_libraw.LibRaw, before the
    // lens record is read.
    module.def(
        "lens",
        [](py::handle processor) { return core::read_lens(processor_of(processor).imgdata.lens); },
        py::arg("processor"), "The lens record of the processor's open file");
}

} // namespace zub::native
