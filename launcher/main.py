# tarnwick - copy a detection dataset with lowercased labels.
#
# Runs the job in this interpreter as `python -u -c 'import tarnwick' IN_ROOT
# OUT_ROOT` does: sys.argv is ['-c', IN_ROOT, OUT_ROOT], the current folder
# comes first on the import path, and the statement is compiled as
# "<string>".  Unlike -c, the import is eager whatever the interpreter's
# lazy-import setting: a lazy one would run no job.  The module file is
# looked for in MODULEDIR (relative to this script's folder, or absolute),
# which then goes on the import path right after the current folder; when
# it is not there, or MODULEDIR is empty, the interpreter's site-packages
# provide it.
#
# The build joins the modules of launcher/ into one script whose first
# line names the interpreter the module was built for, followed by -u; an
# installer that rewrites "#!python" leaves -u out, and then, on Python 3,
# the launcher makes sys.stdout and sys.stderr what -u would have made
# them.  Python 2.7 needs the -u of the first line: its files cannot be
# switched afterwards.
#
# Before anything is created, IN_ROOT must be a folder holding an
# Annotations folder that can be listed and a JPEGImages folder that can be
# searched, and OUT_ROOT, where the job's os.makedirs would put it, must be
# neither IN_ROOT, nor inside it, nor hold it; nor may any path the job
# writes into (OUT_ROOT's two folders, the entries in them) lead into
# IN_ROOT, nor a file it writes be a link or a hard link of an input file.
# With --link-images the job's shutil.copy hard-links each image instead.
# When the job fails, a line after the traceback names where it
# stopped: the sample (its position and the annotation it was listed as),
# or the step before the samples.  With --skip-strays the entries of
# Annotations that cannot be annotations are left out of the listing the
# run takes, and listed at its end.  Every run ends with a summary on
# stderr, and with --report its JSON report.
#
# Runs on Python 2.7 and 3.x, with the standard library only.

import os
import sys

from check_run import check_dataset
from image_links import LINK_ENV, ImageLinks, check_file_system
from job import set_import_path, unbuffer
from options import parse
from roots import check_input, check_output
from serial_run import run_serial
from split_run import is_split, run_split
from strays import split_strays
from summarize import summarize
from streams import fill_closed_standard_fds
from worker_main import work
from worker_protocol import WORKER_ENV
from write_targets import check_write_targets


# The command, at the top level of the script: the serial run's job runs
# at the stack depth it had as the script's own statements.  run_serial,
# work (a split run's worker) and check_dataset (its stand-in of the job's
# import) are each called from here, and each imports from its own frame:
# the job's recursive calls have the same room in all three.
if __name__ == '__main__':
    if WORKER_ENV in os.environ:
        work(__file__)
    options = parse(sys.argv[1:])
    if options.summarize:
        summarize(options)
    # The serial run keeps them as the interpreter's command has them: its
    # files may take a closed number, as under `python -c`.
    if is_split(options) or (options.check and options.jobs > 1):
        fill_closed_standard_fds()
    names = check_input(options.roots[0])
    strays = []
    if options.skip_strays:
        names, strays = split_strays(options.roots[0], names)
    if options.check:
        if options.link_images:
            # Refused as the run would refuse it, before anything.
            check_file_system(options.roots[0], options.roots[1])
        check_dataset(options.roots[0], names, options.jobs, options, strays)
    check_output(options.roots[0], options.roots[1])
    if options.link_images:
        check_file_system(options.roots[0], options.roots[1])
    check_write_targets(options.roots[0], options.roots[1], names, options.link_images)
    unbuffer()
    set_import_path(__file__)
    if is_split(options):
        # The workers' jobs link too: the environment tells them.
        os.environ.pop(LINK_ENV, None)
        if options.link_images:
            os.environ[LINK_ENV] = '1'
        run_split(options, names, os.path.abspath(__file__), strays)
    if options.link_images:
        ImageLinks().install()
    run_serial(options.roots, options, names, strays)
