"""Decoding from several threads at once gives the single-threaded results."""
import quelt
from conftest import REAL_DOCUMENTS, real_document_bytes, run_in_threads

SMALL_DOCS = [
    b'{"a": [1, 2.5, "\\u00e9", null, true], "b": {"c": -18446744073709551617}}',
    b'["\xc3\xa9\\ud83d\\ude00", 1e400, NaN]',
    b"[1, 2",  # an error, reported the same way on every thread
    b'{"k": "' + b"x" * 5000 + b'\\n"}',
]


def outcome(doc):
    try:
        return ("ok", repr(quelt.loads(doc)))
    except quelt.JSONDecodeError as exc:
        return ("error", exc.args)


def test_concurrent_decoding_matches_serial():
    docs = list(SMALL_DOCS)
    docs.extend(real_document_bytes(name) for name in REAL_DOCUMENTS)
    expected = [outcome(d) for d in docs]

    failures = []

    def worker(seed):
        for round_ in range(3):
            for i in range(len(docs)):
                j = (i + seed + round_) % len(docs)
                got = outcome(docs[j])
                if got != expected[j]:
                    failures.append((j, got[0]))

    run_in_threads(worker)
    assert failures == []


def test_threads_share_keys_across_calls():
    # Each thread reads documents whose keys are partly its own and partly
    # every thread's, so that threads fill the table of keys kept across
    # calls, and read from it, at once.
    def document(thread, i):
        return b'{"shared-%d":%d,"own-%d-%d":[%d]}' % (i % 300, i, thread, i, thread)

    failures = []

    def worker(thread):
        for i in range(3000):
            got = quelt.loads(document(thread, i))
            if got != {"shared-%d" % (i % 300): i, "own-%d-%d" % (thread, i): [thread]}:
                failures.append((thread, i, got))

    run_in_threads(worker)
    assert failures == []
