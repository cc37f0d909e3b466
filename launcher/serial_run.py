# The serial run: the job in this process, as `python -u -c 'import tarnwick'`
# runs it, in __main__.

import sys

from job import JobListing, eager_exec, hiding_hook, job_code, lost_race
from records import RunRecord
from report import strays_text
from stop_line import StopLine
from streams import write


# The names `python -c` gives __main__; the launcher's own go before the
# import runs there.
MAIN_NAMES = ('__annotations__', '__builtins__', '__doc__', '__loader__',
              '__name__', '__package__', '__spec__')


def run_serial(roots, names=None, strays=()):
    """`import tarnwick` with sys.argv ['-c'] + roots, compiled as
    "<string>" and run in __main__, which then holds no name of the
    launcher's.  A failure propagates: the interpreter reports it (without
    the launcher's entries) and picks the exit status.  With names (from
    --skip-strays) the job's listing is answered with them (JobListing),
    and the entries left out, strays, are listed on stderr at the end,
    after the report of a failure too."""
    system = sys
    hiding = hiding_hook
    lost = lost_race
    tell = StopLine().tell
    keep = MAIN_NAMES
    execute = eager_exec
    put = write
    listing = None if names is None else JobListing(roots, names)
    end = strays_text(RunRecord('serial', roots, len(names or ()), False, strays))
    own = system._getframe().f_code.co_filename
    namespace = system.modules['__main__'].__dict__
    code = job_code()
    system.argv[:] = ['-c'] + roots

    def tell_all(tb):
        tell(tb)
        if end:
            put(system.stderr, end)
    # A job whose os.makedirs found a folder of the output tree made by
    # another process a moment after its test (a shard started beside it)
    # has printed nothing yet: it runs again, from a fresh namespace.
    raced = []
    while True:
        for name in list(namespace):
            if name not in keep:
                del namespace[name]
        if '__loader__' in namespace:
            frozen = system.modules.get('_frozen_importlib')
            namespace['__loader__'] = getattr(frozen, 'BuiltinImporter', None)
        # Either way the job's import is made from this frame: with adds
        # none, so the job runs at the depth it has without the listing.
        try:
            if listing is None:
                execute(code, namespace)
            else:
                with listing:
                    execute(code, namespace)
            break
        except BaseException:
            folder = lost(roots, system.exc_info()[1], raced)
            if folder is None:
                system.excepthook = hiding(own, system.excepthook,
                                           system.version_info[0] >= 3, tell_all)
                raise
            raced.append(folder)
        if hasattr(system, 'exc_clear'):
            system.exc_clear()
    if end:
        put(system.stderr, end)
