#pragma once

#include <libraw/libraw.h>

// The module reaches into LibRaw's layout in places checked against LibRaw 0.20.2, 0.21.4
// and 0.22.2, each under the version condition of the release that changed it (CMakeLists.txt
// asks pkg-config, and a build from source, for the same range).
#if LIBRAW_VERSION < LIBRAW_MAKE_VERSION(0, 20, 0) ||                                              \
    LIBRAW_VERSION >= LIBRAW_MAKE_VERSION(0, 23, 0)
#error "zub_libraw was checked against LibRaw 0.20 to 0.22 only. For this LibRaw, review the \
stream fix and the guarded fields in src/processor/processor.cpp (open_file_guarded reaches \
into libraw_internal_data; guarded_fields lists what unpack's decoders read; stream_descriptor \
reads the file streams' members) and the pointer list in src/module/record_copy.hpp, then \
widen the range here and in CMakeLists.txt."
#endif
