"""Random call sequences over several processors and free-standing records.

After every step the guards' invariants hold: every exported buffer still reaches
live memory of its full extent, no export exceeds what LibRaw allocated, no
free-standing record exposes memory, every refusal left the records unchanged, and
unpack decodes only with the guarded fields open_file left.
"""

from __future__ import annotations

import os
import re

import numpy as np
import pytest
from hostile_support import (
    GUARDED_FIELDS,
    ITERATIONS,
    copy_exported,
    guarded_values,
    mutants,
    read_everything,
)
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import (
    RuleBasedStateMachine,
    invariant,
    precondition,
    rule,
    run_state_machine_as_test,
)

import zub_libraw

PERIOD = 48
NESTED = ["rawdata", "sizes", "color", "params", "idata", "other"]
SIZE_FIELDS = [
    "raw_height",
    "raw_width",
    "height",
    "width",
    "top_margin",
    "left_margin",
    "iheight",
    "iwidth",
]
FREE_RECORDS = [
    zub_libraw.libraw_data_t,
    zub_libraw.RawImageSizes,
    zub_libraw.RawData,
    zub_libraw.ColorData,
]
MEMBER_CLASS = {name: type(getattr(zub_libraw.libraw_data_t(), name)) for name in NESTED}

int32 = st.integers(-(2**31), 2**31 - 1)
uint16 = st.one_of(st.sampled_from([0, 1, 2, 8, 65534, 65535]), st.integers(0, 65535))
uint32 = st.one_of(
    st.sampled_from([0, 1, 2**30 + 1, 2**31 - 1, 2**32 - 1]), st.integers(0, 2**32 - 1)
)
slot = st.integers(0, 15)
WRITABLE_GUARDED = {
    path: uint32
    if path in ("sizes.raw_pitch", "idata.filters", "color.maximum", "color.black")
    else uint16
    for path in GUARDED_FIELDS
    if path != "sizes.mask"
}


class Tracked:
    """A processor and what the model knows of it."""

    def __init__(self):
        self.processor = zub_libraw.LibRaw()
        self.exports = []
        self.capacity = 0  # bytes LibRaw allocated for the raw image at the last unpack
        self.opened_values = {}  # the guarded fields as the last successful open_file left them
        self.decodable = False  # opened successfully, not unpacked since
        self.whole_copied = False  # imgdata assigned since, so LibRaw's own stage is unknown


