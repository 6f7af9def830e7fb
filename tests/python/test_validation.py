"""Validation from Python: results, runner, builder, static checks, JSON schema."""
import inspect
import json

import pytest

import qelt

v = qelt.validation
Module = v.QELTValidationModule
Result = v.QELTValidationResult

PASSED = "Validation passed"


def failed(*items):
    return f"Validation failed with {len(items)} error(s): " + ", ".join(f"{f}: {m}" for f, m in items)


# ---------------------------------------------------------------- classes

CLASSES = ["QELTValidationError", "QELTValidationResult", "QELTValidationSeverity", "QELTValidatorBuilder",
           "QELTValidationRunner", "QELTSanitizer", "QELTSanitizationConfig", "QELTSchemaValidator",
           "QELTValidationModule"]


def test_classes_live_in_the_submodule_only():
    assert v.__all__ == CLASSES
    for name in CLASSES:
        assert isinstance(getattr(v, name), type)
        with pytest.raises(AttributeError):
            getattr(qelt, name)


@pytest.mark.parametrize("name", ["QELTValidationError", "QELTValidationSeverity", "QELTValidationModule",
                                  "QELTSanitizer", "QELTSanitizationConfig"])
def test_classes_without_constructor_refuse_calls(name):
    with pytest.raises(TypeError):
        getattr(v, name)()


def test_severity_members():
    S = v.QELTValidationSeverity
    assert [int(S.Error), int(S.Warning), int(S.Info)] == [0, 1, 2]
    assert repr(S.Info) == "QELTValidationSeverity.Info"
    assert repr(S.Warning) == "QELTValidationSeverity.Warning"


def test_text_signatures():
    assert str(inspect.signature(Module.validate_length)) == "(field_name, value, min, max)"
    assert str(inspect.signature(v.QELTValidationRunner)) == "(field_name)"
    assert str(inspect.signature(v.QELTSchemaValidator)) == "(schema)"
    assert str(inspect.signature(Result.failure)) == "(errors)"
    assert str(inspect.signature(v.QELTValidatorBuilder.add_range)) == "(self, /, min, max)"


# ---------------------------------------------------------------- results

def test_result_texts():
    assert str(Result(True)) == PASSED
    assert str(Result(False)) == "Validation failed with 0 error(s): "
    assert str(Result.success()) == PASSED
    assert str(Result.failure([])) == PASSED
    assert str(Result.failure(())) == PASSED


@pytest.mark.parametrize("arg", ["", "ab", None, [1], [None], 5])
def test_failure_refuses_anything_but_a_sequence_of_errors(arg):
    with pytest.raises(TypeError):
        Result.failure(arg)


def test_result_constructor_takes_a_bool_only():
    with pytest.raises(TypeError):
        Result(1)


def test_result_exposes_no_fields():
    r = Result(False)
    for name in ("errors", "warnings", "is_valid"):
        with pytest.raises(AttributeError):
            getattr(r, name)


# ---------------------------------------------------------------- runner and builder

def test_runner_without_rules():
    runner = v.QELTValidationRunner("age")
    assert str(runner.validate("")) == PASSED
    assert str(runner.validate("anything")) == PASSED
    assert str(runner.validate_optional("x")) == PASSED
    assert str(runner.validate_optional(None)) == failed(("age", "Value is required"))
    assert not [n for n in dir(runner) if not n.startswith("__") and n not in ("validate", "validate_optional")]


@pytest.mark.parametrize("value", [None, b"x", 1])
def test_runner_validate_refuses_non_str(value):
    with pytest.raises(TypeError, match="^argument 'value': "):
        v.QELTValidationRunner("f").validate(value)


def test_runner_validate_optional_refuses_bytes():
    with pytest.raises(TypeError):
        v.QELTValidationRunner("f").validate_optional(b"x")


