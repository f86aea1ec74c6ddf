"""libraw binding module"""

from typing import Any, ClassVar, final

import numpy as np
from numpy.typing import NDArray

class LibRaw_errors:
    """Libraw return error code

    Members:

      LIBRAW_SUCCESS : No error; function terminated successfully.

      LIBRAW_UNSPECIFIED_ERROR : An unknown error has been encountered. This code should
      never be generated.

      LIBRAW_FILE_UNSUPPORTED : Unsupported file format (attempt to open a RAW file with a
      format unknown to the program)."""

    LIBRAW_SUCCESS: ClassVar[LibRaw_errors]
    LIBRAW_UNSPECIFIED_ERROR: ClassVar[LibRaw_errors]
    LIBRAW_FILE_UNSUPPORTED: ClassVar[LibRaw_errors]
    __members__: ClassVar[dict[str, LibRaw_errors]]

    def __init__(self, value: int) -> None: ...
    def __repr__(self) -> str: ...
    @property
    def name(self) -> str: ...
    def __str__(self) -> str: ...
    def __eq__(self, other: Any) -> bool: ...
    def __ne__(self, other: Any) -> bool: ...
    def __getstate__(self) -> int: ...
    def __hash__(self) -> int: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __setstate__(self, state: int) -> None: ...

@final
class RawImageSizes:
    def __init__(self) -> None: ...
    @property
    def raw_height(self) -> int:
        """uint16: Full size height of RAW image (including the frame) in pixels."""

    @raw_height.setter
    def raw_height(self, arg0: int, /) -> None: ...
    @property
    def raw_width(self) -> int:
        """uint16: Full size width of RAW image (including the frame) in pixels."""

    @raw_width.setter
    def raw_width(self, arg0: int, /) -> None: ...
    @property
    def height(self) -> int:
        """uint16: Size height of visible ("meaningful") part of the image (without the frame)."""

    @height.setter
    def height(self, arg0: int, /) -> None: ...
    @property
    def width(self) -> int:
        """uint16: Size width of visible ("meaningful") part of the image (without the frame)."""

    @width.setter
    def width(self, arg0: int, /) -> None: ...
    @property
    def top_margin(self) -> int:
        """uint16: Coordinates of the top corner of the frame (the second corner is calculated from
        the full size of the image and size of its visible part)."""

    @top_margin.setter
    def top_margin(self, arg0: int, /) -> None: ...
    @property
    def left_margin(self) -> int:
        """uint16: Coordinates of the left corner of the frame (the second corner is calculated from
        the full size of the image and size of its visible part)."""

    @left_margin.setter
    def left_margin(self, arg0: int, /) -> None: ...
    @property
    def iheight(self) -> int:
        """uint16: Size height of the output image (may differ from height/width for cameras that
        require image rotation or have non-square pixels)."""

    @iheight.setter
    def iheight(self, arg0: int, /) -> None: ...
    @property
    def iwidth(self) -> int:
        """uint16: Size width of the output image (may differ from height/width for cameras that
        require image rotation or have non-square pixels)."""

    @iwidth.setter
    def iwidth(self, arg0: int, /) -> None: ...
    @property
    def raw_pitch(self) -> int:
        """unsigned: Full size of raw data row in bytes."""

    @raw_pitch.setter
    def raw_pitch(self, arg0: int, /) -> None: ...
    @property
    def pixel_aspect(self) -> float:
        """double: Pixel width/height ratio. If it is not unity, scaling of the image along one of
        the axes is required during output."""

    @pixel_aspect.setter
    def pixel_aspect(self, arg0: float, /) -> None: ...
    @property
    def flip(self) -> int:
        """int: Image orientation (0 if does not require rotation; 3 if requires 180-deg rotation; 5
        if 90 deg counterclockwise, 6 if 90 deg clockwise)."""

    @flip.setter
    def flip(self, arg0: int, /) -> None: ...
    @property
    def mask(self) -> NDArray[np.int32]: ...
    @property
    def raw_aspect(self) -> int:
        """unsigned: Full Raw width/height ratio.."""

    @raw_aspect.setter
    def raw_aspect(self, arg0: int, /) -> None: ...

