"""Child side: a failed import tried again, with and without the position.

``python repeated_failures.py REPORT``: six imports that fail at lines 7
and 8, with the settings attribute alternating; REPORT gets the name and
line of each traceback entry and which entries share a code object.
"""

import json
import sys
import types

report = sys.argv[1]
settings = types.ModuleType('_tarnwick_runtime')
sys.modules['_tarnwick_runtime'] = settings
codes, names = [], []
for shown, argv in [(False, []), (True, []), (False, []), (True, []),
                    (False, ['in']), (True, ['in'])]:
    settings.cline_in_traceback = shown
    sys.argv[1:] = argv
    sys.modules.pop('tarnwick', None)
    try:
        import tarnwick
    except IndexError:
        entry = sys.exc_info()[2].tb_next
        codes.append(entry.tb_frame.f_code)
        names.append([entry.tb_lineno, entry.tb_frame.f_code.co_name])
same = [[a is b for b in codes] for a in codes]
with open(report, 'w') as handle:
    json.dump({'names': names, 'same': same}, handle)
