#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the table of correctly rounded cosines and sines that
cosine_sine_test checks the tool against, from bc (GNU bc -l, decimal
fixed point at more than a hundred digits past the angle's own), and checks
every value against mpmath at 2000 bits. Neither shares code with MPFR.

  tests/make_cosine_sine_table.py DEGREES_FILE > tests/cosine_sine_table.txt

DEGREES_FILE holds one angle in degrees a line, as Python reads a float;
lines that start with '#' are copied into the table as comments. Needs bc
and python3-mpmath (Debian). Each table line is

  degrees  theta  cos(theta)  sin(theta)

with theta = degrees * -0.017453292519943295 rounded to double, and the last
three as the 16 hexadecimal digits of the double's bits.
"""

import decimal
import fractions
import os
import struct
import subprocess
import sys

import mpmath

RADIANS_PER_DEGREE_TURNED = -0.017453292519943295


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def bc_cos_sin(theta):
    """cos and sin of the double theta, nearest double, by bc."""
    exact = decimal.Decimal(theta)  # the double's exact decimal value
    fraction_digits = max(0, -exact.as_tuple().exponent)
    scale = fraction_digits + 120
    program = (f"scale={scale}\nx={exact:f}\nc(x)\ns(x)\n")
    out = subprocess.run(["bc", "-lq"], input=program, capture_output=True,
                         text=True, check=True,
                         env=dict(os.environ, BC_LINE_LENGTH="0")).stdout
    c_text, s_text = out.split()
    # float() of a decimal string rounds once, to nearest, subnormals too.
    return float(c_text), float(s_text)


def mpmath_cos_sin(theta):
    mpmath.mp.prec = 2000
    x = mpmath.mpf(theta)
    result = []
    for value in (mpmath.cos(x), mpmath.sin(x)):
        sign, man, exp, _ = value._mpf_
        exact = fractions.Fraction(int(man)) * fractions.Fraction(2) ** exp
        # float() of a fraction rounds once, to nearest; -0 keeps its sign.
        result.append(-float(exact) if sign else float(exact))
    return tuple(result)


def main():
    print("# degrees theta cos(theta) sin(theta); the last three as double "
          "bits, correctly rounded (written by make_cosine_sine_table.py)")
    with open(sys.argv[1], encoding="ascii") as lines:
        for line in lines:
            line = line.strip()
            if not line:
                continue
            if line.startswith("#"):
                print(line)
                continue
            degrees = float(line)
            theta = degrees * RADIANS_PER_DEGREE_TURNED
            c, s = bc_cos_sin(theta)
            check = mpmath_cos_sin(theta)
            if theta == 0.0:
                # Neither tool has a signed zero; sin(-0) is -0, exactly.
                s = theta
                check = (check[0], theta)
            if (bits(c), bits(s)) != (bits(check[0]), bits(check[1])):
                sys.exit(f"bc and mpmath disagree at {line}: {c!r} {s!r} "
                         f"against {check[0]!r} {check[1]!r}")
            print(f"{line} {bits(theta):016x} {bits(c):016x} {bits(s):016x}")


if __name__ == "__main__":
    main()
