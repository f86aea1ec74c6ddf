"""develop() and `zub-raw develop` against dcraw_emu of the same LibRaw build: the same
pixels, as arrays, for every sample LibRaw processes and a table of option sets.

Flags without an option: -P/-K (bad pixels, dark frame), -A/-B (grey and crop boxes),
-s (shot select), -p (camera profile), -o FILE (an output profile through LCMS),
-disinterp, -dsrawrgb, -R (raw options), -mmap/-mem. Options without a flag: none;
white_balance "camera" is -w, and leaving -w out is "daylight".
"""

from __future__ import annotations

import dataclasses
import inspect
import json
import re
import subprocess

import numpy as np
import pytest
import tifffile
from develop_support import dcraw_emu
from PIL import Image
from reader_support import FAKE
from support import RAWSAMPLES, linked_libraw, rawsample
from tools_support import chart, zub_raw

import zub_libraw
import zub_libraw_tools
from zub_libraw_tools import _native
from zub_libraw_tools.chart import CHART_BLACK, CHART_WHITE, chart_mosaic
from zub_libraw_tools.developing import DevelopOptions, develop, prepare_processor
from zub_libraw_tools.dng import XTRANS_CFA, write_dng
from zub_libraw_tools.libraw_calls import LibRawFailure
from zub_libraw_tools.reader import ReaderCrashed

P3_RELEASE = 0x1500  # LibRaw 0.21: DCI-P3 and Rec. 2020 output
# Every sample LibRaw opens, unpacks and processes, but the truncated ARW: its pixels
# are whatever the process's memory held (MANIFEST.md), so no two runs agree.
PROCESSED = [
    "canon_powershot_g2.crw",
    "canon_eos_d30.crw",
    "kodak_dc120_8bit.kdc",  # non-square pixels, stretched
    "kodak_dc50.kdc",
    "apple_quicktake100.qtk",
    "canon_eos_550d_magiclantern.dng",
    "fujifilm_xh1_linear_lossy.dng",  # three colours a pixel, no mosaic
    "nikon_d70_stripped.nef",
    "apple_iphone12pro_proraw_stripped.dng",  # turned a quarter (flip 6)
]

# Option sets and dcraw_emu's flags for them; together they cover every field.
TABLE = [
    ({}, ["-w"]),
    ({"demosaic": "linear", "white_balance": "daylight"}, ["-q", "0"]),
    ({"demosaic": "vng", "white_balance": "auto"}, ["-q", "1", "-a"]),
    (
        {"demosaic": "ppg", "white_balance": (2.0, 1.0, 1.5, 1.0)},
        ["-q", "2", "-r", "2", "1", "1.5", "1"],
    ),
    (
        {"demosaic": "dcb", "dcb_iterations": 2, "dcb_enhance": True},
        ["-w", "-q", "4", "-dcbi", "2", "-dcbe"],
    ),
    (
        {"demosaic": "dht", "highlights": "unclip", "camera_matrix": "never"},
        ["-w", "-q", "11", "-H", "1", "-M"],
    ),
    (
        {"demosaic": "aahd", "highlights": "blend", "camera_matrix": "always"},
        ["-w", "-q", "12", "-H", "2", "+M"],
    ),
    (
        {"highlights": 5, "colour_space": "adobe", "half_size": True},
        ["-w", "-H", "5", "-o", "2", "-h"],
    ),
    (
        {"exposure": 1.0, "preserve_highlights": 0.5, "no_auto_bright": True},
        ["-w", "-aexpo", "2", "0.5", "-W"],
    ),
    (
        {"exposure": -1.5, "bright": 1.5, "auto_bright_threshold": 0.05},
        ["-w", "-aexpo", "0.35355339059327373", "0", "-b", "1.5", "-U", "0.05"],
    ),
    (
        {"colour_space": "prophoto", "four_colour_rgb": True, "gamma": (2.4, 12.92)},
        ["-w", "-o", "4", "-f", "-g", "2.4", "12.92"],
    ),
    (
        {"colour_space": "wide", "gamma": (1.8, 0.0), "flip": 3},
        ["-w", "-o", "3", "-g", "1.8", "0", "-t", "3"],
    ),
    (
        {"colour_space": "raw", "gamma": "linear", "flip": 6},
        ["-w", "-o", "0", "-g", "1", "1", "-t", "6"],
    ),
    ({"colour_space": "xyz", "stretch": False, "flip": 5}, ["-w", "-o", "5", "-j", "-t", "5"]),
    (
        {"colour_space": "aces", "denoise_threshold": 300.0, "median_passes": 2},
        ["-w", "-o", "6", "-n", "300", "-m", "2"],
    ),
    (
        {"fbdd": "full", "chromatic_aberration": (1.002, 0.998)},
        ["-w", "-fbdd", "2", "-C", "1.002", "0.998"],
    ),
    (
        {"fbdd": "light", "user_black": 20, "user_saturation": 900},
        ["-w", "-fbdd", "1", "-k", "20", "-S", "900"],
    ),
    ({"adjust_maximum_threshold": 0.0, "green_matching": True}, ["-w", "-c", "0", "-G"]),
]


