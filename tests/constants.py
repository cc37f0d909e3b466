"""Names and sample bytes the driver (harness.py and the test files) and the
child side (job_child.py, child_support.py and the other child files) share.

Works on 2.7 and 3.x: the children import it too.
"""

import os
import re

# The folder of the tests, and the files in it that the children run.
HERE = os.path.dirname(os.path.abspath(__file__))
ORACLE = os.path.join(HERE, 'oracle_job.py')
CHILD = os.path.join(HERE, 'job_child.py')
MODULE_SOURCES = os.path.join(os.path.dirname(HERE), 'module')


def declared(header, name):
    """The text of the string constant ``name`` that the module declares in
    ``header`` (of module/), so that the tests cannot drift from it."""
    path = os.path.join(MODULE_SOURCES, header)
    pattern = re.compile(r'\bconst char %s\[\] = "([^"\\]*)";' % name)
    with open(path) as handle:
        found = pattern.search(handle.read())
    if not found:
        raise RuntimeError('no %s in %s' % (name, path))
    return found.group(1)


# The file name and function name of the module's traceback entries.
JOB_FILE = declared('failure.h', 'kJobSourceName')
JOB_FUNCTION = declared('module_init.h', 'kInitFunctionName')
# The implementation file an entry names when it shows its position.
IMPL_FILE = declared('failure.h', 'kImplSourceName')
# A traceback entry's function name when it shows the implementation
# position (a regular expression; the group is the line in the module's
# source).
SHOWN_NAME = r'%s \(%s:(\d+)\)\Z' % (re.escape(JOB_FUNCTION),
                                      re.escape(IMPL_FILE))
# The runtime-settings module whose ``cline_in_traceback`` decides whether
# the module's entries show their implementation position.
SETTINGS = declared('module_init.h', 'kSettingsModuleName')

# Annotation templates: ``.format(base, label)``.  XML has one object with a
# name; XML_LINE is the same document ending in a newline; TWO_OBJECTS_XML
# has two objects whose names hold the label.
XML = ('<annotation><filename>{0}.jpg</filename><object>'
       '<name>{1}</name><pose>Left</pose></object></annotation>')
XML_LINE = XML + '\n'
TWO_OBJECTS_XML = (
    '<annotation><filename>{0}.jpg</filename><object><name>Big {1}</name>'
    '<pose>Left</pose></object><object><name>{1} Part</name></object>'
    '</annotation>')

# An image's bytes: a JPEG's start and end markers around bytes that are not
# text.
JPG = b'\xff\xd8\xff\xe0\x00\x10JFIF\x00 image \x00\xff bytes \xff\xd9'

# The output folders as the tests' tree snapshots show them.
OUT_DIRS = {'out': ('dir',), 'out/JPEGImages': ('dir',),
            'out/Annotations': ('dir',)}
