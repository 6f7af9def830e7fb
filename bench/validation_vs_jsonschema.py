"""JSON schema checks from Python: qelt's QELTSchemaValidator.validate_json
beside json.loads + jsonschema's Draft4Validator.is_valid, on small documents
and on objects of about 100 bytes and 10 kB; then schema patterns searched in
a 2 MB string beside Python's re.search of the same pattern and text, and
patterns of Unicode property classes beside an equivalent that re reads;
then validators built for patterns at the bounds on their cost beside
re.compile.

    PYTHONPATH=<builddir>/python /usr/bin/python3 bench/validation_vs_jsonschema.py \
        [--patterns-only | --searches-only | --builds-only]

Both validators are built once; each timed call takes the document as text.
jsonschema comes from Debian's python3-jsonschema.
"""
import json
import random
import re
import sys
import timeit

from jsonschema import Draft4Validator

import qelt



def sized_object(size):
    """An object of about `size` bytes of JSON text: a record with a list of items."""
    doc = {"id": 1234, "name": "Ada Lovelace", "email": "ada@example.com", "active": True, "tags": ["a", "b"]}
    i = 0
    while len(json.dumps(doc)) < size - 60:
        doc.setdefault("items", []).append(
            {"sku": f"item-{i:05d}", "qty": i % 7, "price": 9.5 + i, "note": "fragile, keep upright"})
        i += 1
    return json.dumps(doc)


RECORD_SCHEMA = {"type": "object", "required": ["id", "name", "email"]}

