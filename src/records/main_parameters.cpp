#include "module/properties.hpp"
#include "module/registration.hpp"

namespace zub {

void register_main_parameters(py::module_ &module) {
    using M = libraw_iparams_t;
    py::class_<M> cls(module, "MainParameters", "Main Parameters of the Image", py::is_final());
    cls.def(py::init<>());
    def_text(cls, "make", &M::make, "char[64]: Camera manufacturer.");
    def_text(cls, "model", &M::model, "char[64]: Camera model.");
    def_text(cls, "normalized_make", &M::normalized_make, "char[64]: Primary vendor name.");
    def_text(cls, "normalized_model", &M::normalized_model, "char[64]: Primary model name.");
    def_text(cls, "software", &M::software, "char[64]: Softwary name/version.");
    def_text(cls, "cdesc", &M::cdesc,
             "char[5]:Description of colors numbered from 0 to 3 (RGBG,RGBE,GMCY, or GBTG).");
    cls.def_readwrite("filters", &M::filters, "Bit mask describing the order of color pixels ");
}

} // namespace zub
