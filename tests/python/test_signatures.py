"""The parameters of every function and method of _quorvale and of the entry points of _arrow: what
the native modules publish agrees with the stubs, and the binder refuses wrong calls with the same
words everywhere."""

from __future__ import annotations

import ast
import inspect
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest
from conftest import SMALLEST
from quorvale import _arrow
from quorvale import _quorvale as q


def stub_functions():
    """(class name, function name, [(parameter, default or inspect.Parameter.empty)]) for every
    function the stub declares, properties aside; `self` is left out."""
    tree = ast.parse(Path(q.__file__).with_name("_quorvale.pyi").read_text())
    for cls in tree.body:
        if not isinstance(cls, ast.ClassDef):
            continue
        for node in cls.body:
            if not isinstance(node, ast.FunctionDef):
                continue
            decorators = {ast.unparse(d) for d in node.decorator_list}
            if "property" in decorators:
                continue
            arguments = node.args.posonlyargs + node.args.args
            if "staticmethod" not in decorators:
                arguments = arguments[1:]  # self or cls
            defaults = [inspect.Parameter.empty] * (len(arguments) - len(node.args.defaults))
            defaults += [ast.literal_eval(d) for d in node.args.defaults]
            parameters = [(a.arg, d) for a, d in zip(arguments, defaults)]
            yield cls.name, node.name, parameters


STUB = list(stub_functions())


@pytest.mark.parametrize("class_name, name, expected", STUB, ids=[f"{c}.{n}" for c, n, _ in STUB])
def test_published_signature_is_the_stubs(class_name, name, expected):
    cls = getattr(q, class_name)
    function = cls if name == "__new__" else cls.__dict__[name]
    if isinstance(function, staticmethod):
        function = function.__func__
    parameters = list(inspect.signature(function).parameters.values())
    if parameters and parameters[0].name == "self":
        parameters = parameters[1:]
    assert [(p.name, p.default) for p in parameters] == expected
    # The trailing "/" of the text signatures does not keep keywords out (the binder takes them).
    assert all(p.kind is not inspect.Parameter.KEYWORD_ONLY for p in parameters)


def test_the_stub_covers_the_entry_points_with_parameters():
    covered = {(c, n) for c, n, _ in STUB}
    for method in ["open", "from_bytes", "open_fields", "from_bytes_fields", "validate_schema"]:
        assert ("_NetworkCore", method) in covered
    assert ("_NetworkCore", "write_from_parts") in covered
    assert ("FieldDef", "__new__") in covered


def stub_module_functions(module):
    """(function name, [(parameter, kind, default or inspect.Parameter.empty)]) for every
    module-level function of the module's stub."""
    tree = ast.parse(
        Path(module.__file__).with_name(module.__name__.split(".")[-1] + ".pyi").read_text()
    )
    for node in tree.body:
        if not isinstance(node, ast.FunctionDef):
            continue
        kinds = [
            (node.args.posonlyargs, inspect.Parameter.POSITIONAL_ONLY),
            (node.args.args, inspect.Parameter.POSITIONAL_OR_KEYWORD),
        ]
        positional = [(a, kind) for arguments, kind in kinds for a in arguments]
        defaults = [inspect.Parameter.empty] * (len(positional) - len(node.args.defaults))
        defaults += [ast.literal_eval(d) for d in node.args.defaults]
        parameters = [(a.arg, kind, d) for (a, kind), d in zip(positional, defaults)]
        for a, d in zip(node.args.kwonlyargs, node.args.kw_defaults):
            default = inspect.Parameter.empty if d is None else ast.literal_eval(d)
            parameters.append((a.arg, inspect.Parameter.KEYWORD_ONLY, default))
        yield node.name, parameters


ARROW_STUB = list(stub_module_functions(_arrow))


def test_the_arrow_stub_covers_its_entry_points():
    assert [name for name, _ in ARROW_STUB] == ["open_table", "read", "write"]


