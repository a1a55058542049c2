#!/usr/bin/env python3
"""Finds the instructions of a module file that a Pentium Pro cannot run.

    instruction_floor.py --objdump OBJDUMP --nm NM [--symbols FILE] MODULE

The floor is the P6 instruction set as the Pentium Pro has it: the integer
instructions with cmov, and the x87 unit with fcomi and fcmov. MMX, SSE and
everything later are beyond it: any instruction on an MMX, XMM, YMM, ZMM or
mask register, and the listed instructions of later extensions that use none
of those (fences, prefetches, FXSAVE, FISTTP, the newer bit counts and so
on). endbr32 is a hint that the P6 runs as a no-op, so it stays below.

The one allowance: the module's floating-point guard reads and writes MXCSR
(stmxcsr, ldmxcsr) after CPUID has reported SSE, so those two instructions
are allowed in the guard's one function and nowhere else.

Every function with an instruction beyond the floor is one line on standard
output: the module, the function and its instructions. A stripped MODULE is
named from SYMBOLS, a link of the same code that kept its symbol table; the
two must hold the same code. Exit status 0 when nothing is beyond the floor,
1 when something is, 2 when the file cannot be read.
"""
import argparse
import bisect
import re
import subprocess
import sys

BEYOND_REGISTERS = re.compile(r"%(?:[xyz]mm[0-9]+|mm[0-7]|k[0-7])\b")
BEYOND_MNEMONICS = re.compile(
    r"^(?:emms|femms|[slm]fence|clflush\w*|clwb|movnti\w*|prefetch\w*|fxsave\w*|fxrstor\w*"
    r"|xsave\w*|xrstor\w*|xgetbv|xsetbv|fisttp\w*|monitor|mwait|popcnt\w*|lzcnt\w*|tzcnt\w*"
    r"|movbe\w*|crc32\w*|rdtscp|sysenter|sysexit|rdrand\w*|rdseed\w*|andn\w*|bextr\w*|blsi\w*"
    r"|blsmsk\w*|blsr\w*|bzhi\w*|pdep\w*|pext\w*|mulx\w*|rorx\w*|sarx\w*|shlx\w*|shrx\w*"
    r"|adcx\w*|adox\w*|vzero\w*|ldmxcsr|stmxcsr)$")
GUARD_FUNCTIONS = ("run_in_module_environment",)
GUARD_INSTRUCTIONS = ("ldmxcsr", "stmxcsr")
# "  6a281000:\tmnemonic operands"
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\t(\S+)(?:\s+(.*))?$")


class Unreadable(Exception):
    pass


def run(command):
    try:
        done = subprocess.run(command, capture_output=True, text=True, check=False)
    except OSError as error:
        raise Unreadable(f"{command[0]}: {error.strerror}") from error
    if done.returncode != 0:
        first = (done.stderr.strip().splitlines() or ["failed"])[0]
        raise Unreadable(f"{command[0]} {command[-1]}: {first}")
    return done.stdout


def code_of(objdump, path):
    """The bytes of the file's code section, as objdump shows them."""
    dump = run([objdump, "-s", "-j", ".text", path])
    return [line for line in dump.splitlines() if line.startswith(" ")]


def functions_of(nm, path):
    """Sorted (address, name) pairs of the file's code symbols."""
    symbols = []
    for line in run([nm, "-n", "-C", "--defined-only", path]).splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in ("t", "T", "W", "w"):
            symbols.append((int(parts[0], 16), parts[2]))
    return symbols


def beyond_floor(mnemonic, operands):
    # A prefix (rep, lock, data16) is its own word; what follows it decides.
    return bool(BEYOND_MNEMONICS.match(mnemonic) or BEYOND_REGISTERS.search(operands or ""))


def faults(args):
    listing = run([args.objdump, "-d", "--no-show-raw-insn", args.module])
    symbols_file = args.symbols or args.module
    if args.symbols and code_of(args.objdump, args.symbols) != code_of(args.objdump, args.module):
        raise Unreadable(f"{args.symbols}: not the code of {args.module}")
    symbols = functions_of(args.nm, symbols_file)
    addresses = [address for address, _ in symbols]

    found = {}  # function -> instructions beyond the floor, in order of first use
    for line in listing.splitlines():
        m = INSTRUCTION.match(line)
        if not m:
            continue
        address, mnemonic, operands = int(m.group(1), 16), m.group(2), m.group(3)
        if mnemonic in ("rep", "repz", "repnz", "lock", "data16", "addr16") and operands:
            mnemonic, _, operands = operands.partition(" ")
        if not beyond_floor(mnemonic, operands):
            continue
        at = bisect.bisect_right(addresses, address) - 1
        function = symbols[at][1] if at >= 0 else "code before any symbol"
        base = function.split("(")[0].split("::")[-1]
        if base in GUARD_FUNCTIONS and mnemonic in GUARD_INSTRUCTIONS:
            continue
        found.setdefault(function, {}).setdefault(mnemonic, 0)
        found[function][mnemonic] += 1
    return [
        f"{args.module}: {function} uses "
        + ", ".join(f"{m}" + (f" ({n}x)" if n > 1 else "") for m, n in used.items())
        + ", beyond the Pentium Pro"
        for function, used in found.items()
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--symbols")
    parser.add_argument("module")
    args = parser.parse_args()
    try:
        lines = faults(args)
    except Unreadable as error:
        print(f"instruction_floor: {error}")
        return 2
    for line in lines:
        print(line)
    return 1 if lines else 0


if __name__ == "__main__":
    sys.exit(main())
