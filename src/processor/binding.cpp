/*
 * Exposes the Processor to Python as a class named "LibRaw", with a default constructor, the
 * imgdata record, and open_file, unpack and COLOR. Each of those calls forwards to the processor's
 * guarded or periodic version. A Refusal thrown by them passes through a translator registered for
 * this module only. That translator raises BufferError for the exported kind and ValueError for
 * the other kind, with the refusal's message.
 */
#include "processor/processor.hpp"

#include "module/properties.hpp"
#include "module/registration.hpp"

#include <exception>
#include <string>

namespace zub {

namespace {

// The processor's refusals as the module's exceptions, for this module's functions only.
void raise_refusal(std::exception_ptr thrown) {
    try {
        // A null pointer rethrows nothing. Any exception other than Refusal escapes the catch and
        // is left to the next translator.
        if (thrown) std::rethrow_exception(thrown);
    } catch (const Refusal &refusal) {
        if (refusal.kind == Refusal::exported) {
            PyErr_SetString(PyExc_BufferError, refusal.what());
        } else {
            PyErr_SetString(PyExc_ValueError, refusal.what());
        }
    }
}

} // namespace

void register_processor(py::module_ &module) {
    py::register_local_exception_translator(&raise_refusal);
    // py::is_final keeps Python code from subclassing the class.
    py::class_<Processor> cls(module, "LibRaw", "libraw processor class", py::is_final());
    cls.def(py::init<>());
    def_record(cls, "imgdata", &LibRaw::imgdata, "Main Data Structure of LibRaw");
    // Bound through references, so None in place of the instance is refused.
    cls.def(
           "open_file",
           [](Processor &self, const std::string &name) { return self.open_file_guarded(name); },
           "open raw image from file with filename")
        .def(
            "unpack", [](Processor &self) { return self.unpack_guarded(); },
            "Unpacks the RAW files of the image, calculates the black level (not for all "
            "formats). The results are placed in imgdata.image.")
        .def(
            "COLOR",
            [](Processor &self, int row, int col) { return self.color_periodic(row, col); },
            "This call returns pixel color (color component number) in bayer pattern at "
            "row,col. The returned value is in 0..3 range for 4-component Bayer (RGBG2, CMYG "
            "and so on) and in 0..2 range for 3-color data.");
}

} // namespace zub
