"""Module entry: name, docstring, registration order, class frame, interoperability."""

import copy
import ctypes
import os
import pathlib
import pickle
import shutil
import subprocess

import pytest

import zub_libraw

CLASSES = {
    "LibRaw_errors": "Libraw return error code",
    "RawImageSizes": None,
    "RawData": None,
    "PostprocessingParams": None,
    "dngLevels": None,
    "ColorData": None,
    "MainParameters": "Main Parameters of the Image",
    "libraw_data_t": "Main Data Structure of LibRaw",
    "LibRaw": "libraw processor class",
    "OtherParameters": "Other Parameters of the Image",
}
FINAL = [
    "RawImageSizes",
    "PostprocessingParams",
    "dngLevels",
    "ColorData",
    "MainParameters",
    "libraw_data_t",
    "LibRaw",
    "OtherParameters",
]
RECORDS = [name for name in CLASSES if name != "LibRaw_errors"]


def test_module_identity():
    assert zub_libraw.__name__ == "zub_libraw"
    assert zub_libraw.__doc__ == "libraw binding module"
    own = {n for n in vars(zub_libraw) if not (n.startswith("__") and n.endswith("__"))}
    assert own == set(CLASSES)
    assert not hasattr(zub_libraw, "LIBRAW_SUCCESS")


@pytest.mark.parametrize("name", CLASSES)
def test_class_docstrings(name):
    doc = getattr(zub_libraw, name).__doc__
    if name == "LibRaw_errors":
        assert doc.startswith(CLASSES[name])
    else:
        assert doc == CLASSES[name]


@pytest.mark.parametrize("name", FINAL)
def test_final_classes_refuse_subclasses(name):
    with pytest.raises(TypeError):
        type("Derived", (getattr(zub_libraw, name),), {})


@pytest.mark.parametrize("name", ["RawData", "LibRaw_errors"])
def test_open_classes_allow_subclasses(name):
    assert issubclass(type("Derived", (getattr(zub_libraw, name),), {}), getattr(zub_libraw, name))


@pytest.mark.parametrize("name", RECORDS)
def test_instances_take_no_new_attributes_and_no_arguments(name):
    cls = getattr(zub_libraw, name)
    instance = cls()
    with pytest.raises(AttributeError):
        instance.foo = 1
    with pytest.raises(TypeError):
        cls(0)


UNCONSTRUCTED = "__init__\\(\\) must be called before the instance is used"


def unconstructed_instances():
    derived = type("Derived", (zub_libraw.RawData,), {"__init__": lambda self: None})
    return [*(getattr(zub_libraw, name) for name in CLASSES), derived]


@pytest.mark.parametrize("cls", unconstructed_instances(), ids=lambda cls: cls.__name__)
def test_instances_without_init_reach_no_method_or_property(cls):
    # __new__ alone gives pybind11 storage that no constructor ever set: every
    # method, property, buffer request and copy must refuse it.
    instance = cls.__new__(cls)
    arguments_to_try = [
        (),
        (0,),
        (0, 0),
        ("name",),
        (b"abi", _type_info_capsule(), b"raw_pointer_ephemeral"),
    ]
    own_class = next(base for base in cls.__mro__ if base.__module__ == "zub_libraw")
    for name, member in vars(own_class).items():
        if type(member).__name__ == "pybind11_static_property" or name in (
            "__init__",
            "__setstate__",
        ):
            continue
        if isinstance(member, property):
            with pytest.raises(TypeError, match=UNCONSTRUCTED):
                getattr(instance, name)
            if member.fset is not None:
                with pytest.raises(TypeError):
                    setattr(instance, name, 0)
        elif callable(member):
            outcomes = []
            for arguments in arguments_to_try:
                with pytest.raises(TypeError) as refused:
                    getattr(instance, name)(*arguments)
                outcomes.append(str(refused.value))
            assert any("must be called before" in text for text in outcomes), (name, outcomes)
    for copier in (copy.copy, copy.deepcopy, pickle.dumps):
        with pytest.raises(TypeError):
            copier(instance)
    if cls is zub_libraw.RawData or cls.__name__ == "Derived":
        with pytest.raises(TypeError, match=UNCONSTRUCTED):
            memoryview(instance)