class RawData:
    """The raw image is exported in place through the buffer protocol
    (numpy.asarray, memoryview): 2-D, raw_height x raw_width samples."""

    def __init__(self) -> None: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...
    @property
    def sizes(self) -> RawImageSizes:
        """class libraw_image_sizes_t: Image Dimensions"""

    @sizes.setter
    def sizes(self, arg0: RawImageSizes, /) -> None: ...

@final
class PostprocessingParams:
    def __init__(self) -> None: ...
    @property
    def bright(self) -> float:
        """float: Brightness (default 1.0)."""

    @bright.setter
    def bright(self, arg0: float, /) -> None: ...
    @property
    def user_sat(self) -> int:
        """int: White level / Saturation adjustment."""

    @user_sat.setter
    def user_sat(self, arg0: int, /) -> None: ...
    @property
    def user_black(self) -> int:
        """int: custom black level."""

    @user_black.setter
    def user_black(self, arg0: int, /) -> None: ...

@final
class dngLevels:
    def __init__(self) -> None: ...
    @property
    def baseline_exposure(self) -> float:
        """float： ISP Gain in log"""

    @baseline_exposure.setter
    def baseline_exposure(self, arg0: float, /) -> None: ...
    @property
    def asshotneutral(self) -> NDArray[np.float32]: ...

@final
class ColorData:
    def __init__(self) -> None: ...
    @property
    def raw_bps(self) -> int:
        """unsigned: RAW bits per pixel (PhaseOne: Raw format used)."""

    @raw_bps.setter
    def raw_bps(self, arg0: int, /) -> None: ...
    @property
    def black(self) -> int:
        """unsigned: Black level."""

    @black.setter
    def black(self, arg0: int, /) -> None: ...
    @property
    def data_maximum(self) -> int:
        """unsigned: Maximum pixel value in current file. Calculated at raw2image or dcraw_process()
        calls."""

    @data_maximum.setter
    def data_maximum(self, arg0: int, /) -> None: ...
    @property
    def maximum(self) -> int:
        """unsigned: Maximum pixel value. Calculated from the data for most cameras, hardcoded for
        others. This value may be changed on postprocessing stage."""

    @maximum.setter
    def maximum(self, arg0: int, /) -> None: ...
    @property
    def fmaximum(self) -> float:
        """float: Maximum pixel value in real image for floating data files."""

    @fmaximum.setter
    def fmaximum(self, arg0: float, /) -> None: ...
    @property
    def dng_levels(self) -> dngLevels:
        """DNG black/white levels, analog balance, WB"""

    @dng_levels.setter
    def dng_levels(self, arg0: dngLevels, /) -> None: ...
    @property
    def cam_mul(self) -> NDArray[np.float32]: ...
    @property
    def cmatrix(self) -> NDArray[np.float32]: ...
    @property
    def ccm(self) -> NDArray[np.float32]: ...
    @property
    def rgb_cam(self) -> NDArray[np.float32]: ...

@final
class MainParameters:
    """Main Parameters of the Image"""

    def __init__(self) -> None: ...
    @property
    def make(self) -> str:
        """char[64]: Camera manufacturer."""

    @make.setter
    def make(self, arg1: str | bytes | bytearray, /) -> None: ...
    @property
    def model(self) -> str:
        """char[64]: Camera model."""

    @model.setter
    def model(self, arg1: str | bytes | bytearray, /) -> None: ...
    @property
    def normalized_make(self) -> str:
        """char[64]: Primary vendor name."""

    @normalized_make.setter
    def normalized_make(self, arg1: str | bytes | bytearray, /) -> None: ...
    @property
    def normalized_model(self) -> str:
        """char[64]: Primary model name."""

    @normalized_model.setter
    def normalized_model(self, arg1: str | bytes | bytearray, /) -> None: ...
    @property
    def software(self) -> str:
        """char[64]: Softwary name/version."""

    @software.setter
    def software(self, arg1: str | bytes | bytearray, /) -> None: ...
    @property
    def cdesc(self) -> str:
        """char[5]:Description of colors numbered from 0 to 3 (RGBG,RGBE,GMCY, or GBTG)."""

    @cdesc.setter
    def cdesc(self, arg1: str | bytes | bytearray, /) -> None: ...
    @property
    def filters(self) -> int:
        """Bit mask describing the order of color pixels"""

    @filters.setter
    def filters(self, arg0: int, /) -> None: ...

