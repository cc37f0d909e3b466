"""FolderTestCase, the base of every test case: a temporary folder of its
own, and subtests whose children's messages name them; main(), which runs a
test file."""

import contextlib
import functools
import os
import shutil
import sys
import tempfile
import unittest

from .cases import case_label, enter_case, running_case
from .trees import remove


class FolderTestCase(unittest.TestCase):
    """Base with a temporary folder a test, removed after it."""

    maxDiff = None

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        # A child failing in a class's own setUpClass has no test case to
        # name: name the class's setup instead.
        own = cls.__dict__.get('setUpClass')
        if isinstance(own, classmethod):
            cls.setUpClass = classmethod(_named_class_setup(own.__func__))

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix='tarnwick-test-')
        self.addCleanup(shutil.rmtree, self.base, True)
        self.addCleanup(enter_case(self.id()))

    @contextlib.contextmanager
    def subTest(self, *msg, **params):
        """A subtest whose children's messages name it (see current_case)."""
        label = case_label(self, msg[0] if msg else None, params)
        with super(FolderTestCase, self).subTest(*msg, **params):
            with running_case(label):
                yield

    def path(self, *parts):
        return os.path.join(self.base, *parts)

    def fresh(self, name):
        """A new empty scratch folder below the test's base folder."""
        folder = self.path(name)
        if os.path.lexists(folder):
            remove(folder)
        os.makedirs(folder)
        return folder


def _named_class_setup(setup):
    @functools.wraps(setup)
    def named(cls):
        with running_case('%s.%s (setUpClass)' % (cls.__module__,
                                                  cls.__qualname__)):
            setup(cls)
    return named


def main(skip_status=None):
    """Run the calling file's tests.  With ``skip_status``, a run in which
    every test was skipped (nothing here to test with) exits with that
    status instead of 0, for ctest's SKIP_RETURN_CODE."""
    program = unittest.main(verbosity=2, exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    # Skips of whole tests, or of a class in its setUpClass (which runs
    # none of its tests); a subtest's skip (it has a test_case) is not one.
    whole = [test for test, reason in result.skipped
             if getattr(test, 'test_case', None) is None]
    if skip_status is not None and whole and len(whole) >= result.testsRun:
        sys.exit(skip_status)
    sys.exit(0)