def test_builder_methods_return_none():
    b = v.QELTValidatorBuilder("f")
    calls = [
        (b.set_nullable, (True,)), (b.set_optional, (False,)), (b.add_not_empty, ()), (b.add_email, ()),
        (b.add_url, ()), (b.add_ip, ()), (b.add_uuid, ()), (b.add_base64, ()), (b.add_min_length, (0,)),
        (b.add_max_length, (2**64 - 1,)), (b.add_min_value, (-2**63,)), (b.add_max_value, (2**63 - 1,)),
        (b.add_range, (10, 1)), (b.add_alphanumeric, ()), (b.add_numeric, ()), (b.add_contains, ("x",)),
    ]
    for fn, args in calls:
        assert fn(*args) is None
    public = sorted(n for n in dir(b) if not n.startswith("__"))
    assert public == sorted(fn.__name__ for fn, _ in calls)


def test_builder_argument_conversion():
    b = v.QELTValidatorBuilder("f")
    with pytest.raises(OverflowError):
        b.add_min_length(-1)
    with pytest.raises(OverflowError):
        b.add_max_length(2**64)
    with pytest.raises(OverflowError):
        b.add_range(0, 2**63)
    with pytest.raises(TypeError):
        b.add_min_value(1.0)
    with pytest.raises(TypeError):
        b.set_nullable(1)
    with pytest.raises(TypeError):
        b.add_contains(None)


# ---------------------------------------------------------------- static checks

E = Module
STATIC_CASES = [
    (lambda: E.validate_length("f", "\u00e9", 0, 1), failed(("f", "Value must be at most 1 characters"))),
    (lambda: E.validate_length("f", "\u00e9", 2, 2), PASSED),
    (lambda: E.validate_length("name", "abc", 5, 2),
     failed(("name", "Value must be at least 5 characters"), ("name", "Value must be at most 2 characters"))),
    (lambda: E.validate_email("user@example.com"), PASSED),
    (lambda: E.validate_email("user@example.com\n"), failed(("email", "Invalid email format"))),
    (lambda: E.validate_email("a" * 244 + "@example.com"), failed(("email", "Value must be at most 255 characters"))),
    (lambda: E.validate_email("a" * 243 + "@example.com"), PASSED),
    (lambda: E.validate_email("x" * 300),
     failed(("email", "Invalid email format"), ("email", "Value must be at most 255 characters"))),
    (lambda: E.validate_username("abc"), PASSED),
    (lambda: E.validate_username("abc\n"), failed(("username", "Value must contain only alphanumeric characters"))),
    (lambda: E.validate_username(""),
     failed(("username", "Value cannot be empty"), ("username", "Value must be at least 3 characters"),
            ("username", "Value must contain only alphanumeric characters"))),
    (lambda: E.validate_username("ab"), failed(("username", "Value must be at least 3 characters"))),
    (lambda: E.validate_username("a" * 33), failed(("username", "Value must be at most 32 characters"))),
    (lambda: E.validate_username("a_b"), failed(("username", "Value must contain only alphanumeric characters"))),
    (lambda: E.validate_password(" " * 8), failed(("password", "Value cannot be empty"))),
    (lambda: E.validate_password("abcdefg"), failed(("password", "Value must be at least 8 characters"))),
    (lambda: E.validate_password("\u00e9" * 4), PASSED),
    (lambda: E.validate_url("word"), failed(("url", "Invalid URL format"))),
    (lambda: E.validate_url("http://"), failed(("url", "Invalid URL format"))),
    (lambda: E.validate_url("https://example.com/x"), PASSED),
    (lambda: E.validate_url("mailto:a@b.c"), PASSED),
    (lambda: E.validate_url("urn:isbn:0451450523"), PASSED),
    (lambda: E.validate_url("urn:isbn:1"), PASSED),
    (lambda: E.validate_url("mailto:x"), PASSED),
    (lambda: E.validate_url("localhost:8080"), PASSED),
    (lambda: E.validate_url(" http://m\u00fcnchen.de:8080/ \n"), PASSED),
    (lambda: E.validate_url("http://\U0001f600.com/"), PASSED),
    (lambda: E.validate_url("http://x:65536/"), failed(("url", "Invalid URL format"))),
    (lambda: E.validate_url("http://a\x00b/"), failed(("url", "Invalid URL format"))),
    (lambda: E.validate_ip("10.0.0.1"), PASSED),
    (lambda: E.validate_ip("10.0.0.1\n"), failed(("ip", "Invalid IP address format"))),
    (lambda: E.validate_ip("256.1.1.1"), failed(("ip", "IP address octet out of range"))),
    (lambda: E.validate_ip("999.999.999.999"), failed(("ip", "IP address octet out of range"))),
    (lambda: E.validate_ip("10.0.0"), failed(("ip", "Invalid IP address format"))),
    # Digits of other scripts match the pattern but cannot be read: the first
    # unreadable or out-of-range part decides.
    (lambda: E.validate_ip("\u0661.300.1.1"), failed(("ip", "Invalid IP address format"))),
    (lambda: E.validate_ip("300.\u0661.1.1"), failed(("ip", "IP address octet out of range"))),
    (lambda: E.validate_ip("1.1.1.\u0661"), failed(("ip", "Invalid IP address format"))),
    (lambda: E.validate_not_empty("title", " "), failed(("title", "Value cannot be empty"))),
    (lambda: E.validate_not_empty("t", "\u00a0"), failed(("t", "Value cannot be empty"))),
    (lambda: E.validate_not_empty("t", "\u3000\t\n"), failed(("t", "Value cannot be empty"))),
    (lambda: E.validate_not_empty("t", "\u200b"), PASSED),
]


