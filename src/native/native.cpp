#include "native/registration.hpp"

// What the toolkit reads from a zub_libraw.LibRaw that the module itself does not show.
PYBIND11_MODULE(_native, module) {
    module.doc() = "LibRaw's thumbnail, lens and GPS records of a zub_libraw.LibRaw, a catalogue "
                   "row's values in one call, and the LibRaw loaded";
    // The processors come from zub_libraw: its classes must be registered first.
    pybind11::module_::import("zub_libraw");
    zub::native::register_thumbnail(module);
    zub::native::register_lens(module);
    zub::native::register_position(module);
    zub::native::register_libraw_info(module);
    zub::native::register_catalogue(module);
    zub::native::register_develop(module);
    zub::native::register_answer(module);
}