@pytest.mark.parametrize("name, expected", ARROW_STUB, ids=[n for n, _ in ARROW_STUB])
def test_arrow_published_signature_is_the_stubs(name, expected):
    parameters = inspect.signature(getattr(_arrow, name)).parameters.values()
    assert [(p.name, p.kind, p.default) for p in parameters] == expected


@pytest.fixture(scope="module")
def core():
    return q._NetworkCore.from_bytes(SMALLEST)


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda c: q._NetworkCore.from_bytes(),
            "from_bytes() missing required argument 'bytes' (pos 1)",
        ),
        (
            lambda c: q._NetworkCore.from_bytes(b"", b""),
            "from_bytes() takes at most 1 argument (2 given)",
        ),
        (
            lambda c: q._NetworkCore.from_bytes(bytes=b"", other=1),
            "from_bytes() got an unexpected keyword argument 'other'",
        ),
        (
            lambda c: q._NetworkCore.from_bytes(b"", bytes=b""),
            "from_bytes() got multiple values for argument 'bytes'",
        ),
        (
            lambda c: q._NetworkCore.open_fields("x", []),
            "open_fields() missing required argument 'link_fields' (pos 3)",
        ),
        (lambda c: q.NetworkInfoResult.open(), "open() missing required argument 'path' (pos 1)"),
        (lambda c: q.FieldDef("a"), "FieldDef() missing required argument 'field_type' (pos 2)"),
        (
            lambda c: q.FieldDef("a", "numeric", None, 1),
            "FieldDef() takes at most 3 arguments (4 given)",
        ),
        (
            lambda c: q.FieldDef("a", "numeric", size=1),
            "FieldDef() got an unexpected keyword argument 'size'",
        ),
        (lambda c: c.write(), "write() missing required argument 'path' (pos 1)"),
        (lambda c: c.node_schema().find(), "find() missing required argument 'name' (pos 1)"),
        (
            lambda c: c.node_numeric_column("x", "y"),
            "node_numeric_column() takes at most 1 argument (2 given)",
        ),
        (
            lambda c: q._NetworkCore.validate_schema([], [], None, None, None, False, None),
            "validate_schema() takes at most 6 arguments (7 given)",
        ),
        (
            lambda c: q._NetworkCore.validate_schema([], link_fields=[], node_fields=[]),
            "validate_schema() got multiple values for argument 'node_fields'",
        ),
        (
            lambda c: q._NetworkCore.write_from_parts(*range(15)),
            "write_from_parts() takes at most 14 arguments (15 given)",
        ),
        (
            lambda c: q._NetworkCore.to_bytes_from_parts(*range(8)),
            "to_bytes_from_parts() missing required argument 'capacity_table' (pos 9)",
        ),
    ],
)
def test_wrong_calls(core, call, message):
    with pytest.raises(TypeError) as caught:
        call(core)
    assert str(caught.value) == message


TABLE = np.zeros((9, 99))
TABLES = {
    "nodes": pa.table({"N": [1]}),
    "links": pa.table({"A": [1], "B": [1]}),
    "speed_table": TABLE,
    "capacity_table": TABLE,
}


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda: _arrow.write(None, nodes=TABLES["nodes"], links=TABLES["links"]),
            TypeError,
            "write() missing required keyword-only argument 'speed_table'",
        ),
        (
            lambda: _arrow.write(None, target=None, **TABLES),
            TypeError,
            "write() got multiple values for argument 'target'",
        ),
        (
            lambda: _arrow.write(None, zones=-1, **TABLES),
            OverflowError,
            "argument 'zones': -1 is outside the range 0..=4294967295",
        ),
        (
            lambda: _arrow.write(None, left_drive=None, **TABLES),
            TypeError,
            "argument 'left_drive': expected bool, got NoneType",
        ),
        (
            lambda: _arrow.read(b"", link_fields=[1]),
            TypeError,
            "argument 'link_fields': expected a sequence of str, item 0 is int",
        ),
    ],
)
def test_arrow_wrong_calls(call, error, message):
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    assert str(caught.value) == message
