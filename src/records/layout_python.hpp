#pragma once

#include "records/tables.hpp"

#include <pybind11/pybind11.h>

namespace zub::fields {

// {class name: [(name, kind, dtype, shape, nested class or None), ...]} for every record
// class, fields in the module's order: what a reply's records are checked against.
inline pybind11::dict record_layouts() {
    namespace py = pybind11;
    py::dict layouts;
    for_each_record([&]<class Record>() {
        py::list fields;
        for (const Field &field : layout<Record>()) {
            py::tuple shape(field.rank);
            for (std::size_t axis = 0; axis < field.rank; ++axis) {
                shape[axis] = py::int_(field.shape[axis]);
            }
            fields.append(py::make_tuple(
                field.name, kind_name(field.kind), dtype_name(field.dtype), shape,
                field.record ? py::object(py::str(field.record)) : py::object(py::none())));
        }
        layouts[Table<Record>::class_name] = fields;
    });
    return layouts;
}

} // namespace zub::fields