@final
class libraw_data_t:
    """Main Data Structure of LibRaw"""

    def __init__(self) -> None: ...
    @property
    def rawdata(self) -> RawData:
        """holds unpacked RAW data"""

    @rawdata.setter
    def rawdata(self, arg0: RawData, /) -> None: ...
    @property
    def sizes(self) -> RawImageSizes:
        """The structure describes the geometrical parameters of the image"""

    @sizes.setter
    def sizes(self, arg0: RawImageSizes, /) -> None: ...
    @property
    def color(self) -> ColorData:
        """Color Information"""

    @color.setter
    def color(self, arg0: ColorData, /) -> None: ...
    @property
    def params(self) -> PostprocessingParams:
        """management of dcraw-style postprocessing"""

    @params.setter
    def params(self, arg0: PostprocessingParams, /) -> None: ...
    @property
    def idata(self) -> MainParameters:
        """Main Parameters of the Image"""

    @idata.setter
    def idata(self, arg0: MainParameters, /) -> None: ...
    @property
    def other(self) -> OtherParameters:
        """Other Parameters of the Image"""

    @other.setter
    def other(self, arg0: OtherParameters, /) -> None: ...

@final
class LibRaw:
    """libraw processor class"""

    def __init__(self) -> None: ...
    @property
    def imgdata(self) -> libraw_data_t:
        """Main Data Structure of LibRaw"""

    @imgdata.setter
    def imgdata(self, arg0: libraw_data_t, /) -> None: ...
    def open_file(self, arg0: str | bytes | bytearray, /) -> int:
        """open raw image from file with filename"""

    def unpack(self) -> int:
        """Unpacks the RAW files of the image, calculates the black level (not for all formats). The
        results are placed in imgdata.image."""

    def COLOR(self, arg0: int, arg1: int, /) -> int:
        """This call returns pixel color (color component number) in bayer pattern at row,col. The
        returned value is in 0..3 range for 4-component Bayer (RGBG2, CMYG and so on) and in 0..2
        range for 3-color data."""

@final
class OtherParameters:
    """Other Parameters of the Image"""

    def __init__(self) -> None: ...
    @property
    def iso_speed(self) -> float:
        """float: ISO sensitivity."""

    @iso_speed.setter
    def iso_speed(self, arg0: float, /) -> None: ...
    @property
    def shutter(self) -> float:
        """float: Shutter speed."""

    @shutter.setter
    def shutter(self, arg0: float, /) -> None: ...
    @property
    def aperture(self) -> float:
        """float Aperture."""

    @aperture.setter
    def aperture(self, arg0: float, /) -> None: ...
    @property
    def focal_len(self) -> float:
        """float: Focal length."""

    @focal_len.setter
    def focal_len(self, arg0: float, /) -> None: ...
    @property
    def shot_order(self) -> int:
        """unsigned : Serial number of image."""

    @shot_order.setter
    def shot_order(self, arg0: int, /) -> None: ...
    @property
    def timestamp(self) -> str:
        """str : Date and time of shooting."""

    @property
    def desc(self) -> str:
        """char [512]: Image description."""

    @desc.setter
    def desc(self, arg1: str | bytes | bytearray, /) -> None: ...
    @property
    def artist(self) -> str:
        """char artist[64]: Author of image."""

    @artist.setter
    def artist(self, arg1: str | bytes | bytearray, /) -> None: ...