def flags_16(flags: list[str]) -> list[str]:
    return [*flags, "-6"]


def xtrans_chart(path):
    """The X-Trans chart tiled 3 x 3: LibRaw's X-Trans interpolation refuses a file
    below 512 pixels a side with an I/O error, dcraw_emu's as well."""
    mosaic = np.tile(chart_mosaic(XTRANS_CFA)[:, :252], (3, 3))  # whole 6x6 tiles
    return write_dng(path, mosaic, cfa=XTRANS_CFA, black=CHART_BLACK, white=CHART_WHITE)


def sources(tmp_path):
    """Small files of each layout: the chart (RGGB), an X-Trans chart, a real GRBG sample."""
    return {
        "chart": chart(tmp_path / "chart.dng"),
        "xtrans": xtrans_chart(tmp_path / "xtrans.dng"),
        "quicktake": rawsample("apple_quicktake100.qtk"),
    }


@pytest.mark.parametrize("fields, flags", TABLE, ids=[" ".join(f) for _, f in TABLE])
def test_option_sets_give_dcraw_emu_s_pixels(tmp_path, fields, flags):
    for name, source in sources(tmp_path).items():
        expected = dcraw_emu(source, flags_16(flags), tmp_path).pixels
        ours = develop(source, isolated=False, bits=16, **fields)
        assert ours.dtype == np.uint16, name
        np.testing.assert_array_equal(ours, expected, err_msg=name)


def libraw_names(comment: str) -> set[str]:
    """The imgdata.params fields a DevelopOptions field's comment names: those before its
    first ": ", each dcraw_emu flag in brackets left out."""
    head = re.sub(r"\([^)]*\)", "", comment.split(": ", 1)[0])
    return set(re.findall(r"[a-z_]+(?:\[\d\])?", head)) - {"or", "and"}


def field_comments() -> dict[str, set[str]]:
    """Each DevelopOptions field and the LibRaw names of the comment above it."""
    found, comment = {}, None
    for line in inspect.getsource(DevelopOptions).splitlines():
        text = line.strip()
        if text.startswith("#:"):
            comment = comment or text.removeprefix("#:").strip()
        elif comment is not None and (field := re.match(r"(\w+): .* = ", text)):
            found[field.group(1)], comment = libraw_names(comment), None
    return found


def test_options_set_exactly_the_fields_of_the_native_table():
    # The native develop's table (core/develop.cpp) is where the names live; every option
    # set writes all of them, whole numbers where LibRaw's field is an integer.
    table = _native.develop_params()
    for fields, _ in TABLE:
        written = DevelopOptions(**fields).params()
        assert set(written) == set(table), fields
        for name, value in written.items():
            kinds = int if table[name] == "int" else (int, float)
            assert isinstance(value, kinds) and not isinstance(value, bool), (name, value)


