/*
 * Declares seven functions that each take a pybind11 module by reference; register_thumbnail,
 * defined in thumbnail.cpp, fills it with a class, constants and functions.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace zub::native {

namespace py = pybind11;

void register_thumbnail(py::module_ &module);
void register_lens(py::module_ &module);
void register_position(py::module_ &module);
void register_libraw_info(py::module_ &module);
void register_catalogue(py::module_ &module);
void register_develop(py::module_ &module);
void register_answer(py::module_ &module);

} // namespace zub::native