CASES = [
    ("100 B object, type + required", RECORD_SCHEMA, sized_object(100)),
    ("10 kB object, type + required", RECORD_SCHEMA, sized_object(10_000)),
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


def per_call_us(ours, theirs, repeat=9):
    """Best time per call of each, in microseconds, the two timed in turns so
    that a busy machine weighs on both alike."""
    timers = [timeit.Timer(ours), timeit.Timer(theirs)]
    counts = [t.autorange()[0] for t in timers]
    best = [float("inf"), float("inf")]
    for _ in range(repeat):
        for i, (t, n) in enumerate(zip(timers, counts)):
            best[i] = min(best[i], t.timeit(number=n) / n)
    return best[0] * 1e6, best[1] * 1e6


# Patterns users write, searched in 2 MB of word characters that hold no match
# (ASCII letters, then a two-byte letter). The validator's call includes
# reading the 2 MB JSON document; re.search gets the string itself. The first
# two are the searches whose ratio we hold to at least 3x; the two anchored
# ones show that patterns repeating a Unicode class hundreds of times are
# built and applied.
PATTERNS = [
    r"\w{1,300}@",
    r"\w{2,64}@\w{2,64}\.\w{2,10}",
    r"^[\w ]{1,500}$",
    r"^[\w.+-]{1,64}@[\w-]{1,63}(\.[\w-]{1,63}){1,8}$",
]
TEXTS = [("2 MB of 'a'", "a" * (2 << 20)), ("2 MB of '\u00e9'", "\u00e9" * (1 << 20))]


# Patterns of Unicode property classes. Python's re has no \p: each is timed
# beside re.search of a close equivalent written with re's own classes (None
# where re has none, and only qelt's time is shown), in 2 MB strings that
# hold no match.
HAN = "\u2e80-\u2fdf\u3005\u3007\u3021-\u3029\u3038-\u303b\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\U00020000-\U0003134f"
CLASS_PATTERNS = [
    (r"^[\p{L} ]{1,200}$", r"^(?:[^\W\d_]| ){1,200}$", TEXTS),
    (r"^[\p{Lu}\p{Ll}\p{M}' -]{1,300}$", None, TEXTS),
    (r"^\p{Han}{1,100}$", f"^[{HAN}]{{1,100}}$", [("2 MB of '\u4e2d'", "\u4e2d" * (2 << 19))]),
    (r"[\p{L}\p{N}]{1,250}", r"[^\W_]{1,250}",
     [("2 MB of '-'", "-" * (2 << 20)), ("2 MB of '\u00b7'", "\u00b7" * (1 << 20)),
      ("2 MB of '\u3000'", "\u3000" * (2 << 19))]),
]


# What reading a document costs the validator without a pattern: its part in
# each pattern row's figure, which re.search, handed the string, never pays.
def reading_ms(doc):
    reader = qelt.validation.QELTSchemaValidator('{"type": "string"}')
    return per_call_us(lambda: reader.validate_json(doc), lambda: None, repeat=3)[0] / 1e3


# One row: our check of the string as a JSON document beside re.search of
# the string, with a note where the two verdicts differ.
def compare_search(ours, theirs, text, heading):
    doc = json.dumps(text, ensure_ascii=False)
    ours_fails = str(ours.validate_json(doc)) != "Validation passed"
    theirs_finds = theirs.search(text) is not None
    note = "" if ours_fails != theirs_finds else "   (verdicts differ)"
    q, r = per_call_us(lambda: ours.validate_json(doc), lambda: theirs.search(text), repeat=3)
    print(f"{heading} qelt {q / 1e3:9.2f} ms (reading {reading_ms(doc):6.2f} ms)   "
          f"re.search {r / 1e3:9.2f} ms   speed-up {r / q:7.2f}x{note}")


def pattern_searches():
    print("pattern searched in 2 MB (validate_json of the string vs re.search; speed-up = re / qelt)")
    cases = [(p, p, TEXTS) for p in PATTERNS] + CLASS_PATTERNS
    for pattern, peer, texts in cases:
        ours = qelt.validation.QELTSchemaValidator(json.dumps({"pattern": pattern}))
        if peer is None:
            for label, text in texts:
                doc = json.dumps(text, ensure_ascii=False)
                q = per_call_us(lambda: ours.validate_json(doc), lambda: None, repeat=3)[0]
                print(f"{pattern[:34]:34s} {label:16s} qelt {q / 1e3:9.2f} ms (reading {reading_ms(doc):6.2f} ms)   "
                      "(re has no equivalent)")
            continue
        theirs = re.compile(peer)
        for label, text in texts:
            compare_search(ours, theirs, text, f"{pattern[:34]:34s} {label:16s}")


# Texts that keep an automaton meeting new states: random letters, then the
# same with the pattern's last letter placed everywhere a match cannot end,
# then with its first and last letters everywhere. None holds a match but
# the first literal's.
def _runs(rng, n, letters, closing, run):
    """`letters` in runs of at most `run`, each closed by `closing`."""
    out = []
    size = 0
    while size < n:
        piece = "".join(rng.choice(letters) for _ in range(rng.randint(0, run))) + closing
        out.append(piece)
        size += len(piece)
    return "".join(out)


def _no_x_before_y_bang(text, first="x"):
    """Breaks every x....y! of 43 characters by turning its x into a y."""
    chars = list(text)
    for i in range(len(chars) - 1, 41, -1):  # from the end: a changed x is met again by the y! it could now begin
        if chars[i] == "!" and chars[i - 1] == "y" and chars[i - 42] == first:
            chars[i - 42] = "y"
    return "".join(chars)


def adversarial_cases():
    rng = random.Random(11)
    mb2 = 2 << 20
    letters = "abcdefghij "
    rand = lambda alphabet, n=mb2: "".join(rng.choice(alphabet) for _ in range(n))
    return [
        (r"a[ab]{20}c", [
            ("random a/b", rand("ab")),
            ("c every <=21", _runs(rng, mb2, "ab", "c", 20)),
            ("a and c everywhere", _runs(rng, mb2, "aac", "c", 20)),
        ]),
        (r"\w[\w ]{30}!", [
            ("random a-j + space", rand(letters)),
            ("! every <=31", _runs(rng, mb2, letters, "!", 30)),
            ("letters and ! everywhere", _runs(rng, mb2, letters, "!", 4)),
        ]),
        (r"x.{40}y!", [
            ("random x/y", rand("xy")),
            ("y! everywhere", _no_x_before_y_bang(rand("xy!"))),
            ("x and y! everywhere", _no_x_before_y_bang(rand("xxy!"))),
        ]),
        (r"(?i)k[\w-]{60}!", [
            ("random k/K/-/\u00e9", rand(["k", "K", "-", "\u00e9"], 5 << 19)),
            ("! every <=60", _runs(rng, 5 << 19, ["k", "K", "-", "\u00e9"], "!", 59)),
            ("k and ! everywhere", _runs(rng, 5 << 19, ["k", "K", "-", "\u00e9"], "!", 5)),
        ]),
        ("a" * 32768, [
            ("1 MB of a", "a" * (1 << 20)),
            ("b every 32768", ("a" * 32767 + "b") * 32),
        ]),
    ]


# Texts where the piece every match needs crowds, or where what comes first
# steers the choice of piece; none holds a match.
def crowded_cases():
    mb2 = 2 << 20
    fourteen = "(?i)" + "\u00e9[a-z!]{1,1000}!" * 14
    return [
        ("\u00e9[abc!]{0,1000}!", [("! x 2M", "!" * mb2)]),
        (r"x[abc]{1,1000}c", [("4 KiB of xy, then c", "xy" * 2048 + "c" * (mb2 - 4096))]),
        (r"(?i:x)(?:[abd]{1,30}){1,30}d", [("d x 2M", "d" * mb2)]),
        (r"\d[\w#]{1,1000}#", [("\u00e9# x 0.5M", "\u00e9#" * (mb2 // 4))]),
        (fourteen, [("! x 20 KB", "!" * 20000), ("! x 50 KB", "!" * 50000), ("! x 1 MB", "!" * 1000000),
                    ("\u00c9! x 20 KB", "\u00c9!" * 6667), ("\u00c9! x 1 MB", "\u00c9!" * 333333)]),
    ]


# Patterns with an unbounded end or a top-level alternation, on random text
# of their own letters.
def unbounded_cases():
    rng = random.Random(12)
    mb2 = 2 << 20
    rand = lambda alphabet: "".join(rng.choice(alphabet) for _ in range(mb2))
    ab, xy = rand("ab"), rand("xy")
    return [
        (r"a[ab]{20}c.*", [("random a/b", ab)]),
        (r"x.{40}y!+", [("random x/y", xy)]),
        (r"a[ab]{20}c\w*", [("random a/b", ab)]),
        (r"(?:a[ab]{20}c)+", [("random a/b", ab)]),
        (r"a[ab]{20}c|zz", [("random a/b", ab)]),
        (r"a[ab]{20}c|b[ab]{20}d", [("random a/b", ab)]),
        (r"a[ab]{20}c[ab]*d", [("random a/b", ab)]),
    ]


# Wide patterns, whose unanchored simulation is slow, a piece every match
# holds missing where the pattern takes one plain search, and a pattern
# anchored at the end; none of the texts holds a match but the second, whose
# places crowd from the start of the text.
def wide_and_anchored_cases():
    rng = random.Random(13)
    return [
        ("a.{1000}" * 22, [("random a/! 100 KB", "".join(rng.choice("a!") for _ in range(100_000)))]),
        ("\u00e9" + "!.{0,1000}" * 22, [("\u00e9! x 50K (a match at the start)", "\u00e9!" * 50_000)]),
        ("a{1000}" * 4 + "b.*c", [("(a x 4000, b, newline) x 3", ("a" * 4000 + "b\n") * 3)]),
        ("/$", [("random / and $ 1 MB", "".join(rng.choice("/$") for _ in range(1 << 20)))]),
    ]


def adversarial_searches():
    print("searches that keep an automaton meeting new states (validate_json vs re.search; speed-up = re / qelt)")
    groups = [("", adversarial_cases()),
              ("searches where the piece every match needs crowds", crowded_cases()),
              ("patterns with an unbounded end or an alternation", unbounded_cases()),
              ("wide patterns, a missing piece, patterns anchored at the end", wide_and_anchored_cases())]
    for heading, cases in groups:
        if heading:
            print(heading)
        for pattern, texts in cases:
            ours = qelt.validation.QELTSchemaValidator(json.dumps({"pattern": pattern}))
            theirs = re.compile(pattern)
            for label, text in texts:
                compare_search(ours, theirs, text, f"{pattern[:20]:20s} {label:26s}")


# Building a validator for a pattern at the bounds on what a pattern may
# cost, with its first search of a short text that holds a required piece
# once (what the search builds on first use is paid there), beside
# re.compile of the same pattern (its cache emptied first) and re.search of
# the text. Runs of letters, also under (?i) and with a class every hundred;
# one repetition written 59 times, which RE2 would merge into one; letters
# before fifteen `.{0,1000}`; a piece at either end of 22 `.{0,1000}`.
def _builds():
    pad, letters = "c" * 100, "a" * 20000
    return [
        ("1,000 letters", "a" * 1000, pad + "a" * 99 + pad),
        ("20,000 letters", letters, pad + "a" * 99 + pad),
        ("(?i) and 20,000 letters", "(?i)" + letters, pad + "a" + pad),
        ("20,000 letters, [ab] every 100", ("a" * 99 + "[ab]") * 200, pad + "a" * 99 + "b" + pad),
        ("a{0,1000} 59 times", "a{0,1000}" * 59, pad),
        ("20,000 letters, b, .{0,1000} x15, [^a\\n]", letters + "b" + ".{0,1000}" * 15 + "[^a\\n]",
         pad + letters + "b" + pad),
        ("x, .{0,1000} x22, y", "x" + ".{0,1000}" * 22 + "y", pad + "x" + pad + "y"),
    ]


def pattern_builds():
    print("validator built for a pattern at the bounds, with its first search "
          "(vs re.compile + re.search; qelt/re)")
    for label, pattern, text in _builds():
        schema, doc = json.dumps({"pattern": pattern}), json.dumps(text)

        def ours():
            qelt.validation.QELTSchemaValidator(schema).validate_json(doc)

        def theirs():
            re.purge()
            re.compile(pattern).search(text)

        q, r = per_call_us(ours, theirs, repeat=3)
        print(f"{label:42s} qelt {q / 1e3:9.2f} ms   re {r / 1e3:9.2f} ms   qelt/re {q / r:6.2f}")


def main():
    if "--builds-only" in sys.argv:
        pattern_builds()
        return
    if "--patterns-only" in sys.argv:
        pattern_searches()
        adversarial_searches()
        return
    if "--searches-only" in sys.argv:
        adversarial_searches()
        return
    for label, schema, doc in CASES:
        ours = qelt.validation.QELTSchemaValidator(json.dumps(schema))
        theirs = Draft4Validator(schema)
        assert (str(ours.validate_json(doc)) == "Validation passed") == theirs.is_valid(json.loads(doc))
        q, j = per_call_us(lambda: ours.validate_json(doc), lambda: theirs.is_valid(json.loads(doc)))
        print(f"{label:36s} ({len(doc):6d} B)  qelt {q:8.2f} us   json.loads+jsonschema {j:8.2f} us   "
              f"qelt/peer {q / j:5.2f}  speed-up {j / q:6.1f}x")
    pattern_searches()
    adversarial_searches()
    pattern_builds()


if __name__ == "__main__":
    main()