def test_each_option_s_comment_names_the_libraw_fields_it_sets():
    defaults = DevelopOptions().params()
    changed: dict[str, set[str]] = {
        field.name: set() for field in dataclasses.fields(DevelopOptions)
    }
    for fields, _ in [*TABLE, ({"bits": 16}, ["-6"])]:  # the table's develops are all at 16
        for field, value in fields.items():
            alone = DevelopOptions(**{field: value}).params()
            changed[field] |= {name for name in alone if alone[name] != defaults[name]}
    named = field_comments()
    for field, names in named.items():  # user_mul: all four elements
        named[field] = {n for n in defaults if n in names or n.split("[")[0] in names}
    assert changed == named


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"user_qaul": 3}, KeyError, "no processing field user_qaul"),
        ({"user_qual": 2.5}, ValueError, "user_qual cannot take 2.5"),
        ({"output_bps": 2**31}, ValueError, "output_bps cannot take 2147483648"),
        ({"bright": 1e39}, ValueError, "bright cannot take"),
        ({"gamm[0]": float("nan")}, ValueError, "gamm[0] cannot take"),
    ],
)
def test_the_native_table_refuses_what_its_fields_cannot_take(options, error, message):
    processor = zub_libraw.LibRaw()
    with pytest.raises(error, match=re.escape(message)):
        _native.set_params(processor, {"bright": 2.0, **options})
    assert processor.imgdata.params.bright == 1.0  # nothing written


@pytest.mark.parametrize("name", PROCESSED)
@pytest.mark.parametrize(
    "fields, flags",
    [({}, ["-w"]), ({"denoise_threshold": 500.0}, ["-w", "-n", "500"])],
    ids=["defaults", "denoise"],  # wavelet denoise: refused on a 0.22 built with OpenMP
)
def test_every_sample_gives_dcraw_emu_s_pixels(tmp_path, name, fields, flags):
    source = rawsample(name)
    expected = dcraw_emu(source, flags_16(flags), tmp_path).pixels
    np.testing.assert_array_equal(develop(source, isolated=False, bits=16, **fields), expected)


@pytest.mark.parametrize("name", ["chart", *PROCESSED])
def test_the_reader_program_develops_as_this_process_does(tmp_path, name):
    # One native operation behind both paths: every sample, and every option on the chart.
    source = chart(tmp_path / "chart.dng") if name == "chart" else rawsample(name)
    cases = TABLE if name == "chart" else TABLE[:1]
    for fields, _ in cases:
        options = DevelopOptions(bits=16, **fields)
        np.testing.assert_array_equal(
            develop(source, options), develop(source, options, isolated=False), err_msg=fields
        )


def test_libraw_openmp_says_whether_the_linked_library_needs_libgomp():
    dynamic = subprocess.run(
        ["readelf", "-d", linked_libraw()], capture_output=True, text=True, check=True
    ).stdout
    assert _native.libraw_openmp() == ("[libgomp.so" in dynamic)


# LibRaw 0.22's OpenMP branch of wavelet_denoise sizes its buffers with a count it never
# sets: a 0.22 built with OpenMP is refused wavelet denoise, on any number of threads.
@pytest.mark.parametrize(
    "version, openmp, refused",
    [(0x001602, True, True), (0x001600, True, True), (0x001602, False, False)]
    + [(0x001504, True, False), (0x001402, True, False)],
    ids=["0.22.2", "0.22.0", "0.22.2 serial", "0.21.4", "0.20.2"],
)
def test_wavelet_denoise_is_refused_where_the_linked_libraw_crashes_in_it(
    tmp_path, monkeypatch, version, openmp, refused
):
    monkeypatch.setattr(_native, "libraw_version_number", lambda: version)
    monkeypatch.setattr(_native, "libraw_openmp", lambda: openmp)
    path = write_dng(tmp_path / "grey.dng", np.full((32, 32), 1000, np.uint16))
    if refused:
        said = f"denoise_threshold 100: LibRaw 0.22.{version & 0xFF} built with OpenMP crashes"
        for isolated in (False, True):  # refused before any reader starts
            with pytest.raises(ValueError, match=said):
                develop(path, isolated=isolated, denoise_threshold=100.0)
    else:
        assert develop(path, isolated=False, half_size=True, denoise_threshold=100.0).size
    assert develop(path, isolated=False, half_size=True).size  # without denoise, always


