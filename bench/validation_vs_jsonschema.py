"""JSON schema checks from Python: qelt's QELTSchemaValidator.validate_json
beside json.loads + jsonschema's Draft4Validator.is_valid, on small documents.

    PYTHONPATH=<builddir>/python /usr/bin/python3 bench/validation_vs_jsonschema.py

Both validators are built once; each timed call takes the document as text.
jsonschema comes from Debian's python3-jsonschema.
"""
import json
import timeit

from jsonschema import Draft4Validator

import qelt

CASES = [
    ("object, type + required + enum",
     {"type": "object", "required": ["name", "email", "age"],
      "enum": [{"name": "Ada", "email": "ada@example.com", "age": 36}]},
     '{"name": "Ada", "email": "ada@example.com", "age": 36}'),
    ("string, type + lengths + pattern",
     {"type": "string", "minLength": 3, "maxLength": 64, "pattern": "^[a-z]+@[a-z]+\\.[a-z]{2,}$"},
     '"ada@example.com"'),
    ("object failing type and required",
     {"type": "array", "required": ["x"]},
     '{"name": "Ada", "tags": ["a", "b"], "n": 1.5}'),
]


def per_call_us(fn):
    n, total = timeit.Timer(fn).autorange()
    best = min(timeit.Timer(fn).repeat(repeat=5, number=n))
    return best / n * 1e6


def main():
    for label, schema, doc in CASES:
        ours = qelt.validation.QELTSchemaValidator(json.dumps(schema))
        theirs = Draft4Validator(schema)
        assert (str(ours.validate_json(doc)) == "Validation passed") == theirs.is_valid(json.loads(doc))
        q = per_call_us(lambda: ours.validate_json(doc))
        j = per_call_us(lambda: theirs.is_valid(json.loads(doc)))
        print(f"{label:36s} qelt {q:8.2f} us   json.loads+jsonschema {j:8.2f} us   speed-up {j / q:6.1f}x")


if __name__ == "__main__":
    main()
