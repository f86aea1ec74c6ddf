#pragma once

#include "processor/processor.hpp"

#include <libraw/libraw.h>
#include <pybind11/pybind11.h>

// `Class.__new__(Class)` makes an instance whose __init__ never ran, and
// pybind11 would hand such an instance to a method with freshly allocated,
// never constructed storage. Every class of the module converts its instances
// through the caster below, which refuses them before any storage is touched.
namespace zub {

namespace py = pybind11;

// Raises TypeError for a pybind11 instance whose __init__ never ran. A view LibRaw
// owns (owned false) has no holder; an instance of its own has one from the moment
// __init__ ran. (value_and_holder's own bool only tests value_ptr.)
inline void refuse_unconstructed(py::handle object) {
    auto *base = reinterpret_cast<PyTypeObject *>(py::detail::get_internals().instance_base);
    if (!PyObject_TypeCheck(object.ptr(), base)) return; // not an instance of a pybind11 class
    auto *instance = reinterpret_cast<py::detail::instance *>(object.ptr());
    for (const auto &value : py::detail::values_and_holders(instance)) {
        if (value.value_ptr() == nullptr || (instance->owned && !value.holder_constructed())) {
            throw py::type_error(py::detail::get_fully_qualified_tp_name(value.type->type) +
                                 ".__init__() must be called before the instance is used");
        }
    }
}

template <class T> class constructed_caster : public py::detail::type_caster_base<T> {
public:
    bool load(py::handle source, bool convert) {
        if (source && this->typeinfo && PyObject_TypeCheck(source.ptr(), this->typeinfo->type)) {
            refuse_unconstructed(source);
        }
        return py::detail::type_caster_base<T>::load(source, convert);
    }
};

} // namespace zub

namespace pybind11::detail {

template <> class type_caster<LibRaw_errors> : public zub::constructed_caster<LibRaw_errors> {};
template <> class type_caster<libraw_image_sizes_t>
    : public zub::constructed_caster<libraw_image_sizes_t> {};
template <> class type_caster<libraw_rawdata_t> : public zub::constructed_caster<libraw_rawdata_t> {
};
template <> class type_caster<libraw_output_params_t>
    : public zub::constructed_caster<libraw_output_params_t> {};
template <> class type_caster<libraw_dng_levels_t>
    : public zub::constructed_caster<libraw_dng_levels_t> {};
template <> class type_caster<libraw_colordata_t>
    : public zub::constructed_caster<libraw_colordata_t> {};
template <> class type_caster<libraw_iparams_t> : public zub::constructed_caster<libraw_iparams_t> {
};
template <> class type_caster<libraw_data_t> : public zub::constructed_caster<libraw_data_t> {};
template <> class type_caster<libraw_imgother_t>
    : public zub::constructed_caster<libraw_imgother_t> {};
template <> class type_caster<zub::Processor> : public zub::constructed_caster<zub::Processor> {};

} // namespace pybind11::detail
