"""Validation from Python: results, runner, builder, static checks, JSON schema."""
import inspect
import json
import random
import re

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


# What each Unicode class of a pattern matches among sample characters:
# ASCII and Latin-1, letters and marks of other scripts, digits of other
# scripts, letter numbers, circled letters, join controls and Unicode spaces.
CLASS_SAMPLES = list(range(1, 0x100)) + [
    0x0301, 0x0345, 0x037A, 0x03B1, 0x0416, 0x05D0, 0x0639, 0x0663, 0x06F3, 0x0915, 0x093E, 0x0969, 0x0BE7, 0x0E01,
    0x0E51, 0x1680, 0x180E, 0x1D7CE, 0x2000, 0x2007, 0x200A, 0x200B, 0x200C, 0x200D, 0x2028, 0x2029, 0x202F, 0x203F,
    0x205F, 0x2160, 0x216B, 0x24B6, 0x24D0, 0x24E9, 0x24EA, 0x3000, 0x3007, 0x3042, 0x4E2D, 0xD55C, 0xE000, 0xFEFF,
    0xFF10, 0xFF13, 0xFF21, 0xFF3F, 0xFFFD, 0x10000, 0x10330, 0x1F130, 0x1F149, 0x1F150, 0x1F170, 0x1F189, 0x1F18A,
    0x1F1E6, 0x1F600, 0x11F04, 0x1E4F0, 0x20000, 0x323AF, 0xE0100, 0x10FFFD]
