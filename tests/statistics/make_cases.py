#!/usr/bin/env python3
"""Writes statistics_cases.inc: expected values for statistics_test.cpp, computed here
independently of the C++ code: quartiles, medians and geometric means by Python's statistics
module, signed-rank p-values by enumerating every sign assignment (exact cases) or from the
definition of the normal approximation with statistics.NormalDist, ranks by counting.

    tests/statistics/make_cases.py > tests/statistics/statistics_cases.inc
"""
import itertools
import math
import random
import statistics

SAMPLES = [
    [7.0],
    [3.0, 1.0, 2.0],
    [1.0, 2.0, 3.0, 4.0],
    [10.0, -2.5, 7.25, 7.25, 0.0, 99.0, 3.5],
    [float(x) for x in random.Random(7).choices(range(1000), k=101)],
]

DIFFERENCES = [
    ("eight_untied_and_a_zero", [1.5, -0.5, 2, 3, -4, 6, 7, 0, 8]),
    ("all_positive", [float(k) for k in range(1, 11)]),
    ("one_difference", [3.0]),
    ("only_zeros", [0.0, 0.0, 0.0]),
    ("ties_and_zeros", [1, 1, -1, 2, 2, 3, -3, 4, 0, 0, 5, 5, 5, -6]),
    ("fifty_five_untied", [float(k if k % 3 else -k) for k in range(1, 56)]),
    ("sixty_with_ties", [float(x) for x in random.Random(11).choices(range(-20, 41), k=60)]),
]


def ranks_of_magnitudes(values):
    magnitudes = [abs(v) for v in values]
    return [sum(1 for m in magnitudes if m < own) + (sum(1 for m in magnitudes if m == own) + 1) / 2
            for own in magnitudes]


def signed_rank(differences):
    nonzero = [d for d in differences if d != 0]
    ranks = ranks_of_magnitudes(nonzero)
    w_plus = sum(r for d, r in zip(nonzero, ranks) if d > 0)
    w_minus = sum(r for d, r in zip(nonzero, ranks) if d < 0)
    n = len(nonzero)
    if n == 0:
        return dict(zeros=len(differences), w_plus=0, w_minus=0, exact=True, p=1.0, r=0.0)
    r = (w_plus - w_minus) / (w_plus + w_minus)
    tied = len(set(abs(d) for d in nonzero)) < n
    if n <= 50 and not tied:
        # Every one of the 2^n sign assignments of the ranks 1..n.
        sums = [sum(rank for rank, sign in zip(range(1, n + 1), signs) if sign)
                for signs in itertools.product((False, True), repeat=n)]
        low = sum(1 for s in sums if s <= w_plus) / len(sums)
        high = sum(1 for s in sums if s >= w_plus) / len(sums)
        return dict(zeros=len(differences) - n, w_plus=w_plus, w_minus=w_minus, exact=True,
                    p=min(1.0, 2 * min(low, high)), r=r)
    groups = [sum(1 for d in nonzero if abs(d) == m) for m in set(abs(d) for d in nonzero)]
    variance = n * (n + 1) * (2 * n + 1) / 24 - sum(t ** 3 - t for t in groups) / 48
    distance = max(0.0, abs(w_plus - n * (n + 1) / 4) - 0.5)
    p = 2 * (1 - statistics.NormalDist().cdf(distance / math.sqrt(variance)))
    return dict(zeros=len(differences) - n, w_plus=w_plus, w_minus=w_minus, exact=False,
                p=min(1.0, p), r=r)


def numbers(values):
    return "{" + ", ".join(repr(float(v)) for v in values) + "}"


print("// Written by make_cases.py; do not edit.")
print("const SummaryCase kSummaryCases[] = {")
for sample in SAMPLES:
    if len(sample) == 1:
        q1 = q3 = sample[0]
    else:
        q1, _, q3 = statistics.quantiles(sample, n=4, method="inclusive")
    print(f"    {{{numbers(sample)}, {min(sample)!r}, {q1!r}, {statistics.median(sample)!r}, "
          f"{q3!r}, {max(sample)!r}, {statistics.fmean(sample)!r}}},")
print("};")

print("const GeometricMeanCase kGeometricMeanCases[] = {")
for sample in SAMPLES:
    positive = [abs(v) for v in sample if v != 0]
    print(f"    {{{numbers(positive)}, {statistics.geometric_mean(positive)!r}}},")
print("};")

print("const SignedRankCase kSignedRankCases[] = {")
for name, differences in DIFFERENCES:
    t = signed_rank(differences)
    print(f'    {{"{name}", {numbers(differences)}, {t["zeros"]}, {float(t["w_plus"])!r}, '
          f'{float(t["w_minus"])!r}, {"true" if t["exact"] else "false"}, {t["p"]!r}, '
          f'{t["r"]!r}}},')
print("};")
