"""What the parts of the benchmark share: where things are, and how it
reports progress and gives up."""

import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
ORACLE = os.path.join(REPO, 'tests', 'oracle_job.py')


def die(msg):
    sys.stderr.write('bench: %s\n' % msg)
    sys.exit(2)


def log(msg):
    sys.stderr.write('[bench] %s\n' % msg)
    sys.stderr.flush()


def need_tool(name, package):
    if shutil.which(name) is None:
        die('the benchmark needs %s, which is not on PATH (Debian: apt-get install -y %s)' % (name, package))
