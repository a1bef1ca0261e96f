"""The core's random streams against an independent implementation: SplitMix64
mixing and std::seed_seq written out here, and CPython's own Mersenne Twister
loaded with the resulting state."""

import random
import subprocess

import pytest

from drivers import driver_path

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF


def harness(*args):
    path = driver_path("stream_harness")
    out = subprocess.run([str(path), *map(str, args)], capture_output=True, text=True, check=True).stdout
    return out.split()


def mix(x):
    x = (x + 0x9E3779B97F4A7C15) & MASK64
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASK64
    return x ^ (x >> 31)


def seed_seq_generate(words, n):
    """std::seed_seq::generate as the C++ standard defines it."""
    s = len(words)
    t = 11 if n >= 623 else 7 if n >= 68 else 5 if n >= 39 else 3 if n >= 7 else (n - 1) // 2
    p = (n - t) // 2
    q = p + t
    m = max(s + 1, n)
    b = [0x8B8B8B8B] * n

    def T(x):
        return x ^ (x >> 27)

    for k in range(m):
        r1 = (1664525 * T(b[k % n] ^ b[(k + p) % n] ^ b[(k - 1) % n])) & MASK32
        r2 = (r1 + (s if k == 0 else (k % n) + words[k - 1] if k <= s else k % n)) & MASK32
        b[(k + p) % n] = (b[(k + p) % n] + r1) & MASK32
        b[(k + q) % n] = (b[(k + q) % n] + r2) & MASK32
        b[k % n] = r2
    for k in range(m, m + n):
        r3 = (1566083941 * T((b[k % n] + b[(k + p) % n] + b[(k - 1) % n]) & MASK32)) & MASK32
        r4 = (r3 - (k % n)) & MASK32
        b[(k + p) % n] ^= r3
        b[(k + q) % n] ^= r4
        b[k % n] = r4
    return b


def reference_generator(seed, index, purpose):
    h1 = mix(((seed << 32) | index) & MASK64)
    h2 = mix(h1 ^ purpose)
    state = seed_seq_generate([h2 & MASK32, h2 >> 32], 624)
    # mt19937 seeded from a sequence takes the 624 generated words as its state.
    gen = random.Random()
    gen.setstate((3, tuple(state) + (624,), None))
    return lambda: gen.getrandbits(32)


def reference_uniform_int(draw, n):
    if n == 0:
        return 0
    m = draw() * n
    low = m & MASK32
    if low < n:
        t = ((1 << 32) - n) % n
        while low < t:
            m = draw() * n
            low = m & MASK32
    return m >> 32


def reference_uniform_real(draw, lo, hi):
    a = draw() >> 5
    b = draw() >> 6
    u = (a * 67108864 + b) * 2.0**-53
    return lo + (hi - lo) * u


KEYS = [(1, 0, 1), (7, 3, 2), (4294967295, 4294967295, 4), (123456, 17, 3)]


def test_golden_mixing():
    assert mix(1 << 32) == 0xC42C5A1AA3820138
    assert mix(0xC42C5A1AA3820138 ^ 1) == 0x114AEA397E20116F


@pytest.mark.parametrize("key", KEYS)
def test_raw_draws(key):
    draw = reference_generator(*key)
    assert [int(v) for v in harness(*key, "raw", 2000)] == [draw() for _ in range(2000)]


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("bound", [1, 2, 113, 1000003, 0x80000001, 0xFFFFFFFF])
def test_uniform_int(key, bound):
    draw = reference_generator(*key)
    expected = [reference_uniform_int(draw, bound) for _ in range(3000)]
    assert [int(v) for v in harness(*key, "int", bound, 3000)] == expected


@pytest.mark.parametrize("key", KEYS[:2])
@pytest.mark.parametrize("bounds", [(0.0, 1.0), (-3.5, 1e3), (2.0, 2.0), (-1e-3, -2e-3)])
def test_uniform_real(key, bounds):
    draw = reference_generator(*key)
    expected = [reference_uniform_real(draw, *bounds) for _ in range(2000)]
    got = [float.fromhex(v) for v in harness(*key, "real", bounds[0], bounds[1], 2000)]
    assert got == expected