@pytest.mark.parametrize("call,text", STATIC_CASES)
def test_static_checks(call, text):
    assert str(call()) == text


def test_static_check_argument_conversion():
    with pytest.raises(OverflowError):
        E.validate_length("f", "x", -1, 1)
    with pytest.raises(OverflowError):
        E.validate_length("f", "x", 0, 2**64)
    for bad in (None, b"a@b.cd", bytearray(b"x")):
        with pytest.raises(TypeError, match="^argument 'value': "):
            E.validate_email(bad)
    with pytest.raises(TypeError, match="^argument 'field_name': "):
        E.validate_not_empty(None, "x")
    with pytest.raises(TypeError):
        E.validate_ip(None)
    # A str that cannot be UTF-8 is refused before the URL is looked at.
    for text in ("http://\ud800.com/", "a:\udfff", "http://x/\ud83d"):
        with pytest.raises(ValueError, match="^argument 'value': .*lone surrogate"):
            E.validate_url(text)


def test_long_values_complete():
    big = "a" * (1 << 20)
    assert str(E.validate_email(big + "@example.com")) == failed(("email", "Value must be at most 255 characters"))
    assert str(E.validate_email(big + "!")).startswith("Validation failed with 2 error(s): email: Invalid email")


# ---------------------------------------------------------------- JSON schema

def check(schema, data):
    return str(v.QELTSchemaValidator(schema).validate_json(data))


