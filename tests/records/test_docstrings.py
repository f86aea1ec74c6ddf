"""Every property's and method's docstring, character for character."""

import pytest

import zub_libraw as z

DOCS = {
    z.RawImageSizes: {
        "raw_height": "uint16: Full size height of RAW image (including the frame) in pixels.",
        "raw_width": "uint16: Full size width of RAW image (including the frame) in pixels.",
        "height": (
            'uint16: Size height of visible ("meaningful") part of the image (without the frame).'
        ),
        "width": (
            'uint16: Size width of visible ("meaningful") part of the image (without the frame).'
        ),
        "top_margin": (
            "uint16: Coordinates of the top corner of the frame (the second corner is calculated "
            "from the full size of the image and size of its visible part)."
        ),
        "left_margin": (
            "uint16: Coordinates of the left corner of the frame (the second corner is calculated "
            "from the full size of the image and size of its visible part)."
        ),
        "iheight": (
            "uint16: Size height of the output image (may differ from height/width for cameras "
            "that require image rotation or have non-square pixels)."
        ),
        "iwidth": (
            "uint16: Size width of the output image (may differ from height/width for cameras that "
            "require image rotation or have non-square pixels)."
        ),
        "raw_pitch": "unsigned: Full size of raw data row in bytes.",
        "pixel_aspect": (
            "double: Pixel width/height ratio. If it is not unity, scaling of the image along one "
            "of the axes is required during output."
        ),
        "flip": (
            "int: Image orientation (0 if does not require rotation; 3 if requires 180-deg "
            "rotation; 5 if 90 deg counterclockwise, 6 if 90 deg clockwise)."
        ),
        "mask": "",
        "raw_aspect": "unsigned: Full Raw width/height ratio..",
    },
    z.RawData: {"sizes": "class libraw_image_sizes_t: Image Dimensions"},
    z.PostprocessingParams: {
        "bright": "float: Brightness (default 1.0).",
        "user_sat": "int: White level / Saturation adjustment.",
        "user_black": "int: custom black level.",
    },
    z.dngLevels: {"baseline_exposure": "float\uff1a ISP Gain in log", "asshotneutral": ""},
    z.ColorData: {
        "raw_bps": "unsigned: RAW bits per pixel (PhaseOne: Raw format used).",
        "black": "unsigned: Black level.",
        "data_maximum": (
            "unsigned: Maximum pixel value in current file. Calculated at raw2image or "
            "dcraw_process() calls."
        ),
        "maximum": (
            "unsigned: Maximum pixel value. Calculated from the data for most cameras, hardcoded "
            "for others. This value may be changed on postprocessing stage."
        ),
        "fmaximum": "float: Maximum pixel value in real image for floating data files.",
        "dng_levels": "DNG black/white levels, analog balance, WB",
        "cam_mul": "",
        "cmatrix": "",
        "ccm": "",
        "rgb_cam": "",
    },
    z.MainParameters: {
        "make": "char[64]: Camera manufacturer.",
        "model": "char[64]: Camera model.",
        "normalized_make": "char[64]: Primary vendor name.",
        "normalized_model": "char[64]: Primary model name.",
        "software": "char[64]: Softwary name/version.",
        "cdesc": "char[5]:Description of colors numbered from 0 to 3 (RGBG,RGBE,GMCY, or GBTG).",
        "filters": "Bit mask describing the order of color pixels ",
    },
    z.libraw_data_t: {
        "rawdata": "holds unpacked RAW data",
        "sizes": "The structure describes the geometrical parameters of the image",
        "color": "Color Information",
        "params": "management of dcraw-style postprocessing",
        "idata": "Main Parameters of the Image",
        "other": "Other Parameters of the Image",
    },
    z.LibRaw: {"imgdata": "Main Data Structure of LibRaw"},
    z.OtherParameters: {
        "iso_speed": "float: ISO sensitivity.",
        "shutter": "float: Shutter speed.",
        "aperture": "float Aperture.",
        "focal_len": "float: Focal length.",
        "shot_order": "unsigned : Serial number of image.",
        "timestamp": "str : Date and time of shooting.",
        "desc": "char [512]: Image description.",
        "artist": "char artist[64]: Author of image.",
    },
}

METHODS = {
    "open_file": (
        "open_file(self: zub_libraw.LibRaw, arg0: str) -> int",
        "open raw image from file with filename",
    ),
    "unpack": (
        "unpack(self: zub_libraw.LibRaw) -> int",
        "Unpacks the RAW files of the image, calculates the black level (not for all formats). "
        "The results are placed in imgdata.image.",
    ),
    "COLOR": (
        "COLOR(self: zub_libraw.LibRaw, arg0: int, arg1: int) -> int",
        "This call returns pixel color (color component number) in bayer pattern at row,col. "
        "The returned value is in 0..3 range for 4-component Bayer (RGBG2, CMYG and so on) and "
        "in 0..2 range for 3-color data.",
    ),
}

PROPERTIES = [(cls, name, doc) for cls, docs in DOCS.items() for name, doc in docs.items()]


@pytest.mark.parametrize(
    "cls, name, doc", PROPERTIES, ids=[f"{c.__name__}.{n}" for c, n, _ in PROPERTIES]
)
def test_property_docstrings(cls, name, doc):
    assert vars(cls)[name].__doc__ == doc


def test_properties_are_registered_in_order():
    for cls, docs in DOCS.items():
        assert [n for n, v in vars(cls).items() if isinstance(v, property)] == list(docs), (
            cls.__name__
        )


@pytest.mark.parametrize("name", METHODS)
def test_method_signatures_and_docstrings(name):
    signature, doc = METHODS[name]
    assert getattr(z.LibRaw, name).__doc__ == f"{signature}\n\n{doc}\n"