def test_every_processed_sample_is_covered():
    if not RAWSAMPLES.is_dir():
        pytest.skip("no real samples (set ZUB_RAWSAMPLES)")
    left_out = {"sony_slt_a55_truncated.arw"}  # processes, on memory's leftovers
    refused = {"gopro_hero7_black.gpr", "sigma_dp2_stripped.x3f", "leica_m10_truncated.dng"}
    refused.add("fujifilm_s5pro_stripped.raf")  # unpack fails
    on_disk = {p.name for p in RAWSAMPLES.iterdir() if p.name != "MANIFEST.md"}
    assert on_disk == set(PROCESSED) | left_out | refused


def test_eight_bits_and_the_newer_colour_spaces(tmp_path):
    source = rawsample("kodak_dc50.kdc")
    eight = develop(source, isolated=False, half_size=True)
    assert eight.dtype == np.uint8
    np.testing.assert_array_equal(eight, dcraw_emu(source, ["-w", "-h"], tmp_path).pixels)
    for space, number in [("p3", "7"), ("rec2020", "8")]:
        if _native.libraw_version_number() < P3_RELEASE:
            with pytest.raises(ValueError, match=f"colour_space '{space}' needs LibRaw 0.21"):
                DevelopOptions(colour_space=space)
            continue
        expected = dcraw_emu(source, ["-w", "-h", "-6", "-o", number], tmp_path).pixels
        ours = develop(source, isolated=False, half_size=True, bits=16, colour_space=space)
        np.testing.assert_array_equal(ours, expected)


@pytest.mark.parametrize(
    "fields, message",
    [
        ({"demosaic": "amaze"}, "demosaic 'amaze' is none of linear, vng, ppg, ahd"),
        ({"denoise_threshold": -1}, r"denoise_threshold -1 is not a number from 0 to 3.40282e\+38"),
        ({"gamma": (0, 4.5)}, "gamma power 0.0 is not above 0"),
        ({"gamma": (2.2,)}, r"gamma \(2.2,\) is not two numbers"),
        ({"exposure": 3.5}, r"exposure 3.5 is not an EV shift from -2 to \+3"),
        ({"exposure": -2.1}, "exposure -2.1 is not an EV shift"),
        ({"preserve_highlights": 1.5}, "preserve_highlights 1.5 is not 0 to 1"),
        ({"highlights": 10}, "highlights 10 is none of clip, unclip, blend nor a reconstruction"),
        ({"highlights": "recover"}, "highlights 'recover' is none of clip"),
        ({"white_balance": (1.0, 1.0, 1.0)}, "four numbers of 0 or more"),
        ({"white_balance": (0.0, 1.0, 1.0, 0.0)}, "R, G and B must be above 0"),
        ({"white_balance": "tungsten"}, "white_balance 'tungsten' is none of camera, auto"),
        ({"colour_space": "cmyk"}, "colour_space 'cmyk' is none of raw, srgb"),
        ({"bits": 12}, "bits 12 is neither 8 nor 16"),
        ({"flip": 8}, "flip 8 is not None nor 0 to 7"),
        ({"median_passes": 1.5}, "median_passes 1.5 is not a whole number"),
        ({"user_saturation": 0}, "user_saturation 0 is not a whole number from 1 to 2147483647"),
        # LibRaw's int and float fields: past them pybind11 refuses the value in the
        # reader, or float32 makes it infinity.
        ({"dcb_iterations": 2**31}, "dcb_iterations 2147483648 is not a whole number from 0"),
        ({"median_passes": 2**31}, "median_passes 2147483648 is not a whole number from 0"),
        ({"user_black": 2**32}, "user_black 4294967296 is not a whole number from 0 to 2147483647"),
        ({"user_saturation": 2**31}, "user_saturation 2147483648 is not a whole number"),
        ({"bright": 1e39}, r"bright 1e\+39 is not a number above 0 and up to 3.40282e\+38"),
        ({"denoise_threshold": 1e39}, r"denoise_threshold 1e\+39 is not a number from 0"),
        ({"white_balance": (1e39, 1, 1, 1)}, r"a white_balance multiplier 1e\+39 is not a number"),
        ({"gamma": (5e-324, 4.5)}, "gamma power 5e-324 is not above 0"),  # 1 / power: inf
        # LibRaw's documented ranges: shares, and its maximum above 0.99999 the default.
        (
            {"auto_bright_threshold": 1e39},
            r"auto_bright_threshold 1e\+39 is not a number from 0 to 1",
        ),
        (
            {"adjust_maximum_threshold": 1.0},
            "adjust_maximum_threshold 1.0 is not a number from 0 to 0.99999",
        ),
        ({"chromatic_aberration": (1.0, 0.0)}, "chromatic_aberration scales must be above 0"),
        ({"bright": float("nan")}, "bright nan is not a number above 0"),
    ],
)
def test_options_refuse_what_libraw_would_misread(fields, message):
    with pytest.raises(ValueError, match=message) as refused:
        DevelopOptions(**fields)
    assert "\n" not in str(refused.value)


