"""The LibRaw_errors enumeration."""

import pickle

import pytest

import zub_libraw
from zub_libraw import LibRaw_errors

MEMBERS = {
    "LIBRAW_SUCCESS": (0, "No error; function terminated successfully."),
    "LIBRAW_UNSPECIFIED_ERROR": (
        -1,
        "An unknown error has been encountered. This code should never be generated.",
    ),
    "LIBRAW_FILE_UNSUPPORTED": (
        -2,
        "Unsupported file format (attempt to open a RAW file with a format unknown to "
        "the program).",
    ),
}


def test_members_values_and_order():
    assert list(LibRaw_errors.__members__) == list(MEMBERS)
    for name, (value, _) in MEMBERS.items():
        member = getattr(LibRaw_errors, name)
        assert (
            member == value
            and int(member) == value
            and member.value == value
            and member.name == name
        )
        assert LibRaw_errors(value) == member and hash(member) == hash(value)


def test_class_docstring_lists_the_members():
    expected = "Libraw return error code\n\nMembers:" + "".join(
        f"\n\n  {name} : {doc}" for name, (_, doc) in MEMBERS.items()
    )
    assert LibRaw_errors.__doc__.startswith(expected)


def test_comparisons():
    success = LibRaw_errors.LIBRAW_SUCCESS
    assert success == 0 and success != None and not (success == None)  # noqa: E711
    with pytest.raises(TypeError):
        _ = success < 1
    with pytest.raises(TypeError):
        success | 1


def test_values_without_a_member():
    unknown = LibRaw_errors(-100)
    assert (unknown.name, unknown.value) == ("???", -100)


@pytest.mark.parametrize("value", [1.0, "0", 2**31])
def test_constructor_refuses_non_int32(value):
    with pytest.raises(TypeError):
        LibRaw_errors(value)


def test_text_forms_and_pickling():
    success = LibRaw_errors.LIBRAW_SUCCESS
    assert str(success) == "LibRaw_errors.LIBRAW_SUCCESS"
    assert repr(success) == "<LibRaw_errors.LIBRAW_SUCCESS: 0>"
    assert pickle.loads(pickle.dumps(LibRaw_errors.LIBRAW_FILE_UNSUPPORTED)) == -2


def test_members_stay_in_the_enumeration():
    assert not hasattr(zub_libraw, "LIBRAW_FILE_UNSUPPORTED")
    assert issubclass(type("Codes", (LibRaw_errors,), {}), LibRaw_errors)