# The matching samples as ranges of code points (hexadecimal).
CLASS_TABLE = {
    '^\\w$': '30-39 41-5A 5F 61-7A AA B5 BA C0-D6 D8-F6 F8-FF 301 345 37A 3B1 416 5D0 639 663 6F3 915 93E 969 BE7 E01 E51 200C-200D 203F 2160 216B 24B6 24D0 24E9 3007 3042 4E2D D55C FF10 FF13 FF21 FF3F 10000 10330 11F04 1D7CE 1E4F0 1F130 1F149 1F150 1F170 1F189 20000 323AF E0100',
    '^[\\w]$': '30-39 41-5A 5F 61-7A AA B5 BA C0-D6 D8-F6 F8-FF 301 345 37A 3B1 416 5D0 639 663 6F3 915 93E 969 BE7 E01 E51 200C-200D 203F 2160 216B 24B6 24D0 24E9 3007 3042 4E2D D55C FF10 FF13 FF21 FF3F 10000 10330 11F04 1D7CE 1E4F0 1F130 1F149 1F150 1F170 1F189 20000 323AF E0100',
    '^[^\\w]$': '1-2F 3A-40 5B-5E 60 7B-A9 AB-B4 B6-B9 BB-BF D7 F7 1680 180E 2000 2007 200A-200B 2028-2029 202F 205F 24EA 3000 E000 FEFF FFFD 1F18A 1F1E6 1F600 10FFFD',
    '^[#\\w]$': '23 30-39 41-5A 5F 61-7A AA B5 BA C0-D6 D8-F6 F8-FF 301 345 37A 3B1 416 5D0 639 663 6F3 915 93E 969 BE7 E01 E51 200C-200D 203F 2160 216B 24B6 24D0 24E9 3007 3042 4E2D D55C FF10 FF13 FF21 FF3F 10000 10330 11F04 1D7CE 1E4F0 1F130 1F149 1F150 1F170 1F189 20000 323AF E0100',
    '^\\W$': '1-2F 3A-40 5B-5E 60 7B-A9 AB-B4 B6-B9 BB-BF D7 F7 1680 180E 2000 2007 200A-200B 2028-2029 202F 205F 24EA 3000 E000 FEFF FFFD 1F18A 1F1E6 1F600 10FFFD',
    '^[\\W]$': '1-2F 3A-40 5B-5E 60 7B-A9 AB-B4 B6-B9 BB-BF D7 F7 1680 180E 2000 2007 200A-200B 2028-2029 202F 205F 24EA 3000 E000 FEFF FFFD 1F18A 1F1E6 1F600 10FFFD',
    '^[^\\W]$': '30-39 41-5A 5F 61-7A AA B5 BA C0-D6 D8-F6 F8-FF 301 345 37A 3B1 416 5D0 639 663 6F3 915 93E 969 BE7 E01 E51 200C-200D 203F 2160 216B 24B6 24D0 24E9 3007 3042 4E2D D55C FF10 FF13 FF21 FF3F 10000 10330 11F04 1D7CE 1E4F0 1F130 1F149 1F150 1F170 1F189 20000 323AF E0100',
    '^[#\\W]$': '1-2F 3A-40 5B-5E 60 7B-A9 AB-B4 B6-B9 BB-BF D7 F7 1680 180E 2000 2007 200A-200B 2028-2029 202F 205F 24EA 3000 E000 FEFF FFFD 1F18A 1F1E6 1F600 10FFFD',
    '^\\d$': '30-39 663 6F3 969 BE7 E51 FF10 FF13 1D7CE 1E4F0',
    '^[\\d]$': '30-39 663 6F3 969 BE7 E51 FF10 FF13 1D7CE 1E4F0',
    '^[^\\d]$': '1-2F 3A-FF 301 345 37A 3B1 416 5D0 639 915 93E E01 1680 180E 2000 2007 200A-200D 2028-2029 202F 203F 205F 2160 216B 24B6 24D0 24E9-24EA 3000 3007 3042 4E2D D55C E000 FEFF FF21 FF3F FFFD 10000 10330 11F04 1F130 1F149 1F150 1F170 1F189-1F18A 1F1E6 1F600 20000 323AF E0100 10FFFD',
    '^[#\\d]$': '23 30-39 663 6F3 969 BE7 E51 FF10 FF13 1D7CE 1E4F0',
    '^\\D$': '1-2F 3A-FF 301 345 37A 3B1 416 5D0 639 915 93E E01 1680 180E 2000 2007 200A-200D 2028-2029 202F 203F 205F 2160 216B 24B6 24D0 24E9-24EA 3000 3007 3042 4E2D D55C E000 FEFF FF21 FF3F FFFD 10000 10330 11F04 1F130 1F149 1F150 1F170 1F189-1F18A 1F1E6 1F600 20000 323AF E0100 10FFFD',
    '^[\\D]$': '1-2F 3A-FF 301 345 37A 3B1 416 5D0 639 915 93E E01 1680 180E 2000 2007 200A-200D 2028-2029 202F 203F 205F 2160 216B 24B6 24D0 24E9-24EA 3000 3007 3042 4E2D D55C E000 FEFF FF21 FF3F FFFD 10000 10330 11F04 1F130 1F149 1F150 1F170 1F189-1F18A 1F1E6 1F600 20000 323AF E0100 10FFFD',
    '^[^\\D]$': '30-39 663 6F3 969 BE7 E51 FF10 FF13 1D7CE 1E4F0',
    '^[#\\D]$': '1-2F 3A-FF 301 345 37A 3B1 416 5D0 639 915 93E E01 1680 180E 2000 2007 200A-200D 2028-2029 202F 203F 205F 2160 216B 24B6 24D0 24E9-24EA 3000 3007 3042 4E2D D55C E000 FEFF FF21 FF3F FFFD 10000 10330 11F04 1F130 1F149 1F150 1F170 1F189-1F18A 1F1E6 1F600 20000 323AF E0100 10FFFD',
    '^\\s$': '9-D 20 85 A0 1680 2000 2007 200A 2028-2029 202F 205F 3000',
    '^[\\s]$': '9-D 20 85 A0 1680 2000 2007 200A 2028-2029 202F 205F 3000',
    '^[^\\s]$': '1-8 E-1F 21-84 86-9F A1-FF 301 345 37A 3B1 416 5D0 639 663 6F3 915 93E 969 BE7 E01 E51 180E 200B-200D 203F 2160 216B 24B6 24D0 24E9-24EA 3007 3042 4E2D D55C E000 FEFF FF10 FF13 FF21 FF3F FFFD 10000 10330 11F04 1D7CE 1E4F0 1F130 1F149 1F150 1F170 1F189-1F18A 1F1E6 1F600 20000 323AF E0100 10FFFD',
    '^[#\\s]$': '9-D 20 23 85 A0 1680 2000 2007 200A 2028-2029 202F 205F 3000',
    '^\\S$': '1-8 E-1F 21-84 86-9F A1-FF 301 345 37A 3B1 416 5D0 639 663 6F3 915 93E 969 BE7 E01 E51 180E 200B-200D 203F 2160 216B 24B6 24D0 24E9-24EA 3007 3042 4E2D D55C E000 FEFF FF10 FF13 FF21 FF3F FFFD 10000 10330 11F04 1D7CE 1E4F0 1F130 1F149 1F150 1F170 1F189-1F18A 1F1E6 1F600 20000 323AF E0100 10FFFD',
    '^[\\S]$': '1-8 E-1F 21-84 86-9F A1-FF 301 345 37A 3B1 416 5D0 639 663 6F3 915 93E 969 BE7 E01 E51 180E 200B-200D 203F 2160 216B 24B6 24D0 24E9-24EA 3007 3042 4E2D D55C E000 FEFF FF10 FF13 FF21 FF3F FFFD 10000 10330 11F04 1D7CE 1E4F0 1F130 1F149 1F150 1F170 1F189-1F18A 1F1E6 1F600 20000 323AF E0100 10FFFD',
    '^[^\\S]$': '9-D 20 85 A0 1680 2000 2007 200A 2028-2029 202F 205F 3000',
    '^[#\\S]$': '1-8 E-1F 21-84 86-9F A1-FF 301 345 37A 3B1 416 5D0 639 663 6F3 915 93E 969 BE7 E01 E51 180E 200B-200D 203F 2160 216B 24B6 24D0 24E9-24EA 3007 3042 4E2D D55C E000 FEFF FF10 FF13 FF21 FF3F FFFD 10000 10330 11F04 1D7CE 1E4F0 1F130 1F149 1F150 1F170 1F189-1F18A 1F1E6 1F600 20000 323AF E0100 10FFFD',
}


