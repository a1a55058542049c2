#!/usr/bin/env python3
"""Packs the release archive: one folder, tolvane/, holding the module file,
its res/ folder, the user guide and the licence.

    pack.py --module FILE --res DIR --guide FILE --license FILE --zip OUT

The same inputs give the same bytes from any folder on any machine: entries
in a fixed order, each with a fixed time, the permission bits alone and no
extra fields (no owner, no access or change times). The archive is written
under a temporary name and renamed at the end, so a failure leaves nothing
half-written behind.
"""
import argparse
import os
import stat
import sys
import zipfile

FIXED_TIME = (2000, 1, 1, 0, 0, 0)
TOP = "tolvane"


def entries(args):
    """(name in the archive, file) pairs, sorted by name."""
    out = [
        (f"{TOP}/tolvane.cdl", args.module),
        (f"{TOP}/USER_GUIDE.md", args.guide),
        (f"{TOP}/LICENSE", args.license),
    ]
    for folder, dirs, files in os.walk(args.res):
        dirs.sort()
        for name in files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, args.res).replace(os.sep, "/")
            out.append((f"{TOP}/res/{rel}", path))
    return sorted(out)


def pack(args):
    part = args.zip + ".part"
    try:
        with zipfile.ZipFile(part, "w") as archive:
            for name, path in entries(args):
                mode = os.stat(path).st_mode
                if not stat.S_ISREG(mode):
                    raise OSError(f"{path}: not a regular file")
                info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
                info.create_system = 3  # Unix, so the permission bits are read
                info.external_attr = (stat.S_IFREG | (0o755 if mode & 0o111 else 0o644)) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    archive.writestr(info, f.read(), compresslevel=9)
        os.replace(part, args.zip)
    except OSError as e:
        if os.path.exists(part):
            os.remove(part)
        print(f"pack.py: {e}", file=sys.stderr)
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser(description="Packs the release archive.")
    for option in ("--module", "--res", "--guide", "--license", "--zip"):
        parser.add_argument(option, required=True)
    return pack(parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
