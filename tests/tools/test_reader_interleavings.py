"""Random interleavings of maps, reads and calls with breaks, exceptions in the loop,
closes, crashes, hangs and timeouts: each ends within its bounds, every item of a map
that runs to its end comes back once, and nothing is left behind."""

from __future__ import annotations

import contextlib
import faulthandler
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from reader_support import behave, holdings

from zub_libraw_tools.reader import (
    IsolatedReader,
    Outcome,
    ReaderCrashed,
    ReaderTimeout,
)

EXPECTED = {"pid": Outcome, "abort": ReaderCrashed, "hang": ReaderTimeout}
KINDS = st.sampled_from(["pid", "pid", "pid", "pid", "abort", "hang", "raise"])

maps = st.tuples(
    st.just("map"),
    st.lists(KINDS, min_size=1, max_size=6),
    st.sampled_from(["to the end", "break", "raise", "suspend"]),
    st.integers(0, 5),  # where the loop stops, when it does
    st.sampled_from([None, "call", "read"]),  # what the loop body asks for
)
calls = st.tuples(st.just("call"), KINDS)
others = st.sampled_from([("read",), ("close",)])
scripts = st.lists(st.one_of(maps, calls, others), min_size=1, max_size=6)


class InTheLoop(Exception):
    pass


def run_map(reader, kinds, stop, at, body, path):
    seen = []
    results = reader.map(behave, [(kind,) for kind in kinds], names=kinds)
    try:
        for index, result in results:
            seen.append(index)
            assert isinstance(result, EXPECTED[kinds[index]])
            if body == "call":
                assert reader.call(os.getpid).value > 0
            elif body == "read":
                assert reader.read(path).open_code == 0
            if len(seen) > at and stop == "break":
                break
            if len(seen) > at and stop == "raise":
                raise InTheLoop
            if len(seen) > at and stop == "suspend":
                return results  # left open: the next close must still end
        else:  # ran to its end
            assert sorted(seen) == list(range(len(kinds))) and "raise" not in kinds
    except InTheLoop:
        return None
    except LookupError:  # the function raised: the map raises it
        assert "raise" in kinds
        return None
    assert len(seen) == len(set(seen))
    return None


def run_call(reader, kind):
    try:
        result = reader.call(behave, kind, name=kind)
    except LookupError:
        assert kind == "raise"
    except (ReaderCrashed, ReaderTimeout) as error:
        assert isinstance(error, EXPECTED[kind])
    else:
        assert kind == "pid" and isinstance(result, Outcome)


@settings(
    max_examples=15,
    derandomize="CI" in os.environ,
    database=None,
    deadline=None,
    suppress_health_check=list(HealthCheck),
)
@given(script=scripts)
def test_interleavings_end_and_account_for_every_item(script, dng16_path):
    faulthandler.dump_traceback_later(120, exit=True)  # a hang ends the run, with its stack
    before = holdings()
    suspended = []
    reader = IsolatedReader(processes=2, timeout=1)
    try:
        for step in script:
            if step[0] == "map":
                left = run_map(reader, *step[1:], dng16_path)
                if left is not None:
                    suspended.append((left, step[1]))
            elif step[0] == "call":
                run_call(reader, step[1])
            elif step[0] == "read":
                assert reader.read(dng16_path).open_code == 0
            else:
                reader.close()
                for left, kinds in suspended:  # closed under it: what it had, then it says so
                    # What it had may hold its function's exception, raised in its turn.
                    ended = (RuntimeError, LookupError) if "raise" in kinds else RuntimeError
                    with contextlib.suppress(ended):
                        for _ in left:
                            pass
                suspended.clear()
                reader = IsolatedReader(processes=2, timeout=1)
    finally:
        reader.close()
        suspended.clear()
        faulthandler.cancel_dump_traceback_later()
    assert holdings() == before


@pytest.fixture(scope="module")
def dng16_path(dng16):
    return dng16[0]
