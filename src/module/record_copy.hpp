#pragma once

#include "module/checked_libraw.hpp"

#include <vector>

namespace zub {

// Every pointer member of a record, nested records included (tests/module/
// test_record_copy.py compares the list with libraw_types.h). LibRaw owns what
// these point to, per processor, so a record copy must never move them.
template <class Visit> void for_each_pointer(libraw_image_sizes_t &, Visit &&) {}
template <class Visit> void for_each_pointer(libraw_dng_levels_t &, Visit &&) {}
template <class Visit> void for_each_pointer(libraw_imgother_t &, Visit &&) {}

template <class Visit> void for_each_pointer(libraw_iparams_t &r, Visit &&visit) {
    visit(r.xmpdata);
}

template <class Visit> void for_each_pointer(libraw_colordata_t &r, Visit &&visit) {
    visit(r.profile);
}

template <class Visit> void for_each_pointer(libraw_output_params_t &r, Visit &&visit) {
    visit(r.output_profile);
    visit(r.camera_profile);
    visit(r.bad_pixels);
    visit(r.dark_frame);
    visit(r.custom_camera_strings);
}

template <class Visit> void for_each_pointer(libraw_rawdata_t &r, Visit &&visit) {
    visit(r.raw_alloc);
    visit(r.raw_image);
    visit(r.color4_image);
    visit(r.color3_image);
    visit(r.float_image);
    visit(r.float3_image);
    visit(r.float4_image);
    visit(r.ph1_cblack);
    visit(r.ph1_rblack);
    for_each_pointer(r.iparams, visit);
    for_each_pointer(r.color, visit);
}

template <class Visit> void for_each_pointer(libraw_data_t &r, Visit &&visit) {
    visit(r.image);
    for_each_pointer(r.idata, visit);
    for_each_pointer(r.params, visit);
    for_each_pointer(r.color, visit);
    visit(r.thumbnail.thumb);
    for_each_pointer(r.rawdata, visit);
    visit(r.parent_class);
}

// Copies every value of `source` over `target` but keeps the target's own
// pointers, so no buffer ever gets a second owner.
template <class Record> void assign_record(Record &target, const Record &source) {
    std::vector<void *> kept;
    for_each_pointer(target, [&](auto *&pointer) { kept.push_back((void *)pointer); });
    target = source;
    auto next = kept.begin();
    for_each_pointer(target, [&](auto *&pointer) {
        pointer = static_cast<std::remove_reference_t<decltype(pointer)>>(*next++);
    });
}

} // namespace zub
