#!/usr/bin/env python3
"""Writes rounding_cases.inc: inputs and bit-exact results of the rotation
conversions, computed here from the formulas in plain double arithmetic with
explicit rounding to binary32, away from the C++ compiler.

Each case is chosen because it tells the right rounding apart from a
plausible wrong one (a rounding point left out, one added, a step done on the
wrong value): for every such variant the table holds cases where the variant
gives other bits. Run it again only when the formulas change:

    python3 tests/geometry/rounding_cases.py > tests/geometry/rounding_cases.inc
"""

import math
import random
import struct

HALF_PI_F32 = struct.unpack("<f", struct.pack("<I", 0x3FC90FDB))[0]
PI_F32 = struct.unpack("<f", struct.pack("<I", 0x40490FDB))[0]
PI = 3.141592653589793
TWO_PI = 6.283185307179586


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


def keep(x):
    return x


def to_matrix(h, p, b, wrong=None):
    r = {k: (keep if wrong == k else f32) for k in ("sH", "sP", "sB", "cBr", "t")}
    extra = {k: (f32 if wrong == k else keep) for k in ("u", "cH", "cP", "cB")}
    sH = r["sH"](math.sin(h))
    cH = extra["cH"](math.cos(h))
    sP = r["sP"](math.sin(p))
    cP = extra["cP"](math.cos(p))
    sB = r["sB"](math.sin(b))
    cB = extra["cB"](math.cos(b))
    cBr = r["cBr"](cB)
    t = r["t"](sB * sP)
    u = extra["u"](cB * sP)
    return [
        f32(cBr * cH - t * sH), f32(-(sB * cP)), f32(t * cH + cBr * sH),
        f32(u * sH + sB * cH), f32(cBr * cP), f32(sB * sH - u * cH),
        f32(-(cP * sH)), f32(sP), f32(cP * cH),
    ]


MATRIX_VARIANTS = ["sH", "sP", "sB", "cBr", "t", "u", "cH", "cP", "cB"]


def acos_clamped(c):
    if c >= 1.0:
        return 0.0
    if c <= -1.0:
        return PI_F32
    return math.acos(c)


def normalised(v, wrong):
    rn = keep if wrong == "n" else f32
    length = math.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2])
    if length == 0.0:
        return (0.0, 0.0, 0.0)
    inv = 1.0 / length
    return (rn(v[0] * inv), rn(v[1] * inv), rn(v[2] * inv))


def to_hpb(v1, v3, wrong=None):
    rL = keep if wrong == "L" else f32
    L = rL(math.sqrt(v3[0] * v3[0] + v3[2] * v3[2]))
    if L >= 1e-5:
        q = v3[0] / L
        s = q if wrong == "s" else f32(q)
        if v3[2] > 0:
            h = -HALF_PI_F32 if q >= 1 else HALF_PI_F32 if s <= -1 else -math.asin(s)
        else:
            a = HALF_PI_F32 if q >= 1 else -HALF_PI_F32 if s <= -1 else math.asin(s)
            h = PI + a
        if wrong == "H":
            H = f32(h + TWO_PI) if h < 0 else f32(h)
            Hk = H
        else:
            H = f32(h)
            if H < 0:
                H = f32(H + TWO_PI)
            Hk = h if wrong == "Hk" else H
        P = f32(math.atan(v3[1] / L))
        n = normalised(v1, wrong)
        k = math.cos(Hk) * n[0] + math.sin(Hk) * n[2]
        if wrong != "k":
            k = f32(k)
        b = acos_clamped(k)
        if wrong == "b":
            b = f32(b)
        B = f32(TWO_PI - b) if v1[1] > 0 else f32(b)
        return [H, P, B]
    n = normalised(v1, wrong)
    b = acos_clamped(n[0])
    if wrong == "b":
        b = f32(b)
    if v3[1] > 0:
        return [0.0, HALF_PI_F32, f32(TWO_PI - b) if v1[2] < 0 else f32(b)]
    return [0.0, -HALF_PI_F32, f32(TWO_PI - b) if v1[2] > 0 else f32(b)]


HPB_VARIANTS = ["L", "s", "H", "Hk", "n", "k", "b"]


def choose(candidates, evaluate, variants, per_variant=2):
    """Greedy: cases until every variant is told apart by per_variant cases."""
    needed = {v: per_variant for v in variants}
    chosen = []
    for c in candidates:
        right = evaluate(c, None)
        hits = [v for v in variants if needed[v] > 0 and evaluate(c, v) != right]
        if hits:
            chosen.append(c)
            for v in hits:
                needed[v] -= 1
        if not any(needed.values()):
            return chosen
    raise SystemExit(f"no case tells these apart: {[v for v in needed if needed[v]]}")


def hex_list(values):
    return ", ".join(f"0x{bits(x):08X}u" for x in values)


def main():
    rng = random.Random(20240521)

    triples = []
    for _ in range(20000):
        triples.append([f32(rng.uniform(-7.0, 7.0)) for _ in range(3)])
    chosen = choose(triples, lambda c, w: to_matrix(*c, wrong=w), MATRIX_VARIANTS)

    print("// Written by rounding_cases.py; do not edit.")
    print("// hpb_to_matrix: H, P, B, then v1, v2, v3 (x, y, z each), as float bits.")
    print("static const MatrixCase MATRIX_CASES[] = {")
    for c in chosen:
        print(f"    {{{{{hex_list(c)}}}, {{{hex_list(to_matrix(*c))}}}}},")
    print("};")

    axes = []
    for i in range(40000):
        if i % 2 == 0:
            # A rotation with axes of different lengths.
            m = to_matrix(*[rng.uniform(-7.0, 7.0) for _ in range(3)])
            s1, s3 = rng.uniform(0.2, 5.0), rng.uniform(0.2, 5.0)
            v1 = [f32(x * s1) for x in m[0:3]]
            v3 = [f32(x * s3) for x in m[6:9]]
        else:
            # Any two axes, not perpendicular.
            v1 = [f32(rng.uniform(-2.0, 2.0)) for _ in range(3)]
            v3 = [f32(rng.uniform(-2.0, 2.0)) for _ in range(3)]
        axes.append((v1, v3))
    # The pole: v3 vertical or nearly so, v1 anywhere.
    for i in range(4000):
        v1 = [f32(rng.uniform(-2.0, 2.0)) for _ in range(3)]
        v3 = [f32(rng.uniform(-4e-6, 4e-6)), f32(rng.choice([-1.0, 1.0]) * rng.uniform(0.5, 2.0)),
              f32(rng.uniform(-4e-6, 4e-6))]
        axes.append((v1, v3))
    regular = choose(axes[:40000], lambda c, w: to_hpb(*c, wrong=w), HPB_VARIANTS)
    pole = choose(axes[40000:], lambda c, w: to_hpb(*c, wrong=w), ["n", "b"])

    print("// matrix_to_hpb: v1 and v3 (x, y, z each), then H, P, B, as float bits.")
    print("static const HpbCase HPB_CASES[] = {")
    for v1, v3 in regular + pole:
        print(f"    {{{{{hex_list(v1)}}}, {{{hex_list(v3)}}}, {{{hex_list(to_hpb(v1, v3))}}}}},")
    print("};")


if __name__ == "__main__":
    main()
