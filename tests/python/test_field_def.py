"""FieldDef: construction checks in their order, properties and representation."""

import pytest
from quorvale._quorvale import FieldDef

BAD_TYPE = "field_type must be 'numeric' or 'string'"
NUMERIC_SIZE = "numeric fields must not declare max_size"
STRING_SIZE = "string field max_size must be within 1..=255"
EMPTY_NAME = "field name must not be empty"
UNWRITABLE_NAME = "field name must not contain a NUL character or '='"


class Word(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs, expected, text",
    [
        (
            ("speed", "numeric"),
            {},
            ("speed", "numeric", None),
            'FieldDef(name="speed", field_type="numeric")',
        ),
        (
            ("speed", "numeric", None),
            {},
            ("speed", "numeric", None),
            'FieldDef(name="speed", field_type="numeric")',
        ),
        (
            ("label", "string"),
            {},
            ("label", "string", None),
            'FieldDef(name="label", field_type="string")',
        ),
        (
            ("label", "string", 255),
            {},
            ("label", "string", 255),
            'FieldDef(name="label", field_type="string", max_size=255)',
        ),
        (
            ("label",),
            {"field_type": "string", "max_size": 1},
            ("label", "string", 1),
            'FieldDef(name="label", field_type="string", max_size=1)',
        ),
        (
            (),
            {"max_size": 12, "field_type": "string", "name": "label"},
            ("label", "string", 12),
            'FieldDef(name="label", field_type="string", max_size=12)',
        ),
        (
            ('say "hi"', "numeric"),
            {},
            ('say "hi"', "numeric", None),
            'FieldDef(name="say \\"hi\\"", field_type="numeric")',
        ),
        (
            ("x\\y", "numeric"),
            {},
            ("x\\y", "numeric", None),
            'FieldDef(name="x\\\\y", field_type="numeric")',
        ),
        (
            ("größe", "string", 8),
            {},
            ("größe", "string", 8),
            'FieldDef(name="größe", field_type="string", max_size=8)',
        ),
        (
            (Word("s"), Word("numeric")),
            {},
            ("s", "numeric", None),
            'FieldDef(name="s", field_type="numeric")',
        ),
    ],
)
def test_valid_fields(args, kwargs, expected, text):
    field = FieldDef(*args, **kwargs)
    assert (field.name, field.field_type, field.max_size) == expected
    assert type(field.name) is str and type(field.field_type) is str
    assert repr(field) == text


def test_keyword_and_positional_give_the_same_field():
    by_position = FieldDef("label", "string", 20)
    by_keyword = FieldDef(name="label", field_type="string", max_size=20)
    assert repr(by_position) == repr(by_keyword)
    assert by_position != by_keyword  # no value equality is defined


# Each case breaks more than one rule where that shows which check runs first.
@pytest.mark.parametrize(
    "args, error, message",
    [
        (("x", "numeric", 0), ValueError, NUMERIC_SIZE),
        (("x", "numeric", 10), ValueError, NUMERIC_SIZE),
        (("x", "string", 0), ValueError, STRING_SIZE),
        (("x", "string", 256), ValueError, STRING_SIZE),
        (("x", "bogus"), ValueError, BAD_TYPE),
        (("x", "Numeric"), ValueError, BAD_TYPE),
        (("", "bogus"), ValueError, BAD_TYPE),
        (("", "string", 300), ValueError, STRING_SIZE),
        (("", "numeric"), ValueError, EMPTY_NAME),
        (("a=b", "numeric"), ValueError, UNWRITABLE_NAME),
        (("a\0b", "string"), ValueError, UNWRITABLE_NAME),
        (("x", "\udc80"), ValueError, BAD_TYPE),
        (("x", 5), TypeError, BAD_TYPE),
        (("", None), TypeError, BAD_TYPE),
        (("x", 5, 70000), OverflowError, None),
        (("x", "string", -1), OverflowError, None),
        (("x", 5, 1.5), TypeError, "argument 'max_size': "),
        (("x", "string", "8"), TypeError, "argument 'max_size': "),
        ((5, "bogus", 70000), TypeError, "argument 'name': "),
        ((b"x", "numeric"), TypeError, "argument 'name': "),
    ],
)
def test_refused_fields(args, error, message):
    with pytest.raises(error) as info:
        FieldDef(*args)
    assert type(info.value) is error
    text = str(info.value)
    if message is not None and message.endswith(": "):
        assert text.startswith(message)
    elif message is not None:
        assert text == message


def test_name_that_is_not_valid_text():
    with pytest.raises(UnicodeEncodeError):
        FieldDef("\ud800", "numeric")


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        (("x",), {}),
        (("x", "string", 3, 4), {}),
        (("x", "string"), {"name": "y"}),
        (("x", "string"), {"size": 3}),
        ((), {"field_type": "numeric"}),
    ],
)
def test_argument_binding(args, kwargs):
    with pytest.raises(TypeError):
        FieldDef(*args, **kwargs)


def test_fields_are_immutable():
    field = FieldDef("label", "string", 5)
    for attribute in ("name", "field_type", "max_size"):
        with pytest.raises(AttributeError):
            setattr(field, attribute, None)
    with pytest.raises(AttributeError):
        field.other = 1
