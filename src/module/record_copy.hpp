#pragma once

#include "module/checked_libraw.hpp"

#include <vector>

namespace zub {

// Every pointer member of a record, nested records included (tests/module/
// test_record_copy.py compares the list with the libraw_types.h of the LibRaw the
// build uses). LibRaw owns what these point to, per processor, so a record copy must
// never move them.
template <class Visit> void for_each_pointer(libraw_image_sizes_t &, Visit &&) {}
template <class Visit> void for_each_pointer(libraw_imgother_t &, Visit &&) {}

// LibRaw 0.22 keeps each DNG opcode list it reads (OpcodeList1 to 3) in the colour data.
#if LIBRAW_VERSION >= LIBRAW_MAKE_VERSION(0, 22, 0)
template <class Visit> void for_each_pointer(libraw_dng_rawopcode_t &r, Visit &&visit) {
    visit(r.data);
}

template <class Visit> void for_each_pointer(libraw_dng_levels_t &r, Visit &&visit) {
    for (auto &opcodes : r.rawopcodes)
        for_each_pointer(opcodes, visit);
}
#else
template <class Visit> void for_each_pointer(libraw_dng_levels_t &, Visit &&) {}
#endif

// LibRaw 0.21 copies the autofocus makernote blocks into buffers of its own, and 0.22
// Nikon's burst table too; 0.20.2's makernote records hold values only.
#if LIBRAW_VERSION >= LIBRAW_MAKE_VERSION(0, 21, 0)
template <class Visit> void for_each_pointer(libraw_afinfo_item_t &r, Visit &&visit) {
    visit(r.AFInfoData);
}

template <class Visit> void for_each_pointer(libraw_metadata_common_t &r, Visit &&visit) {
    for (auto &item : r.afdata)
        for_each_pointer(item, visit);
}
#endif

#if LIBRAW_VERSION >= LIBRAW_MAKE_VERSION(0, 22, 0)
template <class Visit> void for_each_pointer(libraw_nikon_makernotes_t &r, Visit &&visit) {
    visit(r.BurstTable_0x0056);
}
#endif

#if LIBRAW_VERSION >= LIBRAW_MAKE_VERSION(0, 21, 0)
template <class Visit> void for_each_pointer(libraw_makernotes_t &r, Visit &&visit) {
#if LIBRAW_VERSION >= LIBRAW_MAKE_VERSION(0, 22, 0)
    for_each_pointer(r.nikon, visit);
#endif
    for_each_pointer(r.common, visit);
}
#endif

// LibRaw 0.21 moved the decoding parameters, the custom camera list among them, out of
// the processing parameters into a record of their own.
#if LIBRAW_VERSION >= LIBRAW_MAKE_VERSION(0, 21, 0)
template <class Visit> void for_each_pointer(libraw_raw_unpack_params_t &r, Visit &&visit) {
    visit(r.custom_camera_strings);
}
#endif

template <class Visit> void for_each_pointer(libraw_iparams_t &r, Visit &&visit) {
    visit(r.xmpdata);
}

template <class Visit> void for_each_pointer(libraw_colordata_t &r, Visit &&visit) {
    visit(r.profile);
    for_each_pointer(r.dng_levels, visit);
}

template <class Visit> void for_each_pointer(libraw_output_params_t &r, Visit &&visit) {
    visit(r.output_profile);
    visit(r.camera_profile);
    visit(r.bad_pixels);
    visit(r.dark_frame);
#if LIBRAW_VERSION < LIBRAW_MAKE_VERSION(0, 21, 0)
    visit(r.custom_camera_strings);
#endif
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
#if LIBRAW_VERSION >= LIBRAW_MAKE_VERSION(0, 21, 0)
    for_each_pointer(r.makernotes, visit);
#endif
    for_each_pointer(r.params, visit);
#if LIBRAW_VERSION >= LIBRAW_MAKE_VERSION(0, 21, 0)
    for_each_pointer(r.rawparams, visit);
#endif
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
