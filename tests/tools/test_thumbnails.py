"""`zub-raw thumbnail` and `thumbnail()`: LibRaw's tool simple_dcraw -e as the oracle,
scaling, orientation, the fallback to the raw data, the command's refusals and the
library's failures."""

from __future__ import annotations

import io
import json
import math
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image
from reader_support import FAKE
from support import RAWSAMPLES, ROOT, libraw_tool, rawsample
from tools_support import zub_raw

import zub_libraw
import zub_libraw_tools
from zub_libraw_tools import _native, embedded, thumbnails
from zub_libraw_tools.chart import CHART_SIZE, chart_mosaic, chart_preview
from zub_libraw_tools.dng import write_dng
from zub_libraw_tools.libraw_calls import LibRawFailure, open_raw
from zub_libraw_tools.sample import builtin_sample

# The GPS latitude and longitude references (count and value) of the Exif block LibRaw
# adds: LibRaw 0.20.2 fills them from the stack, so simple_dcraw -e writes other bytes
# there on each run.
GPS_REFERENCES = [slice(376, 384), slice(400, 408)]
# A reader that does what its file's JSON says (crash, hang, answer...).
SAMPLES = sorted(p.name for p in RAWSAMPLES.glob("*.*") if p.suffix != ".md") or ["none"]


def simple_dcraw_e(source, folder):
    """What `simple_dcraw -e` writes of a copy of `source`: (suffix, bytes) or (None, its
    message)."""
    tool = libraw_tool("simple_dcraw")
    copy = folder / source.name
    shutil.copyfile(source, copy)
    said = subprocess.run([tool, "-e", copy.name], cwd=folder, capture_output=True, text=True)
    for suffix in (".jpg", ".ppm"):
        written = folder / f"{copy.name}.thumb{suffix}"
        if written.exists():
            return suffix, written.read_bytes()
    return None, said.stdout + said.stderr


def ppm_pixels(ppm: bytes) -> np.ndarray:
    with Image.open(io.BytesIO(ppm)) as image:
        return np.asarray(image)


def png_pixels(path) -> np.ndarray:
    with Image.open(path) as image:
        assert image.format == "PNG"
        return np.asarray(image)


def thumbnail(capsys, tmp_path, *args, out="thumb.jpg"):
    target = tmp_path / out
    status, stdout, stderr = zub_raw(capsys, "thumbnail", *args, "-o", target)
    assert status == 0, stderr
    assert stdout.startswith(f"wrote {target} (") and stderr == ""
    return target


@pytest.mark.parametrize("name", SAMPLES)
def test_as_simple_dcraw_writes_it(capsys, tmp_path, name):
    source = rawsample(name)
    oracle = tmp_path / "oracle"
    oracle.mkdir()
    suffix, written = simple_dcraw_e(source, oracle)
    if suffix is None:
        status, stdout, stderr = zub_raw(capsys, "thumbnail", source, "-o", tmp_path / "t.jpg")
        assert (status, stdout) == (1, "")
        # The reason simple_dcraw gives (which changed from LibRaw 0.20 to 0.22 for some).
        reason = written.rsplit(": ", 1)[1].strip()
        assert stderr.count("\n") == 1 and reason in stderr
        assert not (tmp_path / "t.jpg").exists()
    elif suffix == ".ppm":
        out = thumbnail(capsys, tmp_path, source, out="t.png")
        assert np.array_equal(png_pixels(out), ppm_pixels(written))
    else:
        ours = bytearray(thumbnail(capsys, tmp_path, source).read_bytes())
        theirs = bytearray(written)
        assert len(ours) == len(theirs)
        if name == "sony_slt_a55_truncated.arw":
            for garbage in GPS_REFERENCES:
                ours[garbage] = theirs[garbage] = b"\0" * 8
        assert ours == theirs


def test_builtin_sample_carries_the_chart_as_its_preview(capsys, tmp_path):
    out = thumbnail(capsys, tmp_path, out="chart.png")
    assert np.array_equal(png_pixels(out), chart_preview())
    (tmp_path / "oracle").mkdir()
    sample = builtin_sample(tmp_path / "sample.dng")
    suffix, written = simple_dcraw_e(sample, tmp_path / "oracle")
    assert suffix == ".ppm" and np.array_equal(ppm_pixels(written), chart_preview())


