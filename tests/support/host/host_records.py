#!/usr/bin/env python3
"""Checks what a telemetry collector of host_servers.py received.

  host_records.py LOG NAME RESULT

LOG holds one posted body per line (a JSON array of records). Succeeds when
exactly one record is named NAME and its text field "result" is RESULT;
otherwise prints what was received under that name and fails.
"""
import json
import sys


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    log, name, result = argv
    found = []
    try:
        with open(log, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if not line:
                    continue
                for record in json.loads(line):
                    if record.get("LogName") == name:
                        found.append(record.get("~", {}).get("s@result"))
    except (OSError, ValueError) as error:
        print("cannot read %s: %s" % (log, error))
        return 1
    if found == [result]:
        return 0
    print("%s records with result: %s (wanted exactly one with %s)" % (name, found, result))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