SCHEMA_CASES = [
    ("not json", "{}", PASSED),
    ("not json", "also not json", PASSED),
    ('{"type": "object"}', "not json", failed(("root", "Expected object, got null"))),
    ('{"type": "object"}', '{"a": 1} x', failed(("root", "Expected object, got null"))),
    ('{"type": "object", "required": ["a", "b"]}', '{"a": 1}', failed(("b", "Field is required"))),
    ('{"type": "object", "required": ["a", "b"]}', "[1]", failed(("root", "Expected object, got [1]"))),
    ('{"required": ["a", 5, "a"]}', "{}", failed(("a", "Field is required"), ("a", "Field is required"))),
    ('{"required": "a"}', "{}", PASSED),
    ('{"type": "integer"}', "5", PASSED),
    ('{"type": "integer"}', "-9223372036854775808", PASSED),
    ('{"type": "integer"}', "9223372036854775807", PASSED),
    ('{"type": "integer"}', "5.0", failed(("root", "Expected integer, got 5.0"))),
    ('{"type": "integer"}', "1e2", failed(("root", "Expected integer, got 100.0"))),
    ('{"type": "integer"}', "9223372036854775808", failed(("root", "Expected integer, got 9223372036854775808"))),
    ('{"type": "number"}', "5", PASSED),
    ('{"type": "number"}', "5.5", PASSED),
    ('{"type": "number"}', "1e3", PASSED),
    ('{"type": "number"}', '"5"', failed(("root", 'Expected number, got "5"'))),
    ('{"type": "number"}', "true", failed(("root", "Expected number, got true"))),
    ('{"type": "boolean"}', "0", failed(("root", "Expected boolean, got 0"))),
    ('{"type": "string"}', '"a\\"b\\\\c\\u0001\\n\u00e9"', PASSED),
    ('{"type": "array"}', '"a\\"b\\\\c\\u0001\\n\u00e9"',
     failed(("root", 'Expected array, got "a\\"b\\\\c\\u0001\\n\u00e9"'))),
    ('{"type": "null"}', "5", PASSED),
    ('{"type": ["string", "null"]}', "5", PASSED),
    ('{"type": "bogus"}', "5", PASSED),
    ('{"minLength": 3}', '"ab"', failed(("root", "String must be at least 3 characters"))),
    ('{"minLength": 3}', '"\u00e9\u00e9"', PASSED),
    ('{"minLength": 3}', "12", PASSED),
    ('{"minLength": 3.0}', '"ab"', PASSED),
    ('{"minLength": -1}', '"ab"', PASSED),
    ('{"maxLength": 2}', '"abc"', failed(("root", "String must be at most 2 characters"))),
    ('{"maxLength": 2}', '"\u00e9a"', failed(("root", "String must be at most 2 characters"))),
    ('{"pattern": "b"}', '"abc"', PASSED),
    ('{"pattern": "^b"}', '"abc"', failed(("root", "String does not match required pattern"))),
    ('{"pattern": "^b"}', "5", PASSED),
    ('{"pattern": "("}', '"abc"', PASSED),
    ('{"pattern": "a(?=b)"}', '"xyz"', PASSED),
    ('{"pattern": "^\\\\d+$"}', '"\u0661\u0662"', PASSED),
    ('{"pattern": "^\\\\w+$"}', '"caf\u00e9"', PASSED),
    ('{"pattern": "^\\\\s$"}', '"\u00a0"', PASSED),
    ('{"pattern": "^a$"}', '"a\\n"', failed(("root", "String does not match required pattern"))),
    ('{"enum": []}', "1", failed(("root", "Value must be one of the allowed values"))),
    ('{"enum": []}', "null", failed(("root", "Value must be one of the allowed values"))),
    ('{"enum": [1]}', "1", PASSED),
    ('{"enum": [1]}', "1.0", failed(("root", "Value must be one of the allowed values"))),
    ('{"enum": [1.0]}', "1", failed(("root", "Value must be one of the allowed values"))),
    ('{"enum": [true]}', "1", failed(("root", "Value must be one of the allowed values"))),
    ('{"enum": [{"a": 1, "b": 2}]}', '{"b": 2, "a": 1}', PASSED),
    ('{"enum": [[1, 2]]}', "[2, 1]", failed(("root", "Value must be one of the allowed values"))),
    ('{"enum": [null]}', "not json", PASSED),
    ('{"type": "string", "enum": ["x"]}', "5",
     failed(("root", "Expected string, got 5"), ("root", "Value must be one of the allowed values"))),
    ('{"type": "array"}', '{"b": 1, "a": 2}', failed(("root", 'Expected array, got {"a":2,"b":1}'))),
    ('{"type": "array"}', '{"a": 1, "a": 2}', failed(("root", 'Expected array, got {"a":2}'))),
    ('{"type": "string", "type": "object"}', "{}", PASSED),
    ('{"properties": {"a": {"type": "string"}}, "items": {"type": "string"}}', '{"a": 1}', PASSED),
    ('{"type": "object"}', "\ufeff{}", failed(("root", "Expected object, got null"))),
    ('{"type": "object"}', " \n{}\t ", PASSED),
    ('{"type": "array"}', "[" * 128 + "]" * 128, PASSED),
    ('{"type": "array"}', "[" * 129 + "]" * 129, failed(("root", "Expected array, got null"))),
]