def _ranges(cps):
    out = []
    for cp in cps:
        if out and out[-1][1] == cp - 1:
            out[-1][1] = cp
        else:
            out.append([cp, cp])
    return " ".join(f"{a:X}" if a == b else f"{a:X}-{b:X}" for a, b in out)


@pytest.mark.parametrize("pattern", list(CLASS_TABLE))
def test_unicode_classes_match_the_same_characters(pattern):
    validator = v.QELTSchemaValidator(json.dumps({"pattern": pattern}))
    hits = [cp for cp in CLASS_SAMPLES if str(validator.validate_json(json.dumps(chr(cp)))) == PASSED]
    assert _ranges(sorted(hits)) == CLASS_TABLE[pattern]


NO_MATCH = failed(("root", "String does not match required pattern"))
TOO_LONG = failed(("root", "Pattern could not be checked: too costly (longer than 32768 bytes)"))
TOO_COSTLY = failed(("root", "Pattern could not be checked: too costly (estimated at over 300000 automaton instructions)"))
TOO_MANY_COPIES = failed(("root", "Pattern could not be checked: too costly (repeats a piece over 1000 times)"))
EMAIL = "^[\\w.+-]{1,64}@[\\w-]{1,63}(\\.[\\w-]{1,63}){1,8}$"

# The child reports how much its peak resident size grew while building the
# validator and what the validator says of a text (PIECE repeated TIMES). The
# process bound only keeps a stuck build from stalling the suite.
PATTERN_BUILD = """
import json, resource, qelt
v = qelt.validation
v.QELTSchemaValidator('{"pattern": "^\\\\w$"}').validate_json('"a"')  # tables and engine warmed up
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
validator = v.QELTSchemaValidator(json.dumps({"pattern": HEAD + UNIT * COUNT}))
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(grown // 1024, validator.validate_json(json.dumps(PIECE * TIMES)))
"""


