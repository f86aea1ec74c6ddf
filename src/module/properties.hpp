#pragma once

#include "module/constructed.hpp"
#include "module/record_copy.hpp"
#include "processor/processor.hpp"
#include "records/tables.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// The property kinds every record class is built from, and the registration of a
// record's whole field table (records/tables.hpp) through them. Scalar fields use
// pybind11's def_readwrite directly; the helpers below cover the other kinds.
namespace zub {

namespace py = pybind11;

// A whole record about to be written into a processor's own: the processor keeps first
// what only such a write changes of what its unpack checks.
inline void before_assignment(Processor &processor) { processor.keep_opened_tables(); }
inline void before_assignment(libraw_data_t &data) {
    if (Processor *processor = Processor::owning(data.rawdata)) processor->keep_opened_tables();
}
template <class Other> void before_assignment(Other &) {} // holds no colour tables LibRaw reads

// Record field property: a live view on read, a whole-record copy on assignment.
template <class Class, class Owner, class Record>
void def_record(Class &cls, const char *name, Record Owner::*member, const char *doc) {
    using Self = typename Class::type;
    py::cpp_function getter([member](const Self &self) -> const Record & { return self.*member; },
                            py::is_method(cls));
    py::cpp_function setter(
        [member](Self &self, const Record &value) {
            before_assignment(self);
            assign_record(self.*member, value);
        },
        py::is_method(cls));
    cls.def_property(name, getter, setter, py::return_value_policy::reference_internal, doc);
}

// Text field property over char[N]: strict UTF-8 on read, strncpy semantics on write.
template <class Class, class Owner, std::size_t N>
void def_text(Class &cls, const char *name, char (Owner::*member)[N], const char *doc) {
    using Self = typename Class::type;
    cls.def_property(
        name,
        [member](const Self &self) {
            const char *field = self.*member;
            return std::string(field, strnlen(field, N)); // a field without NUL ends at N
        },
        [member](Self &self, const std::string &value) {
            char *field = self.*member;
            std::strncpy(field, value.c_str(), N - 1);
            field[N - 1] = '\0';
        },
        doc);
}

// A setter that takes no value, so pybind11 refuses every assignment.
template <class Self> void inert_setter(Self &) {}

// Array field property: each read copies the field into a new NumPy array.
template <class Class, class Owner, class Array>
void def_array(Class &cls, const char *name, Array Owner::*member) {
    using Self = typename Class::type;
    using Element = std::remove_all_extents_t<Array>;
    static_assert(std::rank_v<Array> == 1 || std::rank_v<Array> == 2);
    cls.def_property(
        name,
        [member](const Self &self) {
            const auto element = static_cast<py::ssize_t>(sizeof(Element));
            std::vector<py::ssize_t> shape{std::extent_v<Array, 0>};
            std::vector<py::ssize_t> strides{element};
            if constexpr (std::rank_v<Array> == 2) {
                shape.push_back(std::extent_v<Array, 1>);
                strides = {element * static_cast<py::ssize_t>(std::extent_v<Array, 1>), element};
            }
            // NumPy allocates, we fill: one allocation and no general copy loop.
            py::array copy(py::dtype::of<Element>(), shape, strides);
            std::memcpy(copy.mutable_data(), &(self.*member), sizeof(Array));
            return copy;
        },
        &inert_setter<Self>);
}

// A number some LibRaw releases keep under another name: a view like def_readwrite's.
template <class Class, class Owner, class T>
void def_reached(Class &cls, const char *name, T &(*reach)(Owner &), const char *doc) {
    using Self = typename Class::type;
    cls.def_property(
        name,
        py::cpp_function(
            [reach](const Self &self) -> const T & { return reach(const_cast<Self &>(self)); },
            py::is_method(cls)),
        py::cpp_function([reach](Self &self, const T &value) { reach(self) = value; },
                         py::is_method(cls)),
        py::return_value_policy::reference_internal, doc);
}

// A time_t shown as local time; read-only.
template <class Class, class Owner>
void def_timestamp(Class &cls, const char *name, std::time_t Owner::*member, const char *doc) {
    using Self = typename Class::type;
    cls.def_property(
        name,
        [member](const Self &self) {
            const auto seconds = static_cast<std::int64_t>(self.*member);
            auto text = fields::local_time_text(seconds);
            if (!text) {
                throw py::value_error("timestamp " + std::to_string(seconds) +
                                      " cannot be converted to local calendar time");
            }
            return *std::move(text);
        },
        &inert_setter<Self>, doc);
}

template <class Class, class Owner, class T>
void def_line(Class &cls, const fields::Scalar<Owner, T> &line) {
    cls.def_readwrite(line.name, line.member, line.doc);
}
template <class Class, class Owner, class T>
void def_line(Class &cls, const fields::ScalarAt<Owner, T> &line) {
    def_reached(cls, line.name, line.reach, line.doc);
}
template <class Class, class Owner, std::size_t N>
void def_line(Class &cls, const fields::Text<Owner, N> &line) {
    def_text(cls, line.name, line.member, line.doc);
}
template <class Class, class Owner, class A>
void def_line(Class &cls, const fields::Array<Owner, A> &line) {
    def_array(cls, line.name, line.member);
}
template <class Class, class Owner, class R>
void def_line(Class &cls, const fields::Nested<Owner, R> &line) {
    def_record(cls, line.name, line.member, line.doc);
}
template <class Class, class Owner>
void def_line(Class &cls, const fields::Timestamp<Owner> &line) {
    def_timestamp(cls, line.name, line.member, line.doc);
}

// The record's class, named and documented by its table, with a default constructor and
// every field of the table as a property, in order.
template <class Record, class... Extra>
py::class_<Record> def_record_class(py::module_ &module, const Extra &...extra) {
    using Table = fields::Table<Record>;
    auto cls = [&] {
        if constexpr (Table::doc == nullptr) {
            return py::class_<Record>(module, Table::class_name, extra...);
        } else {
            return py::class_<Record>(module, Table::class_name, Table::doc, extra...);
        }
    }();
    cls.def(py::init<>());
    std::apply([&](const auto &...line) { (def_line(cls, line), ...); }, Table::lines);
    return cls;
}

} // namespace zub