def marked(height: int, width: int) -> np.ndarray:
    """Grey, with a red top-left corner and a blue top-right one: each turn puts them
    elsewhere."""
    pixels = np.full((height, width, 3), 128, np.uint8)
    pixels[: height // 4, : width // 4] = (255, 0, 0)
    pixels[: height // 4, -width // 4 :] = (0, 0, 255)
    return pixels


def jpeg(pixels: np.ndarray) -> bytes:
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, format="JPEG", quality=95)
    return out.getvalue()


def corners(picture: np.ndarray) -> list[str]:
    """The colour names of the four corners, clockwise from the top left."""
    names = {0: "red", 2: "blue"}
    picked = [picture[2, 2], picture[2, -3], picture[-3, -3], picture[-3, 2]]
    return [names.get(int(np.argmax(p)), "grey") if np.ptp(p) > 100 else "grey" for p in picked]


@pytest.mark.parametrize(
    "orientation, upright",
    [
        (1, ["red", "blue", "grey", "grey"]),
        (3, ["grey", "grey", "red", "blue"]),  # upside down
        (6, ["grey", "red", "blue", "grey"]),  # turned a quarter clockwise to view
        (8, ["blue", "grey", "grey", "red"]),  # a quarter counter-clockwise
    ],
)
@pytest.mark.parametrize("kind", ["jpeg", "bitmap"])
def test_size_scales_and_turns_upright(capsys, tmp_path, orientation, upright, kind):
    pixels = marked(300, 400)
    preview = jpeg(pixels) if kind == "jpeg" else pixels
    source = write_dng(
        tmp_path / "turned.dng", chart_mosaic(), orientation=orientation, preview=preview
    )
    out = thumbnail(capsys, tmp_path, source, "--size", "100", out="t.png")
    picture = png_pixels(out)
    assert max(picture.shape[:2]) == 100
    assert picture.shape[:2] == ((75, 100) if orientation in (1, 3) else (100, 75))
    assert corners(picture) == upright


def test_without_size_the_preview_stays_as_stored(capsys, tmp_path):
    pixels = marked(300, 400)
    source = write_dng(tmp_path / "turned.dng", chart_mosaic(), orientation=6, preview=pixels)
    assert np.array_equal(png_pixels(thumbnail(capsys, tmp_path, source, out="t.png")), pixels)


def test_jpeg_preview_in_a_png_holds_its_decoded_pixels(capsys, tmp_path):
    preview = jpeg(marked(60, 80))
    source = write_dng(tmp_path / "j.dng", chart_mosaic(), preview=preview)
    with Image.open(io.BytesIO(preview)) as image:
        decoded = np.asarray(image)
    assert np.array_equal(png_pixels(thumbnail(capsys, tmp_path, source, out="t.png")), decoded)


def test_size_decodes_large_jpegs_at_reduced_scale(tmp_path, monkeypatch):
    source = write_dng(tmp_path / "big.dng", chart_mosaic(), preview=jpeg(marked(1600, 2400)))
    decoded = []
    real_thumbnail = Image.Image.thumbnail

    def spy(image, size, *args, **kwargs):
        decoded.append(image.size)
        return real_thumbnail(image, size, *args, **kwargs)

    monkeypatch.setattr(Image.Image, "thumbnail", spy)
    made = thumbnails.make(os.fsencode(source), 256, False, None)
    assert (made.width, made.height, made.format) == (256, 171, "jpeg")
    assert decoded == [(300, 200)]  # an eighth of the preview, not all of it


def no_preview(tmp_path):
    return write_dng(
        tmp_path / "bare.dng", chart_mosaic(), black=64, white=4095, as_shot_neutral=(0.5, 1.0, 0.7)
    )


def test_without_a_preview_one_line_and_exit_1(capsys, tmp_path):
    status, stdout, stderr = zub_raw(
        capsys, "thumbnail", no_preview(tmp_path), "-o", tmp_path / "t.jpg"
    )
    assert (status, stdout) == (1, "")
    assert stderr.count("\n") == 1
    assert "No thumbnail in file" in stderr and "--fallback" in stderr


@pytest.mark.parametrize("size", [None, 50])
def test_fallback_is_the_half_size_picture(capsys, tmp_path, size):
    source = no_preview(tmp_path)
    status, _, stderr = zub_raw(capsys, "preview", source, "-o", tmp_path / "preview.png")
    assert status == 0, stderr
    half = png_pixels(tmp_path / "preview.png")
    assert half.shape[:2] == (CHART_SIZE[0] // 2, CHART_SIZE[1] // 2)
    sized = ["--size", str(size)] if size else []
    out = tmp_path / "t.png"
    status, stdout, stderr = zub_raw(capsys, "thumbnail", source, "--fallback", *sized, "-o", out)
    assert status == 0, stderr
    assert "the raw data, half size" in stdout
    if size is None:
        assert np.array_equal(png_pixels(out), half)
    else:
        assert png_pixels(out).shape[:2] == (38, 50)  # 96 x 128 to fit 50


def cut_file(tmp_path):
    cut = tmp_path / "cut.dng"  # no preview, and pixels that end early
    cut.write_bytes(no_preview(tmp_path).read_bytes()[:3000])
    return cut


def test_fallback_that_cannot_render_says_why(capsys, tmp_path):
    cut = cut_file(tmp_path)
    status, stdout, stderr = zub_raw(
        capsys, "thumbnail", cut, "--fallback", "-o", tmp_path / "t.png"
    )
    assert (status, stdout) == (1, "") and stderr.count("\n") == 1
    assert "no embedded preview, nor a picture from the raw data: unpack: -100009" in stderr


def test_fallback_after_a_damaged_preview_reads_the_file_again():
    made = thumbnails.make(os.fsencode(rawsample("nikon_d70_stripped.nef")), 64, True, None)
    assert (made.source, made.format, max(made.width, made.height)) == ("raw", "png", 64)


def broken_previews() -> list:
    whole = jpeg(marked(60, 80))
    header_end = whole.index(b"\xff\xda")  # start of scan
    return [
        pytest.param(whole[: header_end + 40], "does not decode", id="truncated"),
        pytest.param(whole[:header_end], "Unsupported thumbnail format", id="no-scan"),
    ]


@pytest.mark.parametrize("preview, reason", broken_previews())
def test_broken_preview_says_so_or_falls_back(capsys, tmp_path, preview, reason):
    source = write_dng(tmp_path / "broken.dng", chart_mosaic(), preview=preview)
    out = tmp_path / "t.png"
    status, stdout, stderr = zub_raw(capsys, "thumbnail", source, "--size", "40", "-o", out)
    assert (status, stdout) == (1, "") and stderr.count("\n") == 1
    assert reason in stderr and "--fallback" in stderr
    assert not out.exists()
    assert thumbnails.make(os.fsencode(source), 40, True, None).source == "raw"


def test_standard_output_gets_the_same_bytes(tmp_path):
    source = write_dng(tmp_path / "j.dng", chart_mosaic(), preview=jpeg(marked(60, 80)))
    env = {**os.environ, "PYTHONPATH": str(ROOT / "src")}
    run = [sys.executable, "-m", "zub_libraw_tools", "thumbnail", str(source)]
    shown = subprocess.run([*run, "-o", "-"], capture_output=True, env=env, check=True)
    subprocess.run([*run, "-o", str(tmp_path / "t.jpg")], capture_output=True, env=env, check=True)
    assert shown.stdout == (tmp_path / "t.jpg").read_bytes() and shown.stderr == b""


def test_default_output_name_follows_the_format(capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    jpeg_source = write_dng(tmp_path / "j.dng", chart_mosaic(), preview=jpeg(marked(60, 80)))
    assert zub_raw(capsys, "thumbnail", jpeg_source)[0] == 0
    assert zub_raw(capsys, "thumbnail")[0] == 0  # the built-in sample's bitmap
    for name, format in [("thumbnail.jpg", "JPEG"), ("thumbnail.png", "PNG")]:
        with Image.open(name) as image:
            assert image.format == format


def test_output_naming_the_input_is_refused(capsys, tmp_path):
    source = write_dng(tmp_path / "same.jpg", chart_mosaic(), preview=jpeg(marked(60, 80)))
    before = source.read_bytes()
    os.symlink(source, tmp_path / "link.jpg")
    for output in (source, tmp_path / "link.jpg", tmp_path / "." / "same.jpg"):
        status, stdout, stderr = zub_raw(capsys, "thumbnail", source, "-o", output)
        assert (status, stdout) == (1, "") and "names the input" in stderr
    assert source.read_bytes() == before


@pytest.mark.parametrize("kind", ["jpeg", "bitmap"])
def test_default_output_naming_the_input_is_refused(capsys, tmp_path, monkeypatch, kind):
    # LibRaw goes by contents: a raw file may bear the name the preview would get.
    monkeypatch.chdir(tmp_path)
    if kind == "jpeg":
        source = write_dng(tmp_path / "thumbnail.jpg", chart_mosaic(), preview=jpeg(marked(60, 80)))
    else:
        source = builtin_sample(tmp_path / "thumbnail.png")
    before = source.read_bytes()
    status, stdout, stderr = zub_raw(capsys, "thumbnail", source.name)
    assert (status, stdout) == (1, "") and "names the input" in stderr
    assert source.read_bytes() == before and os.listdir(tmp_path) == [source.name]


@pytest.mark.parametrize(
    "args, message",
    [
        (["-o", "t.gif"], "must end in .jpg, .jpeg or .png"),
        (["--size", "0"], "not a positive number"),
        (["--size", "big"], "not a positive number"),
        (["--timeout", "0"], "not a number of seconds above 0"),
    ],
)
def test_usage_mistakes_exit_2(capsys, tmp_path, args, message):
    try:
        status, _, stderr = zub_raw(capsys, "thumbnail", *args)
    except SystemExit as exit_:  # argparse's own refusals
        status, stderr = exit_.code, capsys.readouterr().err
    assert status == 2 and message in stderr


def test_a_crash_while_reading_costs_one_line(capsys, tmp_path):
    # A reader that dies on the file, as a crafted preview would make it: the caller's
    # wire reader of the tests (tests/tools/wire_reader.py) in the reader's place.
    from zub_libraw_tools.reader.pool import program_for_tests

    crash = tmp_path / "crash.dng"
    crash.write_text(json.dumps({"do": "exit", "status": 7}))  # no signal for ASan to report
    out = tmp_path / "t.jpg"
    with program_for_tests(FAKE):
        status, stdout, stderr = zub_raw(capsys, "thumbnail", crash, "-o", out)
    assert (status, stdout) == (1, "") and stderr.count("\n") == 1
    assert "crash.dng: its reader" in stderr and not out.exists()


@pytest.mark.parametrize(
    "preview, orientation, sizes, shapes, source, upright",
    [  # upright: a portrait; never enlarged
        (
            "jpeg",
            6,
            [100, 1280],
            [(75, 100), (300, 400)],
            "embedded",
            ["grey", "red", "blue", "grey"],
        ),
        (
            "bitmap",
            1,
            [100, 1280],
            [(100, 75), (400, 300)],
            "embedded",
            ["red", "blue", "grey", "grey"],
        ),
        (None, 1, [50, 1280], [(50, 38), (128, 96)], "raw", None),  # the half-size picture
        ("tiny", 1, [50, 1280], [(50, 38), (128, 96)], "raw", None),  # sharper than 40 x 30
    ],
)
def test_upright_jpegs_for_a_catalogue(
    tmp_path, preview, orientation, sizes, shapes, source, upright
):
    pixels = marked(300, 400)
    tiny = jpeg(marked(30, 40))
    embedded = {"jpeg": jpeg(pixels), "bitmap": pixels, "tiny": tiny, None: None}[preview]
    path = write_dng(
        tmp_path / "c.dng",
        chart_mosaic(),
        orientation=orientation,
        preview=embedded,
        black=64,
        white=4095,
        as_shot_neutral=(0.5, 1.0, 0.7),
    )
    made = thumbnails.upright_jpegs(os.fsencode(path), sizes)
    assert [(m.width, m.height) for m in made] == shapes
    for thumbnail in made:
        assert (thumbnail.format, thumbnail.source) == ("jpeg", source)
        with Image.open(io.BytesIO(thumbnail.data)) as image:
            assert image.format == "JPEG" and image.size == (thumbnail.width, thumbnail.height)
            if upright:
                assert corners(np.asarray(image)) == upright


def counting(monkeypatch, call: str) -> list[object]:
    """The arguments of every call of zub_libraw.LibRaw's `call` from here on."""
    real = getattr(zub_libraw.LibRaw, call)
    calls: list[object] = []

    def counted(processor, *args):
        calls.append(args)
        return real(processor, *args)

    monkeypatch.setattr(zub_libraw.LibRaw, call, counted)
    return calls


@pytest.mark.parametrize(
    "preview, source, unpacks",
    [
        ((1280, 853), "embedded", 0),  # as large as the view: the raw data is not read
        ((96, 64), "raw", 1),  # the Kodaks': the half-size 128 x 96 is sharper
        ((200, 150), "embedded", 1),  # the half-size picture is no sharper
        (None, "raw", 1),
        ("fujifilm_s5pro_stripped.raf", "embedded", 1),  # 160 x 120, its raw data cut short
    ],
)
def test_the_picture_is_the_preview_unless_the_raw_data_gives_a_sharper_one(
    tmp_path, monkeypatch, preview, source, unpacks
):
    if isinstance(preview, str):
        path, longest = rawsample(preview), 160
    else:
        embedded = None if preview is None else jpeg(marked(preview[1], preview[0]))
        path = write_dng(tmp_path / "c.dng", chart_mosaic(), preview=embedded, black=64)
        longest = max(preview) if source == "embedded" else 128
    processor = open_raw(path)
    unpacked = counting(monkeypatch, "unpack")
    made = thumbnails.upright_jpegs(os.fsencode(path), [50, 1280], processor)
    assert [m.source for m in made] == [source, source]
    assert max(made[1].width, made[1].height) == min(longest, 1280)
    assert len(unpacked) == unpacks


def test_without_a_preview_or_a_raw_picture_there_is_no_picture(tmp_path):
    with pytest.raises(LibRawFailure, match="unpack: -100009"):
        thumbnails.upright_jpegs(os.fsencode(cut_file(tmp_path)), [50, 1280])


def pillow_decoded(data: bytes, size: int | None) -> np.ndarray:
    """What the toolkit decoded a JPEG preview to before the reader did: Pillow's pixels,
    at draft scale for `size`."""
    image = Image.open(io.BytesIO(data), formats=["JPEG"])
    if size is not None:
        scale = size / max(image.size)
        image.draft("RGB", tuple(math.ceil(side * scale) for side in image.size))
    pixels = np.asarray(image)
    return pixels[..., None] if pixels.ndim == 2 else pixels


@pytest.mark.parametrize("name", SAMPLES)
@pytest.mark.parametrize("size", [None, 256, 64])
def test_previews_decode_to_pillows_pixels_on_every_sample(name, size):
    # The reader decodes with libjpeg what the caller's Pillow decoded: the same pixels,
    # the same scales, the same refusals.
    path = os.fsencode(rawsample(name))
    try:
        processor = open_raw(path)
    except LibRawFailure:
        pytest.skip(f"LibRaw does not open {name}")
    try:
        preview = embedded.read_preview(processor)
    except LibRawFailure as failure:
        before: object = (1, {"call": failure.call, "code": failure.code})
    else:
        if preview.format == embedded.JPEG:
            before = pillow_decoded(preview.data, size)
        else:
            before = np.frombuffer(preview.data, np.uint8).reshape(
                preview.height, preview.width, preview.colours
            )
    asked = {"size": size, "fallback": False, "as_stored": False, "half_size": {}}
    with open(path, "rb") as file:
        status, value, _, arrays = _native.answer("thumbnail", file.fileno(), asked)
    if isinstance(before, tuple):
        assert (status, value) == before
        return
    assert status == 0 and value["source"] == "embedded"
    shape = (value["height"], value["width"], value["colours"])
    place = value["data"]
    pixels = np.frombuffer(arrays, np.uint8, place["length"], place["offset"])
    assert np.array_equal(pixels.reshape(shape), before)


def test_a_broken_preview_never_reaches_pillow_in_the_caller(tmp_path, monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("Pillow was handed an encoded file")

    monkeypatch.setattr(Image, "open", refuse)
    with pytest.raises(thumbnails.BrokenPreview, match="does not decode: Premature end of JPEG"):
        zub_libraw_tools.thumbnail(truncated_preview(tmp_path), 40, isolated=False)
    source = write_dng(tmp_path / "j.dng", chart_mosaic(), preview=jpeg(marked(60, 80)))
    for size, format in [(None, None), (None, "png"), (40, None)]:
        assert zub_libraw_tools.thumbnail(source, size, format=format, isolated=False).width


@pytest.mark.parametrize("size", [None, 50])
@pytest.mark.parametrize("preview", ["jpeg", "bitmap", None])
def test_the_library_gives_the_command_s_bytes(capsys, tmp_path, monkeypatch, preview, size):
    monkeypatch.chdir(tmp_path)
    embedded = {"jpeg": jpeg(marked(60, 80)), "bitmap": marked(60, 80), None: None}[preview]
    source = write_dng(
        tmp_path / "c.dng", chart_mosaic(), orientation=6, preview=embedded, black=64, white=4095
    )
    sized = ["--size", str(size)] if size else []
    status, stdout, stderr = zub_raw(capsys, "thumbnail", source, "--fallback", *sized)
    assert status == 0, stderr
    written = tmp_path / stdout.split()[1]
    for isolated in (True, False):
        made = zub_libraw_tools.thumbnail(source, size, fallback=True, isolated=isolated)
        assert made.data == written.read_bytes()
        assert made.source == ("raw" if preview is None else "embedded")
        assert written.name == f"thumbnail.{'jpg' if made.format == 'jpeg' else 'png'}"


def truncated_preview(tmp_path):
    whole = jpeg(marked(60, 80))
    cut = whole[: whole.index(b"\xff\xda") + 40]  # 40 bytes past the start of scan
    return write_dng(tmp_path / "broken.dng", chart_mosaic(), preview=cut)


@pytest.mark.parametrize("isolated", [True, False])
@pytest.mark.parametrize(
    "make_source, fallback, kind, reason",
    [
        (
            no_preview,
            False,
            thumbnails.NoPreview,
            "no embedded preview LibRaw reads (unpack_thumb: -5",
        ),
        (
            truncated_preview,
            False,
            thumbnails.BrokenPreview,
            "the embedded preview does not decode: ",
        ),
        (
            cut_file,
            True,
            thumbnails.NoPicture,
            "no embedded preview, nor a picture from the raw data: unpack: -100009",
        ),
    ],
    ids=["no-preview", "broken", "no-picture"],
)
def test_the_library_s_failures_name_the_file(
    tmp_path, isolated, make_source, fallback, kind, reason
):
    source = make_source(tmp_path)
    with pytest.raises(kind) as raised:
        zub_libraw_tools.thumbnail(source, 40, fallback=fallback, isolated=isolated)
    assert str(raised.value).startswith(f"{source}: {reason}")


def test_the_command_adds_only_its_hint(capsys, tmp_path):
    source = no_preview(tmp_path)
    with pytest.raises(thumbnails.NoPreview) as raised:
        zub_libraw_tools.thumbnail(source)
    status, _, stderr = zub_raw(capsys, "thumbnail", source, "-o", tmp_path / "t.jpg")
    hint = "--fallback makes the half-size picture from the raw data instead"
    assert (status, stderr) == (1, f"zub-raw thumbnail: {raised.value}; {hint}\n")


@pytest.mark.parametrize(
    "fields, message",
    [({"size": 0}, "size 0 is not a positive number"), ({"format": "gif"}, "'gif' is neither")],
)
def test_the_library_refuses_what_it_cannot_make(tmp_path, fields, message):
    with pytest.raises(ValueError, match=message):
        zub_libraw_tools.thumbnail(no_preview(tmp_path), **fields)