def short_id(value):
    names = {PASSED: "passes", NO_MATCH: "no-match", TOO_LONG: "too-long", TOO_COSTLY: "too-costly",
             TOO_MANY_COPIES: "too-many-copies"}
    if value in names:
        return names[value]
    text = str(value)
    return text if len(text) <= 24 else f"{text[:12]}...({len(text)})"


# Huge patterns are built in bounded memory, and none lets a string through
# unchecked: each is either applied or, when too costly to build, fails every
# string with a finding that says why. Patterns that repeat a Unicode class
# hundreds of times, as users write them, are applied.
@pytest.mark.parametrize("head,unit,count,piece,times,verdict", [
    # Past the bound on pattern size.
    ("", "\\W", 48000, "!", 48000, TOO_LONG),
    ("", "[\\s\\W]", 8000, "!", 1, TOO_LONG),
    ("", "\\p{L}", 16000, "!", 1, TOO_LONG),
    ("", "a", 1_000_000, "a", 1_000_000, TOO_LONG),
    # Past the estimated size of the automaton.
    ("", "\\w", 16000, "\u00e9", 16000, TOO_COSTLY),
    ("", "\\d", 16000, "!", 1, TOO_COSTLY),
    ("", "\\pL", 10000, "a", 10000, TOO_COSTLY),
    ("", "\\w{1000}", 16, "!", 1, TOO_COSTLY),
    ("", "\\p{Lu}{1000}", 16, "!", 1, TOO_COSTLY),
    ("\\C", "\\p{L}{1000}", 1, "a", 1000, TOO_COSTLY),
    ("(?i)\\C", "\\p{L}\\w{1000}", 1, "a", 1001, TOO_COSTLY),
    ("", "a{1000}", 300, "a", 1, TOO_COSTLY),
    # RE2's bound on repetition counts, also where the estimate is past its own.
    ("", "(\\p{L}{1000}){1000}", 1, "a", 1, TOO_MANY_COPIES),
    ("", "(a{100}){100}", 1, "a", 10000, TOO_MANY_COPIES),
    # Within the bounds: applied.
    ("^", "\\w", 8000, "\u00e9", 8000, PASSED),
    ("^", "\\w", 8000, "\u00e9", 7999, NO_MATCH),
    ("(?i)", "\\w{1000}", 1, "a", 1000, PASSED),
    ("", "\\p{L}{2,100}", 1, "\u00e9", 2, PASSED),
    ("^", "\\p{L}{1000}$", 1, "\u00e9", 1000, PASSED),
    ("(?i)^", "\\p{L}\\w{1000}", 1, "a", 1001, PASSED),
    ("^", "[\\p{L} ]{1,200}$", 1, "Ada Lovelace", 1, PASSED),
    # Characters beyond ASCII the pattern writes keep it on the cheap path.
    ("\u00e9", "\\p{L}{1000}", 1, "a", 1000, NO_MATCH),
    ("\u00e9", "\\p{L}{1000}", 1, "\u00e9", 1001, PASSED),
    ("(?i)\u00e9", "\\p{L}\\w{1000}", 1, "a", 1001, NO_MATCH),
    ("(?i)\u00e9", "\\p{L}\\w{1000}", 1, "\u00c9", 1002, PASSED),
    ("^[\\w\u00e4\u00f6\u00fc\u00df ", "]{1,300}$", 1, "J\u00fcrgen Gro\u00df", 1, PASSED),
    ("", "\\w{1,300}@", 1, "ada@example.com", 1, PASSED),
    ("", "\\w{2,64}@\\w{2,64}\\.\\w{2,10}", 1, "ada@example.com", 1, PASSED),
    ("", "^[\\w ]{1,500}$", 1, "Ada Lovelace", 1, PASSED),
    ("", EMAIL, 1, "ada@example.com", 1, PASSED),
], ids=short_id)
def test_huge_patterns_build_within_bounds_and_pass_nothing_unchecked(run_python, head, unit, count, piece, times,
                                                                      verdict):
    code = (PATTERN_BUILD.replace("HEAD", repr(head)).replace("UNIT", repr(unit)).replace("COUNT", str(count))
            .replace("PIECE", repr(piece)).replace("TIMES", str(times)))
    grown_mb, result = run_python(code).stdout.split(maxsplit=1)
    assert int(grown_mb) < 64
    assert result.strip() == verdict


