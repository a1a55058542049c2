#!/usr/bin/env python3
"""Plays every example scene with `tolvane-bench run --json` and validates each
record against docs/run-record.schema.json; a traced run with --frames too.
Then shows that the schema rejects records with a field missing or wrong.

    check_run_records.py BENCH SCHEMA EXAMPLES_DIR [EMULATOR...]
"""
import copy
import glob
import json
import os
import subprocess
import sys
import tempfile

try:
    import jsonschema
except ImportError:
    print("check_run_records: python3-jsonschema is missing (scripts/setup.sh installs it)")
    sys.exit(1)


def run(bench, emulator, args, out):
    command = emulator + [bench, "run"] + args + ["--json", out]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=240)
    if done.returncode not in (0, 1):
        sys.exit(f"check_run_records: {' '.join(command)} exited {done.returncode}: "
                 f"{done.stderr.decode(errors='replace')}")
    with open(out, encoding="utf-8") as f:
        return json.load(f), done


def main():
    bench, schema_path, examples = sys.argv[1:4]
    emulator = sys.argv[4:]
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft7Validator.check_schema(schema)
    validator = jsonschema.Draft7Validator(schema)
    failures = 0

    def check(name, record):
        nonlocal failures
        errors = sorted(validator.iter_errors(record), key=lambda e: list(e.path))
        for e in errors[:5]:
            print(f"FAIL {name}: {'/'.join(map(str, e.path))}: {e.message[:200]}")
        failures += bool(errors)
        return not errors

    scenes = sorted(glob.glob(os.path.join(examples, "*.json")))
    if not scenes:
        sys.exit(f"check_run_records: no scenes in {examples}")
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "run.json")
        records = {}
        for scene in scenes:
            record, done = run(bench, emulator, [scene], out)
            name = os.path.basename(scene)
            if check(name, record):
                print(f"ok   {name}: {len(record['frames'])} frames, {len(record['events'])} events")
            # The record says what the command said.
            if record["exit_status"] != done.returncode:
                print(f"FAIL {name}: exit_status {record['exit_status']}, the command {done.returncode}")
                failures += 1
            text = done.stdout.decode(errors="replace")
            for e in record["events"]:
                if e["text"] not in text:
                    print(f"FAIL {name}: event not in the text output: {e['text']}")
                    failures += 1
            for line in record["console"] + record["notes"] + record["findings"]:
                if line not in text:
                    print(f"FAIL {name}: line not in the text output: {line}")
                    failures += 1
            records[name] = record

        traced, _ = run(bench, emulator, [scenes[0], "--trace", "--frames", "0:2"], out)
        if check("traced", traced):
            if not traced["trace"] or traced["recorded"] != {"first": 0, "last": 2}:
                print("FAIL traced: no trace or wrong recorded frames")
                failures += 1
            else:
                print(f"ok   traced: {len(traced['trace'])} host calls")

        # Faulty records: each must be rejected.
        sample = max(records.values(), key=lambda r: len({e["type"] for e in r["events"]}))
        if not sample["events"]:
            sys.exit("check_run_records: no example has events")

        def without(key):
            r = copy.deepcopy(sample)
            del r[key]
            return r

        def edit(f):
            r = copy.deepcopy(sample)
            f(r)
            return r

        faulty = {
            "no findings": without("findings"),
            "no outcome": without("outcome"),
            "no actions": without("actions"),
            "unknown outcome": edit(lambda r: r.update(outcome="finished")),
            "action without result": edit(lambda r: r["actions"][0].pop("result")),
            "short matrix": edit(lambda r: r["frames"][0]["objects"][0]["world"].pop()),
            "no angles": edit(lambda r: r["frames"][0]["objects"][0].pop("hpb")),
            "unknown event": edit(lambda r: r["events"][0].update(type="teleported")),
            "event without text": edit(lambda r: r["events"][0].pop("text")),
            "stray field": edit(lambda r: r["events"][0].update(colour="red")),
        }
        for name, record in faulty.items():
            if validator.is_valid(record):
                print(f"FAIL the schema accepts a record with {name}")
                failures += 1
            else:
                print(f"ok   rejected: {name}")
    if failures:
        sys.exit(f"check_run_records: {failures} failures")


if __name__ == "__main__":
    main()
