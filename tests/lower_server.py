"""Lowercases texts as this interpreter does, for the test driver.

Reads one JSON list of texts per line on stdin and answers each with the
list lowercased, one JSON line on stdout.
"""

import json
import sys

for line in iter(sys.stdin.readline, ''):
    sys.stdout.write(json.dumps([t.lower() for t in json.loads(line)]) + '\n')
    sys.stdout.flush()