@pytest.mark.parametrize("pattern,text,verdict", [
    ("^" + "\\w" * 20 + "$", "\u00e9" * 20, PASSED),
    ("^" + "\\w" * 20 + "$", "\u00e9" * 19 + "-", NO_MATCH),
    ("^[\\w.+-]+@[\\w-]+\\.[\\w.-]+$", "j\u00fcrgen@b\u00fccher.example", PASSED),
    ("^\\w{50}\\s\\d{10}$", "\u0436" * 50 + "\u3000" + "\u0663" * 10, PASSED),
    ("^\\w{50}\\s\\d{10}$", "\u0436" * 50 + "x" + "\u0663" * 10, NO_MATCH),
    # Patterns that repeat a Unicode class hundreds of times.
    ("^[\\w ]{1,500}$", "Ada Lovelace", PASSED),
    ("^[\\w ]{1,500}$", "\u00e9" * 250 + " " + "\u0663" * 249, PASSED),
    ("^[\\w ]{1,500}$", "Ada-Lovelace", NO_MATCH),
    ("^[\\w ]{1,500}$", "a" * 501, NO_MATCH),
    ("^[\\w ]{1,500}$", "", NO_MATCH),
    (EMAIL, "j\u00fcrgen@b\u00fccher.example", PASSED),
    (EMAIL, "ada+news@mail.example.co.uk", PASSED),
    (EMAIL, "nobody", NO_MATCH),
    (EMAIL, "ada@example", NO_MATCH),
    (EMAIL, "a" * 65 + "@example.com", NO_MATCH),
    (EMAIL, "ada@" + "x." * 9 + "com", NO_MATCH),
    ("\\w{1,300}@", "mail: ada@example.com", PASSED),
    ("\\w{1,300}@", "@ada", NO_MATCH),
    ("\\w{2,64}@\\w{2,64}\\.\\w{2,10}", "write to \u00e9l\u00e8ve@\u00e9cole.fr today", PASSED),
    ("\\w{2,64}@\\w{2,64}\\.\\w{2,10}", "a@b.cd", NO_MATCH),
    # A class beside a '-' that cannot be a range: the '-' is a member.
    ("^[\\s-z]+$", " -z", PASSED),
    ("^[\\s-z]+$", "a", NO_MATCH),
    ("^[\\d-]+$", "\u0663-1", PASSED),
    ("^[\\p{L}-z]+$", "\u00e9-z", PASSED),
    # Unicode property classes, repeated hundreds of times.
    ("^[\\p{L} ]{1,200}$", "Ada Lovelace", PASSED),
    ("^[\\p{L} ]{1,200}$", "\u0416\u0435\u043d\u044f \u674e\u767d \u00c9mile", PASSED),
    ("^[\\p{L} ]{1,200}$", "Ada Lovelace 2", NO_MATCH),
    ("^[\\p{L} ]{1,200}$", "a" * 201, NO_MATCH),
    ("^[\\p{Lu}\\p{Ll}\\p{M}' -]{1,300}$", "Jos\u0065\u0301 O'Neil-\u00c5berg", PASSED),
    ("^[\\p{Lu}\\p{Ll}\\p{M}' -]{1,300}$", "\u674e\u767d", NO_MATCH),  # Lo, neither upper nor lower case
    ("^\\p{Han}{1,100}$", "\u674e\u767d", PASSED),
    ("^\\p{Han}{1,100}$", "\u674e\u3042", NO_MATCH),
    ("^\\p{Han}{1,100}$", "\u4e2d" * 101, NO_MATCH),
    ("[\\p{L}\\p{N}]{1,250}", "-- \u0661\u0662 --", PASSED),
    ("[\\p{L}\\p{N}]{1,250}", "-- !! --", NO_MATCH),
    ("^\\P{L}+$", "123 \u0661", PASSED),
    ("^\\P{L}+$", "12a", NO_MATCH),
    ("(?i)^\\p{Lu}+$", "\u00e9\u00c9a", PASSED),
    ("^\\p{Lu}+$", "\u00e9\u00c9a", NO_MATCH),
    ("(?i)^[\\P{Lu}]+$", "1-\u00e9", NO_MATCH),
    ("^[\\P{Lu}]+$", "1-\u00e9", PASSED),
    # Characters beyond ASCII the pattern writes, beside Unicode classes
    # repeated hundreds of times (each verdict as with the full classes).
    ("^[\\w\u00e4\u00f6\u00fc\u00df ]{1,300}$", "J\u00fcrgen Gro\u00df", PASSED),
    ("^[\\w\u00e4\u00f6\u00fc\u00df ]{1,300}$", "J\u00dcRGEN GRO\u1e9e", PASSED),
    ("^[\\w\u00e4\u00f6\u00fc\u00df ]{1,300}$", "J\u00fcrgen-Gro\u00df", NO_MATCH),
    ("^[\\w\u00e4\u00f6\u00fc\u00df ]{1,300}$", "Gro\u00df!", NO_MATCH),
    ("^[\\w\u00e4\u00f6\u00fc\u00df ]{1,300}$", "\u00e4" * 301, NO_MATCH),
    ("^[\\w ]{1,200}\u00e9?$", "J\u00fcrgen Gro\u00df", PASSED),
    ("^[\\w ]{1,200}\u00e9?$", "Jos\u00e9", PASSED),
    ("^[\\w ]{1,200}\u00e9?$", "Jos\u00e9!", NO_MATCH),
    ("^[\\d ]{1,300}\u20ac$", "1 000 \u20ac", PASSED),
    ("^[\\d ]{1,300}\u20ac$", "\u0661\u0662\u0663\u20ac", PASSED),
    ("^[\\d ]{1,300}\u20ac$", "1 000 $", NO_MATCH),
    ("^[\\d ]{1,300}\u20ac$", "12 \u20ac\u20ac", NO_MATCH),
    ("(?i)^\\w{1,200} stra\u00dfe$", "Lange STRA\u1e9eE", PASSED),
    ("(?i)^\\w{1,200} stra\u00dfe$", "Lange STRASSE", NO_MATCH),  # simple case folding
    ("^\\Q\u00bb\\E\\s?[\\w\\s]{1,300}\\s?\\Q\u00ab\\E$", "\u00bb Gro\u00df \u00ab", PASSED),
    ("^\\Q\u00bb\\E\\s?[\\w\\s]{1,300}\\s?\\Q\u00ab\\E$", "\u00bb\u00ab", NO_MATCH),
    ("^[\\w\\x{C0}-\\x{24F}.-]{1,300}@\\w{1,200}$", "\u0141\u00f3d\u017a.x@pl", PASSED),
    ("^[\\w\\x{C0}-\\x{24F}.-]{1,300}@\\w{1,200}$", "\u0141\u00f3d\u017a@\u0142\u00f3d\u017a!", NO_MATCH),
], ids=short_id)
def test_patterns_with_unicode_classes_apply(pattern, text, verdict):
    assert check(json.dumps({"pattern": pattern}), json.dumps(text)) == verdict


