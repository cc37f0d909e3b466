# The line after a failed job's traceback that tells where it stopped.

import os
import sys

from settings import (JOB_FILE, JOB_FUNCTION, LINE_COUNT_NAMES, LINE_FOR_EACH_POSITION,
                      LINE_MAKE_JPG_OUT_DIR, LINE_MAKE_OUT_DIR, LINE_MAKE_XML_OUT_DIR,
                      LINE_PRINT_PROGRESS, LINE_TEST_JPG_OUT_DIR, LINE_TEST_OUT_DIR,
                      LINE_TEST_XML_OUT_DIR)
from streams import shown, write


class StopLine(object):
    """The line after a failed job's traceback that tells where it stopped,
    from the job's traceback entry: its statement line, and its namespace
    (the failed module's) as it was then.

    Its calls find everything they use through self: they run when
    __main__ no longer holds the launcher's names."""

    # The job's statement lines: the output tree and the folder each of
    # its lines makes, the listing of the input, the position loop, and
    # the last line of the loop's body.
    TREE_LAST = LINE_MAKE_XML_OUT_DIR
    TREE_FOLDERS = {LINE_TEST_OUT_DIR: 'out_dir', LINE_MAKE_OUT_DIR: 'out_dir',
                    LINE_TEST_JPG_OUT_DIR: 'jpg_out_dir',
                    LINE_MAKE_JPG_OUT_DIR: 'jpg_out_dir',
                    LINE_TEST_XML_OUT_DIR: 'xml_out_dir',
                    LINE_MAKE_XML_OUT_DIR: 'xml_out_dir'}
    LISTING_LAST = LINE_COUNT_NAMES
    POSITION_LOOP = LINE_FOR_EACH_POSITION
    LOOP_LAST = LINE_PRINT_PROGRESS
    JOB_FILE, JOB_FUNCTION = JOB_FILE, JOB_FUNCTION

    def __init__(self, first=0, total=None):
        # A worker's job converts a part of the run's samples: its sample
        # at position p is the run's first + p, of total (None: the job's
        # own count).
        self.first = first
        self.total = total
        self.sys = sys
        self.write = write
        self.shown = shown
        self.join = os.path.join
        self.texts = (str,) if sys.version_info[0] >= 3 else (str, type(u''))
        self.counts = ((int,) if sys.version_info[0] >= 3
                       else (int, type(sys.maxsize + 1)))

    def tell(self, tb):
        """Writes the line for the job's entry in tb, if it has one.
        Whatever the namespace holds, this raises nothing."""
        try:
            text = self.describe(tb)
            if text is not None:
                self.write(self.sys.stderr, text + '\n')
        except Exception:
            pass

    def describe(self, tb):
        """The line for the job's entry in tb, or None."""
        entry = self.job_entry(tb)
        return None if entry is None else self.line(*entry)

    def failed_sample(self, tb):
        """The position in the job's listing of the sample the job's entry
        in tb failed at, or None when it failed elsewhere."""
        entry = self.job_entry(tb)
        if entry is None:
            return None
        line, namespace = entry
        if (type(line) is not int or type(namespace) is not dict
                or not self.LISTING_LAST < line <= self.LOOP_LAST
                or line == self.POSITION_LOOP):
            return None
        position = self.count(namespace.get('i'))
        num = self.count(namespace.get('num'))
        if position is None or num is None or not 0 <= position < num:
            return None
        return position

    def finished_before(self, tb):
        """How many samples the job finished before the failure in tb, as
        its statement line and position tell: None when tb has no entry of
        the job's or the namespace does not tell."""
        entry = self.job_entry(tb)
        if entry is None:
            return None
        line, namespace = entry
        if type(line) is not int or type(namespace) is not dict:
            return None
        if line <= self.LISTING_LAST:
            return 0
        if line > self.LOOP_LAST:
            return self.count(namespace.get('num'))
        if 'i' not in namespace:
            return 0
        position = self.count(namespace.get('i'))
        if position is not None and line == self.POSITION_LOOP:
            # The loop's step after sample i failed.
            position += 1
        return position

    def numbered(self, position, num):
        """(K, N) for the job's sample at position of num."""
        if self.total is None:
            return position + 1, num
        return self.first + position + 1, self.total

    def job_entry(self, tb):
        """The statement line and the namespace of the job's entry in tb,
        or None."""
        while tb is not None:
            code = tb.tb_frame.f_code
            if (code.co_filename == self.JOB_FILE
                    and (code.co_name == self.JOB_FUNCTION
                         or code.co_name.startswith(self.JOB_FUNCTION + ' ('))):
                return tb.tb_lineno, tb.tb_frame.f_globals
            tb = tb.tb_next
        return None

    def text(self, value):
        """value when it is a plain string, else None."""
        return value if type(value) in self.texts else None

    def count(self, value):
        """value when it is a plain integer, else None."""
        return value if type(value) in self.counts else None

    def sample(self, namespace, position, label):
        """'LABEL sample K/N, ANNOTATION' for the sample at position, or
        None when the namespace does not tell it.  The annotation is the
        listing's entry joined to its folder: until line 28 has run, the
        path variables still hold the previous sample's."""
        num = self.count(namespace.get('num'))
        if num is None or position is None or not 0 <= position < num:
            return None
        text = '%s sample %d/%d' % ((label,) + self.numbered(position, num))
        names = namespace.get('names')
        folder = self.text(namespace.get('xml_in_dir'))
        if type(names) in (list, tuple) and position < len(names):
            name = self.text(names[position])
            if folder is not None and name is not None:
                try:
                    text += ', ' + self.shown(self.join(folder, name))
                except Exception:
                    pass
        return text

    def line(self, line, namespace):
        """The text for a failure at statement line in namespace."""
        if type(line) is not int or type(namespace) is not dict:
            return 'tarnwick: stopped in the job'
        if line <= self.TREE_LAST:
            folder = self.text(namespace.get(self.TREE_FOLDERS.get(line)))
            if folder is not None:
                return 'tarnwick: stopped at the output tree, ' + self.shown(folder)
            return 'tarnwick: stopped at the output tree'
        if line <= self.LISTING_LAST:
            folder = self.text(namespace.get('xml_in_dir'))
            if folder is not None:
                return 'tarnwick: stopped at the listing of ' + self.shown(folder)
            return 'tarnwick: stopped at the listing of the input'
        if line == self.POSITION_LOOP:
            return self.next_position(namespace)
        if line <= self.LOOP_LAST:
            text = self.sample(namespace, self.count(namespace.get('i')),
                               'stopped at')
            return 'tarnwick: ' + (text or 'stopped at a sample')
        return 'tarnwick: stopped at statement line %d' % line

    def next_position(self, namespace):
        """The text for a failure of the position loop's step: the sample
        it was about to start (the one after i, or the first while i is
        unset), or the loop's end after the last one."""
        if 'i' not in namespace:
            position = 0
        else:
            position = self.count(namespace.get('i'))
            if position is not None:
                position += 1
        text = self.sample(namespace, position, 'stopped before')
        if text is not None:
            return 'tarnwick: ' + text
        num = self.count(namespace.get('num'))
        if num is not None and position == num:
            if num:
                return ('tarnwick: stopped after the last sample, %d/%d'
                        % self.numbered(num - 1, num))
            return 'tarnwick: stopped at the loop over the samples, none listed'
        return 'tarnwick: stopped at the loop over the samples'
