"""The module namespace, the exception classes and the rules shared by every class."""

import importlib.util

import pytest
import quorvale
from conftest import ERROR_KINDS
from quorvale import _quorvale as q

MODULE_NAMES = [
    "__doc__",
    "QuorvaleError",
    "QuorvaleIoError",
    "QuorvaleParseError",
    "QuorvaleValidationError",
    "FieldDef",
    "TableSchema",
    "NetworkSchemaResult",
    "NetworkInfoResult",
    "_CoreSnapshot",
    "_NetworkCore",
]
MODULE_DOC = (
    "Low-level core bindings for quorvale.\n\nImport the public `quorvale` package for normal use."
)
CLASS_NAMES = MODULE_NAMES[5:]
NO_CONSTRUCTOR = [name for name in CLASS_NAMES if name != "FieldDef"]
ERROR_SUBCLASSES = ["QuorvaleIoError", "QuorvaleParseError", "QuorvaleValidationError"]


def test_namespace_and_doc():
    assert q.__all__ == MODULE_NAMES
    assert q.__doc__ == MODULE_DOC
    assert len(q.__doc__) == 91


def test_package_reexports_the_same_objects():
    for name in MODULE_NAMES[1:9]:
        assert getattr(quorvale, name) is getattr(q, name)


def test_exception_hierarchy():
    assert q.QuorvaleParseError.__mro__ == (
        q.QuorvaleParseError,
        q.QuorvaleError,
        Exception,
        BaseException,
        object,
    )
    assert q.QuorvaleError.__bases__ == (Exception,)
    for name in ["QuorvaleError", *ERROR_SUBCLASSES]:
        cls = getattr(q, name)
        assert cls.__module__ == "quorvale"
        assert cls.__name__ == name
        assert cls.__doc__ is None
        assert not issubclass(cls, (OSError, ValueError))
    for name in ERROR_SUBCLASSES:
        assert getattr(q, name).__bases__ == (q.QuorvaleError,)


def test_the_kinds_table_names_the_exception_classes():
    assert len(ERROR_KINDS) == 21
    assert {class_name for class_name, _ in ERROR_KINDS.values()} == set(ERROR_SUBCLASSES)
    assert {offset for _, offset in ERROR_KINDS.values()} <= {"always", "either", "never"}


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_identity(name):
    cls = getattr(q, name)
    assert cls.__module__ == "quorvale._quorvale"
    assert cls.__name__ == cls.__qualname__ == name


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
@pytest.mark.parametrize("args", [(), (1, 2)])
def test_classes_without_constructor(name, args):
    cls = getattr(q, name)
    assert cls.__doc__ is None
    message = f"cannot create 'quorvale._quorvale.{name}' instances"
    with pytest.raises(TypeError) as info:
        cls(*args)
    assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        cls.__new__(cls)
    assert str(info.value) == message


def test_field_def_constructor_and_signatures():
    field = q.FieldDef(name="speed", field_type="numeric")
    assert (field.name, field.field_type, field.max_size) == ("speed", "numeric", None)
    assert q.FieldDef.__text_signature__ == "(name, field_type, max_size=None, /)"
    assert q.TableSchema.fields.__text_signature__ == "($self, /)"
    assert q.TableSchema.field_names.__text_signature__ == "($self, /)"
    assert q.TableSchema.find.__text_signature__ == "($self, name, /)"


def test_classes_are_immutable():
    with pytest.raises(TypeError):
        q.FieldDef.extra = 1
    with pytest.raises(AttributeError):
        q.FieldDef("speed", "numeric").name = "other"


def _fresh_module():
    """A second module object from the same extension, before its exec step has run."""
    spec = importlib.util.spec_from_file_location("quorvale._quorvale", q.__file__)
    return spec, importlib.util.module_from_spec(spec)


def test_second_initialisation_shares_the_class_objects():
    spec, module = _fresh_module()
    spec.loader.exec_module(module)
    assert module is not q
    assert module.__all__ == MODULE_NAMES
    for name in MODULE_NAMES[1:]:
        assert getattr(module, name) is getattr(q, name)


@pytest.mark.parametrize(
    "existing, expected",
    [([], MODULE_NAMES), (["earlier"], ["earlier", *MODULE_NAMES])],
)
def test_exec_appends_to_an_existing_all(existing, expected):
    spec, module = _fresh_module()
    module.__all__ = existing
    spec.loader.exec_module(module)
    assert module.__all__ is existing
    assert existing == expected


def test_exec_refuses_an_all_that_is_not_a_list():
    spec, module = _fresh_module()
    module.__all__ = ("QuorvaleError",)
    with pytest.raises(TypeError):
        spec.loader.exec_module(module)


@pytest.mark.parametrize(
    "call",
    [
        lambda: q.TableSchema.fields(5),
        lambda: q.TableSchema.field_names("x"),
        lambda: q.TableSchema.find(q.FieldDef("a", "numeric"), "a"),
        lambda: q.FieldDef.name.__get__(5),
        lambda: q.TableSchema.field_count.__get__(q.FieldDef("a", "numeric")),
    ],
)
def test_receiver_of_another_class(call):
    with pytest.raises(TypeError):
        call()