# A valid expression past what the engine builds rejects every string, and
# says it could not be checked; one that is not a valid expression (or uses a
# construct the engine lacks, or a class it does not know) is skipped.
@pytest.mark.parametrize("pattern,verdict", [
    ("a{1001}", TOO_MANY_COPIES),
    ("(a{100}){100}", TOO_MANY_COPIES),
    ("\\C\\p{L}{1000}", TOO_COSTLY),
    ("\u00e9\\p{L}{1000}", NO_MATCH),  # applied: no stand-in is lost to the character
    ("(", PASSED),
    ("a(?=b)", PASSED),
    ("[z-a]", PASSED),
    ("[+-\\w]", PASSED),
    ("[+-\\p{L}]", PASSED),
    ("\\p{Foo}", PASSED),
    ("\\p{greek}", PASSED),
    # Not valid expressions, however costly they would be: skipped.
    ("(\\p{L}{1000}){1000}(", PASSED),
    ("[\\p{L}\\p{N}]{1000}\\1", PASSED),
    ("\\C\\p{L}{1000}(?=a)", PASSED),
    ("\\C\\p{L}{1000}\\p{Foo}", PASSED),
    ("\\pL" * 10000 + "(", PASSED),
    ("a{1000}" * 300 + "[", PASSED),
    ("(a{10}){1000}(", PASSED),
    # Valid but for counts the engine refuses: still fail every string.
    ("(\\p{L}{1000}){1000}", TOO_MANY_COPIES),
    ("\\C\\p{L}{1000}a{1001}", TOO_MANY_COPIES),
    ("(a{10}){1000}", TOO_MANY_COPIES),
], ids=short_id)
def test_refused_patterns(pattern, verdict):
    assert check(json.dumps({"pattern": pattern}), json.dumps("a" * 1001)) == verdict