class CallSequences(RuleBasedStateMachine):
    files: list[str] = []

    def __init__(self):
        super().__init__()
        self.tracked = [Tracked()]
        self.orphans = []  # exports that outlive every direct reference to their processor
        self.free = [cls() for cls in FREE_RECORDS]

    def pick(self, index) -> Tracked:
        return self.tracked[index % len(self.tracked)]

    def refused_unchanged(self, tracked, call, error):
        before = repr(read_everything(tracked.processor.imgdata))
        with pytest.raises(error):
            call()
        assert repr(read_everything(tracked.processor.imgdata)) == before

    @precondition(lambda self: len(self.tracked) < 4)
    @rule()
    def new_processor(self):
        self.tracked.append(Tracked())

    @precondition(lambda self: len(self.tracked) > 1)
    @rule(index=slot)
    def drop_processor(self, index):
        dropped = self.tracked.pop(index % len(self.tracked))
        self.orphans.extend(dropped.exports)

    @rule(index=slot, file=st.integers(0, 63))
    def open_file(self, index, file):
        tracked = self.pick(index)
        path = self.files[file % len(self.files)]
        if tracked.exports:
            self.refused_unchanged(tracked, lambda: tracked.processor.open_file(path), BufferError)
            return
        result = tracked.processor.open_file(path)
        assert type(result) is int
        if os.path.exists(path):  # a name LibRaw cannot even open leaves the old file in place
            tracked.capacity = 0
            tracked.decodable, tracked.whole_copied = result == 0, False
            if result == 0:
                tracked.opened_values = guarded_values(tracked.processor)

    @rule(index=slot)
    def unpack(self, index):
        tracked = self.pick(index)
        if tracked.exports:
            self.refused_unchanged(tracked, tracked.processor.unpack, BufferError)
            return
        before = repr(read_everything(tracked.processor.imgdata))
        values = guarded_values(tracked.processor)
        try:
            result = tracked.processor.unpack()
        except ValueError as refusal:
            field = re.match(r"unpack\(\) refused: ([\w.]+)(\[\d+\])* is ", str(refusal))
            assert field, refusal
            if field[1] in values:
                assert values[field[1]] != tracked.opened_values[field[1]], refusal
            assert repr(read_everything(tracked.processor.imgdata)) == before
            return
        assert type(result) is int
        tracked.decodable = False  # decoded now, or failed and recycled, or refused by LibRaw
        if result == 0:  # LibRaw decoded: its own file, with what open_file left
            assert values == tracked.opened_values
            sizes = tracked.processor.imgdata.rawdata.sizes
            tracked.capacity = 2 * sizes.raw_height * sizes.raw_width

    @rule(index=slot, through_numpy=st.booleans())
    def export(self, index, through_numpy):
        tracked = self.pick(index)
        try:
            exported = (np.asarray if through_numpy else memoryview)(
                tracked.processor.imgdata.rawdata
            )
        except BufferError:
            return
        if through_numpy and exported.dtype == object:
            return  # numpy wraps the object itself when its buffer request is refused
        assert exported.nbytes <= tracked.capacity
        if exported.nbytes:  # an empty buffer exposes nothing LibRaw could free
            tracked.exports.append(exported)

    @precondition(lambda self: any(t.exports for t in self.tracked) or self.orphans)
    @rule(index=slot, position=slot)
    def release(self, index, position):
        holders = [t.exports for t in self.tracked if t.exports] + (
            [self.orphans] if self.orphans else []
        )
        exports = holders[index % len(holders)]
        exported = exports.pop(position % len(exports))
        if isinstance(exported, memoryview):
            exported.release()

    @rule(
        source=slot,
        destination=slot,
        member=st.sampled_from([None, *NESTED, "rawdata.sizes"]),
        from_free=st.booleans(),
        into_free=st.booleans(),
    )
    def copy_record(self, source, destination, member, from_free, into_free):
        source_data = self.free[0] if from_free else self.pick(source).processor.imgdata
        target_data = self.free[0] if into_free else self.pick(destination).processor.imgdata
        if member is None:
            if into_free:
                for name in NESTED:
                    setattr(target_data, name, getattr(source_data, name))
            else:
                self.pick(destination).processor.imgdata = source_data
                self.pick(destination).whole_copied = True
            return
        *path, last = member.split(".")
        for name in path:
            source_data, target_data = getattr(source_data, name), getattr(target_data, name)
        setattr(target_data, last, getattr(source_data, last))

    @rule(
        position=st.integers(1, len(FREE_RECORDS) - 1), index=slot, member=st.sampled_from(NESTED)
    )
    def copy_standalone_into(self, position, index, member):
        tracked, record = self.pick(index), self.free[position]
        assign = lambda: setattr(tracked.processor.imgdata, member, record)  # noqa: E731
        if MEMBER_CLASS[member] is type(record):
            assign()
        else:
            self.refused_unchanged(tracked, assign, TypeError)

    @rule(index=slot, data=st.data())
    def unpack_refused_after_a_guarded_write(self, index, data):
        tracked = self.pick(index)
        if tracked.exports or not tracked.decodable or tracked.whole_copied:
            return
        path = data.draw(st.sampled_from(sorted(WRITABLE_GUARDED)))
        record_name, field = path.split(".")
        record = getattr(tracked.processor.imgdata, record_name)
        # Unlike the value open_file left, which an earlier write may have changed already.
        opened = tracked.opened_values[path]
        value = data.draw(WRITABLE_GUARDED[path].filter(lambda value: value != opened))
        setattr(record, field, value)
        self.refused_unchanged(tracked, tracked.processor.unpack, ValueError)
        if data.draw(st.booleans()):  # the value open_file left makes unpack decode again
            setattr(record, field, opened)

    @rule(field=st.sampled_from(SIZE_FIELDS), value=uint16)
    def change_standalone_size(self, field, value):
        setattr(self.free[1], field, value)
        setattr(self.free[2].sizes, field, value)

    @rule(index=slot, on_rawdata=st.booleans(), field=st.sampled_from(SIZE_FIELDS), value=uint16)
    def change_size(self, index, on_rawdata, field, value):
        data = self.pick(index).processor.imgdata
        setattr(data.rawdata.sizes if on_rawdata else data.sizes, field, value)

    @rule(index=slot, value=st.one_of(st.just(0), st.integers(0, 2**32 - 1)))
    def change_pitch(self, index, value):
        self.pick(index).processor.imgdata.sizes.raw_pitch = value

    @rule(index=slot, value=st.sampled_from([0, 1, 9, 0x94949494, 0xFFFFFFFF]))
    def change_filters(self, index, value):
        self.pick(index).processor.imgdata.idata.filters = value

    @rule(index=slot, value=st.sampled_from([-1, 65536, 2**40, None, 1.5, "7"]))
    def assign_wrong_value(self, index, value):
        tracked = self.pick(index)
        self.refused_unchanged(
            tracked, lambda: setattr(tracked.processor.imgdata.sizes, "width", value), TypeError
        )
        self.refused_unchanged(
            tracked, lambda: setattr(tracked.processor.imgdata, "sizes", value), TypeError
        )

    @rule(index=slot)
    def read_all_properties(self, index):
        read_everything(self.pick(index).processor.imgdata)

    @rule(index=slot, row=int32, col=int32)
    def color(self, index, row, col):
        processor = self.pick(index).processor
        assert processor.COLOR(row, col) == processor.COLOR(row % PERIOD, col % PERIOD)

    @invariant()
    def exports_reach_live_memory(self):
        for exported in [e for t in self.tracked for e in t.exports] + self.orphans:
            assert len(memoryview(exported).tobytes()) == exported.nbytes

    @invariant()
    def exports_within_what_libraw_allocated(self):
        for tracked in self.tracked:
            length = copy_exported(tracked.processor.imgdata.rawdata)
            assert length is None or length <= tracked.capacity

    @invariant()
    def standalone_records_expose_no_memory(self):
        for record in self.free:
            rawdata = (
                record
                if isinstance(record, zub_libraw.RawData)
                else getattr(record, "rawdata", None)
            )
            if rawdata is not None:
                assert copy_exported(rawdata) in (None, 0)


@pytest.fixture(scope="module")
def sequence_files(dng16, dng8, xtrans, tmp_path_factory):
    directory = tmp_path_factory.mktemp("sequences")
    broken = []
    for number, variant in enumerate(mutants(dng16[0].read_bytes(), 6, seed=11)):
        path = directory / f"broken{number}.dng"
        path.write_bytes(variant)
        broken.append(str(path))
    return [str(dng16[0]), str(dng8[0]), str(xtrans[0]), *broken, str(directory / "missing.dng")]


def test_call_sequences(sequence_files):
    CallSequences.files = sequence_files
    run_state_machine_as_test(
        CallSequences,
        settings=settings(
            max_examples=250 * ITERATIONS,
            stateful_step_count=50,
            derandomize=True,
            database=None,
            deadline=None,
            suppress_health_check=list(HealthCheck),
        ),
    )
