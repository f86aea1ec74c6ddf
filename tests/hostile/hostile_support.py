"""What every hostile-input test does to a processor, and how it derives broken files.

Also a coverage-guided driver of the same harness, when atheris is installed:

    LD_PRELOAD=... .venv-asan/bin/python tests/hostile/hostile_support.py CORPUS_DIR
"""

from __future__ import annotations

import faulthandler
import os
import pathlib
import random
import struct
import sys
import tempfile
import traceback
from typing import NamedTuple

import zub_libraw

# The only exceptions the module raises on its own: BufferError (buffer and export
# guards), ValueError (refused unpack, timestamp out of calendar range) and its
# subclass UnicodeDecodeError (text fields holding bytes that are not UTF-8).
DOCUMENTED_ERRORS = (BufferError, ValueError)

ITERATIONS = int(os.environ.get("ZUB_FUZZ_ITERATIONS", "1"))

INT32_EDGES = (-(2**31), -(2**31) + 1, -49, -48, -7, -6, -1, 0, 1, 47, 48, 2**31 - 48, 2**31 - 1)


# The real samples LibRaw opens (three more it refuses: a truncated DNG, a GPR and an X3F).
OPENABLE_SAMPLES = [
    "canon_powershot_g2.crw",
    "canon_eos_d30.crw",
    "kodak_dc120_8bit.kdc",
    "kodak_dc50.kdc",
    "apple_quicktake100.qtk",
    "canon_eos_550d_magiclantern.dng",
    "fujifilm_xh1_linear_lossy.dng",
    "apple_iphone12pro_proraw_stripped.dng",
    "nikon_d70_stripped.nef",
    "fujifilm_s5pro_stripped.raf",
    "sony_slt_a55_truncated.arw",
]


# The fields unpack refuses to decode with once they differ from what open_file left,
# as far as Python can read them (the others change only with whole-record copies).
GUARDED_FIELDS = [
    "sizes.raw_height",
    "sizes.raw_width",
    "sizes.raw_pitch",
    "sizes.height",
    "sizes.width",
    "sizes.top_margin",
    "sizes.left_margin",
    "sizes.mask",
    "idata.filters",
    "color.maximum",
    "color.black",
]


def guarded_values(processor) -> dict:
    values = {}
    for path in GUARDED_FIELDS:
        record, field = processor.imgdata, path.split(".")[-1]
        record = getattr(record, path.split(".")[0])
        value = getattr(record, field)
        values[path] = value.tolist() if hasattr(value, "tolist") else value
    return values


def property_names(cls) -> list[str]:
    return [name for name, attr in vars(cls).items() if isinstance(attr, property)]


def read_everything(record) -> dict:
    """Every property of a record and of its nested records, as plain values."""
    values = {}
    for name in property_names(type(record)):
        try:
            value = getattr(record, name)
        except DOCUMENTED_ERRORS as error:
            values[name] = type(error)
            continue
        if type(value).__module__ == "zub_libraw":
            values[name] = read_everything(value)
        else:
            values[name] = value.tolist() if hasattr(value, "tolist") else value
    return values


def copy_exported(record) -> int | None:
    """Requests the buffer and copies all of it (a checked memcpy under ASan).

    Returns the number of bytes, or None when the request is refused.
    """
    try:
        view = memoryview(record)
    except BufferError:
        return None
    with view:
        assert view.ndim == 2 and view.format in ("H", "B")
        return len(view.tobytes())


def exercise(processor, path, progress=None) -> None:
    """open_file, unpack, a buffer request and a read of everything: ints or documented errors.

    `progress` hears the name of each LibRaw call before it and "" after it.
    """
    report = progress or (lambda stage: None)
    for name, call in (
        ("open_file", lambda: processor.open_file(path)),
        ("unpack", processor.unpack),
    ):
        report(name)
        result = call()
        report("")
        assert type(result) is int
    copy_exported(processor.imgdata.rawdata)
    read_everything(processor.imgdata)
    for row in INT32_EDGES[::3]:
        assert type(processor.COLOR(row, ~row)) is int


def tiff_entries(data: bytes) -> list[int]:
    """Offsets of the 12-byte directory entries of IFD0 and the IFDs it links or points to."""
    if data[:2] not in (b"II", b"MM") or len(data) < 8:
        return []
    order = "<" if data[:2] == b"II" else ">"
    pending, seen, entries = [struct.unpack_from(order + "I", data, 4)[0]], set(), []
    while pending and len(seen) < 16:
        offset = pending.pop()
        if offset in seen or offset + 2 > len(data):
            continue
        seen.add(offset)
        count = struct.unpack_from(order + "H", data, offset)[0]
        for index in range(min(count, 256)):
            entry = offset + 2 + 12 * index
            if entry + 12 > len(data):
                break
            entries.append(entry)
            tag, kind, _ = struct.unpack_from(order + "HHI", data, entry)
            if tag in (330, 34665) and kind in (4, 13):  # SubIFDs, Exif IFD
                pending.append(struct.unpack_from(order + "I", data, entry + 8)[0])
        end = offset + 2 + 12 * count
        if end + 4 <= len(data):
            pending.append(struct.unpack_from(order + "I", data, end)[0])
    return entries


