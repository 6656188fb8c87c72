"""The parameters of every function and method of _quorvale: what the native module publishes
agrees with the stub, and the binder refuses wrong calls with the same words everywhere."""

from __future__ import annotations

import ast
import inspect
from pathlib import Path

import pytest
from conftest import SMALLEST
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
