# SPDX-License-Identifier: BSD-2-Clause-Patent
"""What the Python tools' fuzzers share: libFuzzer's options, so that the
project's fuzz tests and scripts/fuzz run them as they run the others.
-runs=0 replays the inputs given (files, or folders of them);
-max_total_time=N mutates them for N seconds; -timeout=N limits an input;
a finding is written to the artifact prefix as crash-SHA1 (exit status 1)."""

import hashlib
import os
import random
import signal
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))


def mutate(data, rng, words):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        choice = rng.randrange(4)
        at = rng.randint(0, len(data))
        if choice == 0 and data:
            del data[min(at, len(data) - 1)]
        elif choice == 1:
            data[at:at] = bytes([rng.randrange(256)])
        elif choice == 2:
            data[at:at] = rng.choice(words)
        elif data:
            data[min(at, len(data) - 1)] ^= 1 << rng.randrange(8)
    return bytes(data[:4096])


def finding(data, prefix, error):
    path = f"{prefix}crash-{hashlib.sha1(data).hexdigest()}"
    with open(path, "wb") as file:
        file.write(data)
    print(f"finding: {error!r}; input in {path}", file=sys.stderr)
    sys.exit(1)


def main(argv, one, words):
    """Runs one (a function of an input's bytes that raises on a fault) as
    argv asks, mutating with words spliced in too; returns the exit status."""
    flags = dict(a[1:].split("=", 1) for a in argv if a.startswith("-") and "=" in a)
    paths = [a for a in argv if not a.startswith("-")]
    inputs = []
    for path in paths:
        names = sorted(os.listdir(path)) if os.path.isdir(path) else [""]
        for name in names:
            with open(os.path.join(path, name) if name else path, "rb") as file:
                inputs.append(file.read())
    prefix = flags.get("artifact_prefix", "./")
    limit = int(flags.get("timeout", "10"))

    def timed_out(*_):
        raise TimeoutError(f"an input took over {limit} s")
    signal.signal(signal.SIGALRM, timed_out)

    def run(data):
        signal.alarm(limit)
        try:
            one(data)
        except Exception as error:  # any exception is a finding
            finding(data, prefix, error)
        finally:
            signal.alarm(0)
    for data in inputs:
        run(data)
    seconds = int(flags.get("max_total_time", "0"))
    runs = len(inputs)
    if flags.get("runs") != "0" and seconds > 0:
        rng = random.Random(int.from_bytes(os.urandom(8), "little"))
        pool = inputs or [b""]
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            data = mutate(rng.choice(pool), rng, words)
            run(data)
            runs += 1
            if len(pool) < 1000 and rng.random() < 0.01:
                pool.append(data)
    if "print_final_stats" in flags:
        print(f"stat::number_of_executed_units: {runs}", file=sys.stderr)
    return 0
