#pragma once

#include "module/constructed.hpp"
#include "processor/processor.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

namespace zub::native {

namespace py = pybind11;

// The processor behind a zub_libraw.LibRaw, found through the type pybind11's shared
// registry holds for it. Its std::type_info stays hidden inside the module, so the
// lookup goes by the Python class, not by typeid.
inline Processor &processor_of(py::handle object) {
    const py::object cls = py::module_::import("zub_libraw").attr("LibRaw");
    if (!py::isinstance(object, cls)) {
        throw py::type_error(std::string("expected a zub_libraw.LibRaw, not ") +
                             Py_TYPE(object.ptr())->tp_name);
    }
    refuse_unconstructed(object);
    const auto *info = py::detail::get_type_info(reinterpret_cast<PyTypeObject *>(cls.ptr()));
    py::detail::type_caster_generic caster(info);
    if (info == nullptr || !caster.load(object, false) || caster.value == nullptr) {
        throw py::type_error("zub_libraw.LibRaw comes from a build of zub_libraw whose pybind11 "
                             "registry this extension does not share");
    }
    return *static_cast<Processor *>(caster.value);
}

} // namespace zub::native
