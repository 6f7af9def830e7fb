"""Two builds of qelt in one process: each case is timed on both modules in
turns, and the medians of many rounds give the ratio this build / the other.

    PYTHONPATH=build/python /usr/bin/python3 bench/side_by_side.py OTHER.so [group ...] [--rounds N] [--only TEXT]

OTHER.so is the module of another checkout (say a worktree of an earlier
commit built with scripts/build.sh: <worktree>/build/python/qelt.cpython-311-x86_64-linux-gnu.so).
Both are loaded under the name qelt by their own loaders, so they are two
separate modules. Groups: budget (patterns built against each part of the
pattern search's shortcut, as bench/pattern_budget.cpp times them beside one
plain RE2 search), schemas (patterns of the kind public schemas write,
over prose of 1 KiB, 64 KiB and 1 MiB), short (unanchored schema patterns over strings of
64 B to 64 KiB), crowded (the x.{40}y! rows and a folded piece beyond ASCII),
handover (texts where the checks of neighbours hand over to one unanchored
search), missing (a required piece the text lacks, on the plain path),
dollar (patterns anchored at the end), managers (making a cache manager) and
build (building validators of long patterns). With no group, all run;
--only TEXT keeps the rows whose label holds TEXT.
"""
import importlib.machinery
import importlib.util
import json
import random
import statistics
import sys
import time

CURRENT = None  # set in main


