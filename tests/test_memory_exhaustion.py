"""Running out of memory part-way through a call: MemoryError, never a crash
or a hang, never a different error.

Each case runs in a child process whose address space is capped (RLIMIT_AS)
a little above what it uses, and then calls quelt over and over, keeping
every result, so that memory runs out again and again at different points
of a call; after each MemoryError the oldest result is dropped and the calls
go on.  Before each call a list is made and dropped, so that the
interpreter's free list holds a used list: on 3.13t, making a list at its
final size from such a list, when its item block could not be allocated,
freed that list's old block a second time (seen as a crash, or as the
allocator spinning on its corrupted free list).  mimalloc (the free-threaded
build's allocator) reserves address space in large arenas, which would hide
the cap: the child asks it for small ones.  A crash or hang fails only its
own row."""
import os
import subprocess
import sys

import pytest

# The sanitizers reserve address space of their own: a cap means nothing there.
pytestmark = pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", "") or bool(os.environ.get("QUELT_TSAN")),
    reason="address-space limit under a sanitizer",
)

CHILD = """
import resource, quelt

def address_space():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

{setup}
limit = address_space() + ({headroom_mib} << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
kept = []
outcomes = {{}}
for _ in range(3000):
    used = [object() for _ in range(1000)]
    del used
    try:
        kept.append({call})
        outcome = "ok"
    except MemoryError:
        outcome = "MemoryError"
        del kept[:1]
    except BaseException as error:
        outcome = type(error).__name__ + ": " + str(error)[:200]
        del kept[:1]
    outcomes[outcome] = outcomes.get(outcome, 0) + 1
    if sum(outcomes.values()) - outcomes.get("ok", 0) >= {failures}:
        break
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(sorted(outcomes.items()))
"""


@pytest.mark.parametrize(
    "setup, call, headroom_mib, failures, allowed",
    [
        # The list's item block is the only allocation that grows.
        ('doc = b"[" + b"0," * 99999 + b"0]"', "quelt.loads(doc)", 200, 40, {"ok", "MemoryError"}),
        ('doc = quelt.dumps(["s%d" % i for i in range(300000)]).encode()',
         "quelt.loads(doc)", 200, 30, {"ok", "MemoryError"}),
        ('doc = quelt.dumps({"k%d" % i: [i, i + 1] for i in range(100000)})',
         "quelt.loads(doc)", 200, 30, {"ok", "MemoryError"}),
        # sort_keys gathers the keys into a list of the dict's size.  The
        # output buffer's own growth failure is an OverflowError with this
        # text, as for every error the encoder records.
        ('doc = {"k%d" % i: i for i in range(100000)}', "quelt.dumps(doc, sort_keys=True)", 100, 30,
         {"ok", "MemoryError", "OverflowError: Could not reserve memory block"}),
        # A well-formed string too long for the decoder's scratch space is a
        # MemoryError, not a malformed document.
        ("doc = '\"' + '\\\\u00e9' * 20_000_000 + '\"'", "quelt.loads(doc)", 40, 1, {"MemoryError"}),
    ],
    ids=["list-block", "list-of-strings", "dict-of-small-lists", "sort-keys", "long-escaped-string"],
)
def test_memory_runs_out(setup, call, headroom_mib, failures, allowed):
    source = CHILD.format(setup=setup, call=call, headroom_mib=headroom_mib, failures=failures)
    env = dict(os.environ, MIMALLOC_ARENA_RESERVE="4MiB")
    try:
        done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=240,
                              env=env)
    except subprocess.TimeoutExpired:
        pytest.fail("the child hung")
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    outcomes = dict(eval(done.stdout))
    # The cap was reached, and each time only as allowed.
    assert set(outcomes) <= allowed and set(outcomes) != {"ok"}, outcomes