# A repetition right after a leading anchor applies to the anchor, which may
# then match nowhere: the pattern finds its text anywhere, as the engine does.
@pytest.mark.parametrize("pattern,text,verdict", [
    ("^(?i)*admin", "user=admin", PASSED),
    ("^\\Q\\E*a", "xa", PASSED),
    ("^*admin", "user=admin", PASSED),
    ("\\A?admin", "user=admin", PASSED),
    ("^(?i)admin", "user=admin", NO_MATCH),
    ("^(?i)admin", "ADMIN", PASSED),
    ("^\\Q\\Ea", "xa", NO_MATCH),
    ("^(?)*admin", "user=admin", PASSED),
    ("\\A(?)?admin", "user=admin", PASSED),
    ("^(?)\\Q\\E*a", "xa", PASSED),
    ("^(?-i)?admin", "user=admin", PASSED),
    ("^(?-i)+admin", "user=admin", NO_MATCH),
    ("^(?)admin", "user=admin", NO_MATCH),
])
def test_leading_anchor_read_as_the_engine_reads_it(pattern, text, verdict):
    assert check(json.dumps({"pattern": pattern}), json.dumps(text)) == verdict


# A count the engine cannot read (ten digits or more, a leading zero) makes
# its braces literal text: the pattern is applied, never refused as too costly.
@pytest.mark.parametrize("pattern,text,verdict", [
    ("a{1000000000,1}b", "a{1000000000,1}b", PASSED),
    ("a{1000000000,1}b", "ab", NO_MATCH),
    ("ab{1000000000}", "xab{1000000000}", PASSED),
    ("^\\w{1000000000}$", "\u00e9{1000000000}", PASSED),
    ("^\\w{1000000000}$", "\u00e9" * 10, NO_MATCH),
    ("x{01}", "x{01}", PASSED),
    ("x{01}", "x", NO_MATCH),
    ("a{999999999}", "a", TOO_MANY_COPIES),
], ids=short_id)
def test_counts_read_as_the_engine_reads_them(pattern, text, verdict):
    assert check(json.dumps({"pattern": pattern}), json.dumps(text)) == verdict