def load(path, alias):
    loader = importlib.machinery.ExtensionFileLoader("qelt", path)
    spec = importlib.util.spec_from_file_location("qelt", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    sys.modules.pop("qelt", None)
    return module


def batch_size(fn, target=0.004):
    n = 1
    while True:
        start = time.perf_counter()
        for _ in range(n):
            fn()
        took = time.perf_counter() - start
        if took >= target or n >= 1 << 20:
            return max(1, int(n * target / max(took, 1e-9)))
        n *= 4


def compare(label, make, modules, rounds):
    """`make(module)` gives the call to time. Prints both sides' times and the ratio.

    The call used first of a pair made together can run several per cent
    slower for as long as it lives (where what it builds on first use lands
    in memory), whichever module it comes from, and by more the longer the
    process has run. So the case is timed four times, with calls made afresh
    each time and the modules used first in the order new, old, old, new,
    and each side's time is the geometric mean of its four medians.
    """
    medians = [[], []]
    for first in (0, 1, 1, 0):
        calls = [make(m) for m in modules]
        calls[first]()
        calls[1 - first]()
        # Each side's batch fills about 4 ms: a fast call timed alone after
        # a slow one would be timed with the caches the slow one left.
        batches = [batch_size(c) for c in calls]
        # Slow calls get fewer rounds: about a second a quarter at most.
        start = time.perf_counter()
        for fn, batch in zip(calls, batches):
            for _ in range(batch):
                fn()
        a_round = time.perf_counter() - start
        quarter_rounds = max(3, min(rounds // 2, int(1.0 / max(a_round, 1e-9))))
        times = [[], []]
        for r in range(quarter_rounds):
            order = (0, 1) if r % 2 == 0 else (1, 0)
            for k in order:
                fn = calls[k]
                start = time.perf_counter()
                for _ in range(batches[k]):
                    fn()
                times[k].append((time.perf_counter() - start) / batches[k])
        for k in (0, 1):
            medians[k].append(statistics.median(times[k]))
    new, old = (statistics.geometric_mean(m) for m in medians)
    print(f"{label:58s} new {fmt(new):>10s}  old {fmt(old):>10s}  new/old {new / old:5.2f}", flush=True)
    return new / old


def fmt(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.3f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.2f} us"
    return f"{seconds * 1e9:.0f} ns"


def pattern_call(pattern, text):
    doc = json.dumps(text, ensure_ascii=False)
    schema = json.dumps({"pattern": pattern})

    def make(module):
        validator = module.validation.QELTSchemaValidator(schema)
        return lambda: validator.validate_json(doc)

    return make


PROSE = ("The quick brown fox jumps over the lazy dog, and then it rests in the shade of an old oak tree; "
         "later that day it wanders home along the river bank. ")


def prose(size, address=False):
    text = (PROSE * (size // len(PROSE) + 1))[:size]
    if address:
        tail = " ada.lovelace@example.org"
        text = text[: size - len(tail)] + tail
    return text


def short_cases():
    out = []
    for pattern in (r"\w{1,300}@", r"\w{2,64}@\w{2,64}\.\w{2,10}"):
        for size in (64, 256, 1024, 4096, 16384, 65536):
            for kind, text in (("a", "a" * size), ("prose", prose(size)), ("prose+address", prose(size, True))):
                out.append((f"{pattern:28s} {kind:14s} {size:6d} B", pattern_call(pattern, text)))
    return out


def crowded_cases():
    rng = random.Random(11)

    def no_x_before_y_bang(text):
        chars = list(text)
        for i in range(len(chars) - 1, 41, -1):
            if chars[i] == "!" and chars[i - 1] == "y" and chars[i - 42] == "x":
                chars[i - 42] = "y"
        return "".join(chars)

    mb2 = 2 << 20
    rand = lambda alphabet, n=mb2: "".join(rng.choice(alphabet) for _ in range(n))
    return [
        ("x.{40}y!  y! everywhere 2 MB", pattern_call(r"x.{40}y!", no_x_before_y_bang(rand("xy!")))),
        ("x.{40}y!  x and y! everywhere 2 MB", pattern_call(r"x.{40}y!", no_x_before_y_bang(rand("xxy!")))),
        ("(?i)\u01c5[ab]{20}\u01c6  random \u01c5\u01c6\u01c4ab 1 MB",
         pattern_call("(?i)\u01c5[ab]{20}\u01c6", rand(["\u01c5", "\u01c6", "\u01c4", "a", "b"], 1 << 20))),
    ]


def handover_cases():
    rng = random.Random(13)
    rand = lambda alphabet, n: "".join(rng.choice(alphabet) for _ in range(n))
    wide = "a.{1000}" * 22
    e_bang = "\u00e9" + "!.{0,1000}" * 22
    return [
        ("(a.{1000})x22  random a/! 100 KB", pattern_call(wide, rand("a!", 100_000))),
        ("(a.{1000})x22  random a/! 1 MB", pattern_call(wide, rand("a!", 1_000_000))),
        ("\u00e9(!.{0,1000})x22  \u00e9! x 50K", pattern_call(e_bang, "\u00e9!" * 50_000)),
    ]


def missing_cases():
    return [
        ("a{1000}x4 b.*c  (a*4000 b \\n) x 12", pattern_call("a{1000}" * 4 + "b.*c", ("a" * 4000 + "b\n") * 12)),
        ("a*20000 b.*c  a*50000", pattern_call("a" * 20000 + "b.*c", "a" * 50000)),
    ]


def dollar_cases():
    rng = random.Random(14)
    mb = 1 << 20
    slash_dollar = "".join(rng.choice("/$") for _ in range(mb))
    files = "".join(rng.choice("abcdefgh./") for _ in range(mb)) + ".json"
    return [
        ("/$  random / and $ 1 MB", pattern_call("/$", slash_dollar)),
        (".*\\.json$  1 MB ending .json", pattern_call(r".*\.json$", files)),
        (".*\\.json$  1 KB ending .json", pattern_call(r".*\.json$", files[-1024:])),
    ]


def budget_cases():
    """Ordinary patterns over ordinary text, and patterns built against the
    shortcut, where each part of its work may cost what one plain search
    costs (bench/pattern_budget.cpp times the same rows beside one plain RE2
    search)."""
    def sized(n):
        return f"{n >> 20} MiB" if n >= 1 << 20 else f"{n >> 10} KiB" if n >= 1024 else f"{n} B"

    out = []
    for n in (256, 1024, 4096, 16384, 1 << 20):
        out.append((f"^ | $  prose {sized(n)}", pattern_call("^ | $", prose(n))))
    for n in (4096, 1 << 20):
        out.append((f"(?:a$)|zz  a*{sized(n)} !", pattern_call("(?:a$)|zz", "a" * n + "!")))
    p3 = "[^!a]" + "[a!]{1000}" * 10 + "!"
    out.append(("[^!a][a!]{1000}x10!  (!*9999 z)* 1 MiB", pattern_call(p3, (("!" * 9999 + "z") * 105)[: 1 << 20])))
    out.append(("[^!a][a!]{1000}!|q\\p{L}{1000}  (!*999 z)* 1 MiB",
                pattern_call(r"[^!a][a!]{1000}!|q\p{L}{1000}", (("!" * 999 + "z") * 1049)[: 1 << 20])))
    branches = "|".join(f"abc{k}.*abd{k}" for k in range(8))
    tail = "".join(f"abc{k}" for k in range(8))
    for n in (1024, 1 << 20):
        out.append((f"abcK.*abdK x8  ab* {sized(n)} abc0..abc7", pattern_call(branches, ("ab" * n)[:n] + tail)))
    vetted = "|".join(f"abe{k}.{{0,3}}abz{k}.{{0,3}}abt{k}" for k in range(8))
    head = "".join(f"abt{k}" for k in range(8))
    ends = "".join(f"abe{k}abz{k}--" for k in range(8))
    out.append(("abeK.{0,3}abzK.{0,3}abtK x8  others at the end of 1 MiB",
                pattern_call(vetted, head + "ab" * (1 << 19) + ends)))
    for count in (8, 9):
        nine = "|".join(f"a{{1000}}a{{1000}}a{{1000}}a{{1000}}b.*c{k}" for k in range(count))
        out.append((f"a{{1000}}x4 b.*cK x{count}  12 KB without c", pattern_call(nine, (("a" * 4000 + "b\n") * 3))))
    out.append(("x.{40}y!  y! every 16 B, no x, 256 B", pattern_call(r"x.{40}y!", ("-" * 14 + "y!") * 16)))
    out.append(("(?i)password  prose with p every ~56 B 16 KiB",
                pattern_call("(?i)password", ("The quick brown fox jumps over the lazy dog, and rests. " * 293)[:16384])))
    return out


def manager_cases():
    return [("QELTCacheManager()", lambda m: m.QELTCacheManager)]


def build_cases():
    def build(pattern):
        schema = json.dumps({"pattern": pattern})

        def make(module):
            def once():
                validator = module.validation.QELTSchemaValidator(schema)
                validator.validate_json('"' + "x" * 100 + '"')
            return once
        return make

    return [
        ("1,000 literals", build("ab" * 500)),
        ("10,000 literals", build("ab" * 5000)),
        ("10,000 literals then [\\w ]{1,50}!", build("ab" * 5000 + r"[\w ]{1,50}!")),
    ]


# Patterns of the kind public JSON schemas write (names, versions, ids,
# colours, paths, URLs, file names), searched in strings of prose: the group
# prints each and then the median ratio.
SCHEMA_PATTERNS = [
    r"^[a-zA-Z0-9_-]+$", r"^\d+\.\d+\.\d+$", r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$",
    r"^https?://", r"^#([0-9a-fA-F]{3}){1,2}$", r"^[A-Z_][A-Z0-9_]*$", r"\.(js|ts)$", r"^(\*|\d+(\.\d+){0,2}(\.\*)?)$",
    r"^v?\d+", r"[a-z]+\.[a-z]+", r"^(?:[a-z0-9-]+\.)+[a-z]{2,}$", r"^\$\{.+\}$", r"^[^/]+$", r".+\.json$", r"^x-",
    r"^[a-z][a-zA-Z0-9]*$", r"^\S+$", r"^(\d+|\d+[smhd])$", r"\$\{[^}]+\}", r"[0-9]{4}-[0-9]{2}-[0-9]{2}",
    r"@[a-z0-9-]+/", r"\w+@\w+\.\w+", r"[A-Z]{2,}", r"\bTODO\b", r"(?i)password", r"\s$", r"^\s", r"[<>]",
    r"^[^\s]+(\s+[^\s]+)*$", r"\d{3}-\d{4}",
]


def schema_cases():
    out = []
    for size in (1 << 10, 1 << 16, 1 << 20):
        text = prose(size)
        for pattern in SCHEMA_PATTERNS:
            out.append((f"{pattern[:40]:40s} prose {size:8d} B", pattern_call(pattern, text)))
    return out


GROUPS = {
    "schemas": schema_cases,
    "short": short_cases,
    "crowded": crowded_cases,
    "handover": handover_cases,
    "missing": missing_cases,
    "dollar": dollar_cases,
    "budget": budget_cases,
    "managers": manager_cases,
    "build": build_cases,
}


def main():
    args = sys.argv[1:]
    rounds = 41
    only = None
    if "--only" in args:
        i = args.index("--only")
        only = args[i + 1]
        del args[i:i + 2]
    if "--rounds" in args:
        i = args.index("--rounds")
        rounds = int(args[i + 1])
        del args[i:i + 2]
    if not args:
        sys.exit(__doc__)
    other, groups = args[0], args[1:] or list(GROUPS)
    import qelt as current  # the build on PYTHONPATH
    sys.modules.pop("qelt", None)
    old = load(other, "qelt_other")
    for group in groups:
        print(f"-- {group}")
        ratios = [compare(label, make, (current, old), rounds) for label, make in GROUPS[group]()
                  if only is None or only in label]
        print(f"-- {group}: median new/old {statistics.median(ratios):.2f} over {len(ratios)} rows, "
              f"highest {max(ratios):.2f}")


if __name__ == "__main__":
    main()