def test_the_edges_libraw_takes(tmp_path):
    # A toe slope of 0 is a pure power curve; -2 and +3 EV are LibRaw's own clamps.
    for fields in [{"gamma": (2.2, 0.0)}, {"exposure": -2.0}, {"exposure": 3.0}]:
        DevelopOptions(**fields)
    # The largest of LibRaw's int and float reach its params as they are.
    processor = zub_libraw.LibRaw()
    int32, float32 = 2**31 - 1, float(np.finfo(np.float32).max)
    most = {"user_black": int32, "user_saturation": int32, "dcb_iterations": int32}
    prepare_processor(processor, median_passes=int32, bright=float32, **most)
    params = processor.imgdata.params
    assert (params.user_black, params.user_sat, params.bright) == (int32, int32, float32)
    with pytest.raises(TypeError, match="develop\\(\\) has no option demosiac"):
        develop(chart(tmp_path / "c.dng"), demosiac="ahd")


def test_isolated_by_default_and_the_package_s_own_name(tmp_path):
    assert zub_libraw_tools.develop is develop
    source = chart(tmp_path / "chart.dng")
    options = DevelopOptions(demosaic="dht", bits=16)
    np.testing.assert_array_equal(
        develop(source, options), develop(source, options, isolated=False)
    )


def test_a_file_that_crashes_its_reader_raises_the_reader_s_error(tmp_path):
    # The tests' wire reader in the reader's place, told by the file to die.
    from zub_libraw_tools.reader.pool import program_for_tests

    crash = tmp_path / "crash.dng"
    crash.write_text(json.dumps({"do": "exit", "status": 7}))  # no signal for ASan to report
    with program_for_tests(FAKE), pytest.raises(ReaderCrashed, match="crash.dng"):
        develop(crash)