ABSURD = (0, 1, 2, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF)


def mutants(data: bytes, count: int, seed: int):
    """`count` broken variants of `data`, the same ones for the same seed."""
    rng = random.Random(seed)
    entries = tiff_entries(data)
    yield b""
    yield bytes(len(data) if len(data) < 1 << 20 else 4096)
    made, number = 2, 0
    while made < count:
        mutant = mutate(data, number, rng, entries)
        number += 1
        if mutant != data:
            made += 1
            yield mutant


def mutate(data: bytes, number: int, rng: random.Random, entries: list[int]) -> bytes:
    head = min(len(data), 4096)
    kind = number % 4
    if kind == 0:  # truncation, weighted towards the headers
        return data[: min(len(data) - 1, int(rng.random() ** 3 * len(data)))]
    mutant = bytearray(data)
    if kind == 1:  # flipped bits in the headers
        for _ in range(rng.randint(1, 8)):
            mutant[rng.randrange(head)] ^= 1 << rng.randrange(8)
    elif entries:  # an absurd type, count or value in one directory entry
        entry = rng.choice(entries)
        order = "<" if data[:2] == b"II" else ">"
        field, size = rng.choice(((2, "H"), (4, "I"), (8, "I"), (8, "H")))
        value = rng.choice(ABSURD) if rng.random() < 0.7 else rng.randrange(len(data) + 64)
        struct.pack_into(
            order + size, mutant, entry + field, value & (0xFFFF if size == "H" else 0xFFFFFFFF)
        )
    else:  # not TIFF: absurd 32-bit values anywhere in the headers
        position = rng.randrange(max(1, head - 4))
        struct.pack_into(rng.choice("<>") + "I", mutant, position, rng.choice(ABSURD))
    return bytes(mutant)


class Failure(NamedTuple):
    inside: str  # the LibRaw call that was running, or "" when the module's own code was
    status: int  # the child's wait status
    output: str


def fuzz(variants: list[bytes], directory: str) -> list[tuple[int, Failure]]:
    """Exercises a fresh processor on each variant in forked children, so that even a
    crash is reported: one child runs the whole batch, and only a failed batch is rerun
    one variant per child to find the culprits."""
    if _in_child(variants, directory) is None:
        return []
    failures = ((index, _in_child([variant], directory)) for index, variant in enumerate(variants))
    return [(index, failure) for index, failure in failures if failure is not None]


def _in_child(variants: list[bytes], directory: str) -> Failure | None:
    path = os.path.join(directory, "mutant")
    with tempfile.TemporaryFile(dir=directory) as output:
        stages_read, stages_write = os.pipe()
        sys.stdout.flush()
        sys.stderr.flush()
        child = os.fork()
        if child == 0:
            faulthandler.disable()  # leave a crash to the sanitizer and the parent
            os.close(stages_read)
            os.dup2(output.fileno(), 2)
            status = 1
            try:
                for variant in variants:
                    with open(path, "wb") as out:
                        out.write(variant)
                    exercise(
                        zub_libraw.LibRaw(),
                        path,
                        lambda stage: os.write(stages_write, stage.encode() + b"\n"),
                    )
                status = 0
            except BaseException:
                traceback.print_exc()
            finally:
                sys.stderr.flush()
                os._exit(status)
        os.close(stages_write)
        with os.fdopen(stages_read, "rb") as stages:
            heard = stages.read().decode().split("\n")
        _, status = os.waitpid(child, 0)
        if status == 0:
            return None
        output.seek(0)
        text = output.read().decode(errors="replace") + take_sanitizer_reports(child)
        return Failure(heard[-2] if len(heard) > 1 else "", status, text)


def take_sanitizer_reports(pid: int) -> str:
    """The reports the sanitizers wrote to files for process `pid`, removed once read."""
    text = ""
    for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        options = dict(
            item.split("=", 1) for item in os.environ.get(variable, "").split(":") if "=" in item
        )
        report = pathlib.Path(f"{options['log_path']}.{pid}") if "log_path" in options else None
        if report is not None and report.exists():
            text += report.read_text(errors="replace")
            report.unlink()
    return text


def main(argv) -> None:
    import atheris

    directory = tempfile.mkdtemp(prefix="zub-fuzz-")

    def one_input(data: bytes) -> None:
        for _, failure in fuzz([data], directory):
            raise RuntimeError(f"failed inside {failure.inside or 'the module'}:\n{failure.output}")

    atheris.Setup(argv, one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main(sys.argv)
