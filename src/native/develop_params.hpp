#pragma once

#include "native/core/develop.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zub::native {

// `options` (imgdata.params fields by LibRaw's names, as DevelopOptions.params() gives
// them) checked against the core's table before anything is written: KeyError for a
// name it lacks, ValueError for a value its field cannot take.
inline std::vector<core::ParamSetting> settings_of(const pybind11::dict &options) {
    std::vector<std::string> names;
    std::vector<core::ParamValue> values;
    for (const auto &[key, value] : options) {
        names.push_back(key.cast<std::string>());
        if (PyLong_Check(value.ptr())) {
            values.emplace_back(value.cast<std::int64_t>());
        } else {
            values.emplace_back(value.cast<double>());
        }
    }
    std::vector<std::pair<std::string_view, core::ParamValue>> fields;
    for (std::size_t index = 0; index < names.size(); ++index) {
        fields.emplace_back(names[index], values[index]);
    }
    auto settings = core::param_settings(fields);
    if (const auto *wrong = std::get_if<std::string>(&settings)) {
        if (wrong->starts_with("imgdata.params has no")) throw pybind11::key_error(*wrong);
        throw pybind11::value_error(*wrong);
    }
    return std::get<std::vector<core::ParamSetting>>(std::move(settings));
}

} // namespace zub::native
