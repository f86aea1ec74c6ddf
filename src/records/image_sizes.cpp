#include "module/properties.hpp"
#include "module/registration.hpp"

namespace zub {

void register_image_sizes(py::module_ &module) {
    using S = libraw_image_sizes_t;
    py::class_<S> cls(module, "RawImageSizes", py::is_final());
    cls.def(py::init<>())
        .def_readwrite("raw_height", &S::raw_height,
                       "uint16: Full size height of RAW image (including the frame) in pixels.")
        .def_readwrite("raw_width", &S::raw_width,
                       "uint16: Full size width of RAW image (including the frame) in pixels.")
        .def_readwrite("height", &S::height,
                       "uint16: Size height of visible (\"meaningful\") part of the image (without "
                       "the frame).")
        .def_readwrite(
            "width", &S::width,
            "uint16: Size width of visible (\"meaningful\") part of the image (without the frame).")
        .def_readwrite("top_margin", &S::top_margin,
                       "uint16: Coordinates of the top corner of the frame (the second corner is "
                       "calculated from the full size of the image and size of its visible part).")
        .def_readwrite("left_margin", &S::left_margin,
                       "uint16: Coordinates of the left corner of the frame (the second corner is "
                       "calculated from the full size of the image and size of its visible part).")
        .def_readwrite("iheight", &S::iheight,
                       "uint16: Size height of the output image (may differ from height/width for "
                       "cameras that require image rotation or have non-square pixels).")
        .def_readwrite("iwidth", &S::iwidth,
                       "uint16: Size width of the output image (may differ from height/width for "
                       "cameras that require image rotation or have non-square pixels).")
        .def_readwrite("raw_pitch", &S::raw_pitch, "unsigned: Full size of raw data row in bytes.")
        .def_readwrite("pixel_aspect", &S::pixel_aspect,
                       "double: Pixel width/height ratio. If it is not unity, scaling of the image "
                       "along one of the axes is required during output.")
        .def_readwrite("flip", &S::flip,
                       "int: Image orientation (0 if does not require rotation; 3 if requires "
                       "180-deg rotation; 5 if 90 deg counterclockwise, 6 if 90 deg clockwise).");
    def_array(cls, "mask", &S::mask);
    // LibRaw 0.21 made the full raw aspect ratio a field of its own; 0.20 keeps it
    // inside the inset crop.
#if LIBRAW_VERSION >= LIBRAW_MAKE_VERSION(0, 21, 0)
    cls.def_readwrite("raw_aspect", &S::raw_aspect, "unsigned: Full Raw width/height ratio..");
#else
    cls.def_property(
        "raw_aspect",
        py::cpp_function(
            [](const S &self) -> const unsigned short & { return self.raw_inset_crop.aspect; },
            py::is_method(cls)),
        py::cpp_function(
            [](S &self, const unsigned short &value) { self.raw_inset_crop.aspect = value; },
            py::is_method(cls)),
        py::return_value_policy::reference_internal, "unsigned: Full Raw width/height ratio..");
#endif
}

} // namespace zub
