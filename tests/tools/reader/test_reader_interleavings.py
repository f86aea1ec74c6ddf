"""Random interleavings of loops and calls with breaks, exceptions in the loop, closes,
crashes, hangs and timeouts, on the wire reader (wire_reader.py): each ends within its
bounds, every file of a loop that runs to its end comes back once, and nothing is left
behind."""

from __future__ import annotations

import contextlib
import faulthandler
import json
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from reader_support import FAKE, check_probe, holdings

from zub_libraw_tools import answers
from zub_libraw_tools.reader import ReaderCrashed, ReaderTimeout
from zub_libraw_tools.reader.pool import Answer, IsolatedReader

EXPECTED = {"answer": Answer, "crash": ReaderCrashed, "hang": ReaderTimeout}
KINDS = st.sampled_from(["answer", "answer", "answer", "answer", "crash", "hang"])

loops = st.tuples(
    st.just("loop"),
    st.lists(KINDS, min_size=1, max_size=6),
    st.sampled_from(["to the end", "break", "raise", "suspend"]),
    st.integers(0, 5),  # where the loop stops, when it does
    st.booleans(),  # whether the loop body asks for a file too
)
calls = st.tuples(st.just("call"), KINDS)
scripts = st.lists(st.one_of(loops, calls, st.just(("close",))), min_size=1, max_size=6)


class InTheLoop(Exception):
    pass


def run_loop(reader, files, kinds, stop, at, asks):
    seen = []
    results = reader.ask_many("script", [files[kind] for kind in kinds])
    try:
        for index, result in results:
            seen.append(index)
            assert isinstance(result, EXPECTED[kinds[index]])
            if asks:
                assert reader.ask("script", files["answer"]).value["n"] == 1
            if len(seen) > at and stop == "break":
                break
            if len(seen) > at and stop == "raise":
                raise InTheLoop
            if len(seen) > at and stop == "suspend":
                return results  # left open: the next close must still end
        else:  # ran to its end
            assert sorted(seen) == list(range(len(kinds)))
    except InTheLoop:
        return None
    assert len(seen) == len(set(seen))
    return None


def run_call(reader, files, kind):
    try:
        result = reader.ask("script", files[kind])
    except (ReaderCrashed, ReaderTimeout) as error:
        assert isinstance(error, EXPECTED[kind])
    else:
        assert kind == "answer" and isinstance(result, Answer)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("interleavings")
    made = {}
    for kind in EXPECTED:
        made[kind] = str(folder / f"{kind}.json")
        script = {"do": kind, "value": {"n": 1, "text": None, "data": None}}
        (folder / f"{kind}.json").write_text(json.dumps(script))
    return made


@settings(
    max_examples=15,
    derandomize="CI" in os.environ,
    database=None,
    deadline=None,
    suppress_health_check=list(HealthCheck),
)
@given(script=scripts)
def test_interleavings_end_and_account_for_every_item(script, files):
    faulthandler.dump_traceback_later(120, exit=True)  # a hang ends the run, with its stack
    before = holdings()
    suspended = []
    answers.CHECKERS["script"] = check_probe
    reader = IsolatedReader(processes=2, timeout=1, _program=FAKE)
    try:
        for step in script:
            if step[0] == "loop":
                left = run_loop(reader, files, *step[1:])
                if left is not None:
                    suspended.append(left)
            elif step[0] == "call":
                run_call(reader, files, step[1])
            else:
                reader.close()
                for left in suspended:  # closed under it: what it had, then it says so
                    with contextlib.suppress(RuntimeError):
                        for _ in left:
                            pass
                suspended.clear()
                reader = IsolatedReader(processes=2, timeout=1, _program=FAKE)
    finally:
        reader.close()
        suspended.clear()
        del answers.CHECKERS["script"]
        faulthandler.cancel_dump_traceback_later()
    assert holdings() == before