def test_unconstructed_instances_are_refused_as_arguments_and_work_once_initialised(dng16):
    processor = zub_libraw.LibRaw()
    sizes = zub_libraw.RawImageSizes.__new__(zub_libraw.RawImageSizes)
    with pytest.raises(TypeError, match=UNCONSTRUCTED):
        processor.imgdata.sizes = sizes
    late = zub_libraw.LibRaw.__new__(zub_libraw.LibRaw)
    late.__init__()
    assert late.open_file(str(dng16[0])) == 0 and late.unpack() == 0
    sizes.__init__()
    processor.imgdata.sizes = sizes
    assert sizes.raw_width == 0


def test_signature_texts_follow_registration_order():
    assert "-> libraw_imgother_t" in zub_libraw.libraw_data_t.other.fget.__doc__
    assert "zub_libraw.OtherParameters" not in zub_libraw.libraw_data_t.other.fset.__doc__
    for name, cls in [
        ("idata", "MainParameters"),
        ("sizes", "RawImageSizes"),
        ("rawdata", "RawData"),
    ]:
        assert f"-> zub_libraw.{cls}" in getattr(zub_libraw.libraw_data_t, name).fget.__doc__
    assert "-> zub_libraw.RawImageSizes" in zub_libraw.RawData.sizes.fget.__doc__
    assert "-> zub_libraw.dngLevels" in zub_libraw.ColorData.dng_levels.fget.__doc__
    assert "-> zub_libraw.libraw_data_t" in zub_libraw.LibRaw.imgdata.fget.__doc__
    # Still an OtherParameters object at run time.
    assert type(zub_libraw.libraw_data_t().other) is zub_libraw.OtherParameters


def _type_info_capsule():
    """A capsule named as the conduit protocol expects for a `const std::type_info *`."""
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new_capsule(ctypes.addressof(_CAPSULE_TARGET), _CAPSULE_NAME, None)


_CAPSULE_NAME = b"St9type_info"  # must outlive the capsule
_CAPSULE_TARGET = ctypes.c_int(0)


@pytest.mark.parametrize("name", CLASSES)
def test_conduit_refuses_a_foreign_abi(name):
    cls = getattr(zub_libraw, name)
    instance = cls(0) if name == "LibRaw_errors" else cls()
    result = instance._pybind11_conduit_v1_(
        b"_foreign_abi", _type_info_capsule(), b"raw_pointer_ephemeral"
    )
    assert result is None


def test_other_python_version_is_refused(tmp_path):
    python312 = shutil.which("python3.12")
    env = dict(os.environ, PYENV_VERSION="3.12.1")
    if python312 is None or subprocess.run([python312, "-c", "pass"], env=env).returncode != 0:
        pytest.skip("no Python 3.12 interpreter here")
    shutil.copy(zub_libraw.__file__, tmp_path / "zub_libraw.so")
    bundled = pathlib.Path(zub_libraw.__file__).with_name("zub_libraw.libs")
    if bundled.is_dir():  # a bundled LibRaw, which the module finds beside itself
        shutil.copytree(bundled, tmp_path / bundled.name)
    probe = (
        "import sys\ntry:\n    import zub_libraw\nexcept ImportError as e:\n    print(e)\n"
        "print('zub_libraw' in sys.modules)"
    )
    result = subprocess.run(
        [python312, "-c", probe], cwd=tmp_path, env=env, capture_output=True, text=True
    )
    message, present = result.stdout.strip().splitlines()
    version = subprocess.run(
        [python312, "-c", "import sys; print(sys.version)"], env=env, capture_output=True, text=True
    ).stdout.strip()
    assert message == (
        "Python version mismatch: module was compiled for Python 3.11, but the interpreter "
        f"version is incompatible: {version}."
    )
    assert present == "False"