@pytest.mark.parametrize(
    "name, args, flags",
    [
        ("canon_powershot_g2.crw", [], ["-w"]),
        (
            "canon_powershot_g2.crw",
            ["-H", "5", "--colour-space", "adobe"],
            ["-w", "-H", "5", "-o", "2"],
        ),
        (
            "kodak_dc120_8bit.kdc",
            ["-j", "-q", "vng", "--white-balance", "daylight"],
            ["-j", "-q", "1"],
        ),
        (
            "apple_iphone12pro_proraw_stripped.dng",
            ["--half-size", "--linear"],
            ["-w", "-h", "-g", "1", "1"],
        ),
        (  # the letters dcraw_emu shares, and the long names of its others
            "kodak_dc50.kdc",
            "-a -f -n 500 -m 1 -k 40 -S 16000 -c 0.5 -G -W -b 1.2 -U 0.02 -t 5 -M always "
            "-C 1.001 0.999 --fbdd light -g 2.4 12.92 --exposure 1 --preserve-highlights 0.5 "
            "--dcb-iterations 1 --dcb-enhance -q dcb".split(),
            "-a -f -n 500 -m 1 -k 40 -S 16000 -c 0.5 -G -W -b 1.2 -U 0.02 -t 5 +M "
            "-C 1.001 0.999 -fbdd 1 -g 2.4 12.92 -aexpo 2 0.5 -dcbi 1 -dcbe -q 4".split(),
        ),
    ],
)
def test_the_command_writes_dcraw_emu_s_tiff(capsys, tmp_path, name, args, flags):
    out = tmp_path / "x.tiff"
    status, _, stderr = zub_raw(
        capsys, "develop", rawsample(name), *args, "-o", out, "--bits", "16"
    )
    assert status == 0, stderr
    expected = dcraw_emu(rawsample(name), flags_16(flags), tmp_path)
    with tifffile.TiffFile(out) as tiff:
        page = tiff.pages[0]
        np.testing.assert_array_equal(page.asarray(), expected.pixels)
        assert page.compression == tifffile.COMPRESSION.NONE
        assert page.tags["Orientation"].value == tifffile.ORIENTATION.TOPLEFT
        assert bytes(page.tags["InterColorProfile"].value) == expected.profile


def test_the_files_mark_their_colour_space(capsys, tmp_path):
    source = chart(tmp_path / "chart.dng")
    made = {}
    for out, args in [
        ("srgb.png", []),
        ("adobe.png", ["--colour-space", "adobe"]),
        ("deflated.tiff", ["--deflate", "--colour-space", "adobe"]),
        ("plain.tiff", ["--colour-space", "adobe"]),
    ]:
        status, _, stderr = zub_raw(capsys, "develop", source, "-o", tmp_path / out, *args)
        assert status == 0, stderr
        made[out] = tmp_path / out
    with Image.open(made["srgb.png"]) as png:
        assert "srgb" in png.info and "icc_profile" not in png.info
    with Image.open(made["adobe.png"]) as png:
        assert b"Adobe RGB (1998)" in png.info["icc_profile"] and "srgb" not in png.info
        adobe = np.asarray(png)
    with tifffile.TiffFile(made["deflated.tiff"]) as tiff:
        assert tiff.pages[0].compression == tifffile.COMPRESSION.ADOBE_DEFLATE
        np.testing.assert_array_equal(tiff.pages[0].asarray(), adobe)
    assert made["plain.tiff"].stat().st_size > made["deflated.tiff"].stat().st_size


def test_options_of_a_dataclass_and_keywords(tmp_path):
    base = DevelopOptions(half_size=True, bits=16)
    source = chart(tmp_path / "chart.dng")
    np.testing.assert_array_equal(
        develop(source, base, isolated=False, colour_space="raw"),
        develop(source, dataclasses.replace(base, colour_space="raw"), isolated=False),
    )


@pytest.mark.parametrize("isolated", [True, False], ids=["in a reader", "in process"])
def test_a_refused_file_is_named_in_the_failure(tmp_path, isolated):
    notes = tmp_path / "notes.txt"
    notes.write_text("not a raw file")
    with pytest.raises(LibRawFailure) as refused:
        develop(notes, isolated=isolated)
    assert (
        str(refused.value) == f"{notes}: open_file: -100009 (LIBRAW_IO_ERROR: Input/output error)"
    )