@pytest.mark.parametrize("schema,data,text", SCHEMA_CASES)
def test_schema_cases(schema, data, text):
    assert check(schema, data) == text


def test_schema_argument_conversion():
    with pytest.raises(TypeError, match="^argument 'schema': "):
        v.QELTSchemaValidator({"type": "object"})
    validator = v.QELTSchemaValidator('{"type": "object"}')
    with pytest.raises(TypeError, match="^argument 'data': "):
        validator.validate_json(b"{}")
    assert not [n for n in dir(validator) if not n.startswith("__") and n != "validate_json"]


def test_nested_quantifier_pattern_completes():
    validator = v.QELTSchemaValidator('{"pattern": "^(a+)+$"}')
    doc = json.dumps("a" * 100_000 + "!")
    assert validator.validate_json(doc).__str__() == failed(("root", "String does not match required pattern"))
    assert str(validator.validate_json(json.dumps("a" * 100_000))) == PASSED


# Cases of our own on which this validator and JSON Schema draft 4 define the
# same verdict: ASCII strings (lengths are bytes here), no floats equal to
# integers, no type arrays, only string "required" entries, integer limits,
# no "$" before a final newline and no Unicode classes in patterns.
COMPARE_SCHEMAS = [
    {"type": "string"}, {"type": "number"}, {"type": "integer"}, {"type": "boolean"}, {"type": "array"},
    {"type": "object"}, {"required": ["a", "b"]}, {"required": ["a"]}, {"minLength": 2}, {"maxLength": 3},
    {"minLength": 0}, {"pattern": "^a"}, {"pattern": "b+c"}, {"pattern": "^[0-9]{2,3}$"}, {"pattern": "x|y"},
    {"enum": [1, "a", None, [1, 2], {"k": "v"}]}, {"enum": []}, {"enum": [True]}, {"enum": [False, 0]},
    {"type": "object", "required": ["a"]}, {"type": "string", "minLength": 2, "maxLength": 4, "pattern": "^[a-z]+$"},
    {"type": "integer", "enum": [1, 2]}, {"type": "array", "enum": [[], [1, 2]]},
]
COMPARE_DOCS = [1, -5, 0, 2.5, "a", "ab", "abcde", "bbc", "12", "1234", "x", "", True, False, None, [], [1, 2],
                [2, 1], {}, {"a": 1}, {"a": 1, "b": 2}, {"k": "v"}, {"k": "v", "z": 1}, "1", 9007199254740993]


def test_agrees_with_jsonschema_draft4_where_both_define_the_result():
    import jsonschema  # Debian python3-jsonschema, installed by scripts/setup.sh
    compared = 0
    for schema in COMPARE_SCHEMAS:
        ours = v.QELTSchemaValidator(json.dumps(schema))
        theirs = jsonschema.Draft4Validator(schema)
        for doc in COMPARE_DOCS:
            text = json.dumps(doc)
            expected = theirs.is_valid(doc)
            assert (str(ours.validate_json(text)) == PASSED) == expected, (schema, text)
            compared += 1
    assert compared == len(COMPARE_SCHEMAS) * len(COMPARE_DOCS)