# Texts where the piece every match needs crowds, or where the first 4 KiB
# hold one piece and the rest another; patterns with an unbounded end or a
# top-level alternation. Each is held to re.search, with no match and with
# one placed in the middle (re reads \w and \d as Unicode, as we do).
FOURTEEN_FOLDED = "(?i)" + "\u00e9[a-z!]{1,1000}!" * 14
SEARCH_ROWS = [
    ("\u00e9[abc!]{0,1000}!", "!" * 65536, "\u00e9!"),
    ("x[abc]{1,1000}c", "xy" * 2048 + "c" * 65536, "xac"),
    ("(?i:x)(?:[abd]{1,30}){1,30}d", "d" * 65536, "Xad"),
    ("\\d[\\w#]{1,1000}#", "\u00e9#" * 20000, "1a#"),
    (FOURTEEN_FOLDED, "!" * 20000, "\u00e9a!" * 14),
    ("a[ab]{20}c.*", "ab" * 30000, "a" * 21 + "c"),
    ("x.{40}y!+", "xy" * 30000, "x" + "-" * 40 + "y!!"),
    ("(?:a[ab]{20}c)+", "ab" * 30000, "a" * 21 + "c"),
    ("a[ab]{20}c|b[ab]{20}d", "ab" * 30000, "b" * 21 + "d"),
    ("a[ab]{20}c[ab]*d", "ab" * 30000, "a" * 21 + "cd"),
    # Wide patterns, whose checks read far and whose matches crowd at the
    # start; a required piece missing where the pattern takes one search.
    ("a.{1000}" * 22, "".join(random.Random(13).choice("a!") for _ in range(20000)), ("a" + "-" * 1000) * 22),
    ("\u00e9" + "!.{0,300}" * 6, "\u00e9-" * 3000, "\u00e9" + "!" * 6),
    ("a{1000}a{1000}a{1000}a{1000}b.*c", ("a" * 4000 + "b\n") * 3, "a" * 4000 + "bc"),
    ("x[ab]*y|z[ab]*w", "xabzab" * 5000, "zabw"),
]


@pytest.mark.parametrize("pattern,text,match", SEARCH_ROWS, ids=short_id)
def test_searches_find_what_re_finds(pattern, text, match):
    schema = json.dumps({"pattern": pattern})
    middle = text[:len(text) // 2] + match + text[len(text) // 2:]
    for t in (text, middle):
        expected = PASSED if re.search(pattern, t) else NO_MATCH
        assert check(schema, json.dumps(t)) == expected
    assert re.search(pattern, middle) and not re.search(pattern, text)


# Patterns anchored at the end of the text, with the match at the end or
# not. `$` outside (?m), like `\\z`, matches only where the text ends, also
# after a newline (re's `\\Z`).
@pytest.mark.parametrize("pattern", ["/$", "\\.json$", ".*\\.json$", "\\w+\\.json\\z", "x.{40}y!$", "(?:/)$"],
                         ids=short_id)
def test_patterns_anchored_at_the_end_find_what_re_finds(pattern):
    schema = json.dumps({"pattern": pattern})
    in_re = pattern.replace("$", "\\Z").replace("\\z", "\\Z")
    body = "".join(random.Random(14).choice("/$ab.") for _ in range(4096))
    for end in ("/", "$", ".json", "a.json", "x" + "-" * 40 + "y!", "/\n", "ab.json\n"):
        text = body + end
        expected = PASSED if re.search(in_re, text) else NO_MATCH
        assert check(schema, json.dumps(text)) == expected


# Folded, a class beyond ASCII that holds KELVIN SIGN or LONG S matches k and
# s too, however long the text.
@pytest.mark.parametrize("pattern,text", [
    ("(?i)[\\x{212A}]!", "k!"), ("(?i)[\\x{2000}-\\x{2200}]!", "K!"), ("(?i)[\\x{17F}]!", "S!"),
])
def test_folded_classes_beyond_ascii_match_their_ascii_partners(pattern, text):
    schema = json.dumps({"pattern": pattern})
    for t in (text, "-" * 100 + text):
        assert check(schema, json.dumps(t)) == PASSED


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
