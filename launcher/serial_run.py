# The serial run: the job in this process, as `python -u -c 'import tarnwick'`
# runs it, in __main__.

import sys

from job import eager_exec, hiding_hook, job_code
from stop_line import StopLine
from streams import write
from whole_samples import SerialSamples


# The names `python -c` gives __main__; the launcher's own go before the
# import runs there.
MAIN_NAMES = ('__annotations__', '__builtins__', '__doc__', '__loader__',
              '__name__', '__package__', '__spec__')


def run_serial(roots):
    """`import tarnwick` with sys.argv ['-c'] + roots, compiled as
    "<string>" and run in __main__, which then holds no name of the
    launcher's.  A failure propagates: the interpreter reports it (without
    the launcher's entries) and picks the exit status; before that, the
    files of the sample the job was in go where it wrote them, and the
    launcher's names are back in __main__ for that.  SIGTERM stops the job
    the same way, then ends the run by SIGTERM (SerialSamples)."""
    system = sys
    hiding = hiding_hook
    tell = StopLine().tell
    put = write
    keep = MAIN_NAMES
    execute = eager_exec
    own = system._getframe().f_code.co_filename
    namespace = system.modules['__main__'].__dict__
    code = job_code()
    samples = SerialSamples(roots)
    launcher = dict(namespace)
    system.argv[:] = ['-c'] + roots
    for name in list(namespace):
        if name not in keep:
            del namespace[name]
    if '__loader__' in namespace:
        frozen = system.modules.get('_frozen_importlib')
        namespace['__loader__'] = getattr(frozen, 'BuiltinImporter', None)
    samples.begin()
    try:
        execute(code, namespace)
    except BaseException:
        error = system.exc_info()
        removed = None
        while removed is None:
            # A signal that comes as the job ends may raise anywhere: it
            # decides nothing, and the files still go.
            try:
                removed = samples.failed(error, namespace, launcher)
            except BaseException:
                samples.late(system.exc_info()[0])

        def tell_all(tb):
            tell(tb)
            if removed:
                put(system.stderr, removed)
        system.excepthook = hiding(own, system.excepthook,
                                   system.version_info[0] >= 3, tell_all)
        if system.exc_info()[1] is not error[1]:
            samples.throw(error)
        raise
    samples.done()
