# What a split run's worker tells the launcher, one message a line on its
# stdout: "done POS" for a finished sample, "fail POS SIZE SUMMARY_SIZE"
# followed by its report and the summary of the exception, "end" when it
# has done its part.  POS is the sample's position in the run's order.
# The job's own output never goes down this pipe: a name can hold any
# byte, so a worker tells the samples by count, never by what was printed.

import sys

# Set in a worker's environment: the script runs as a worker instead of
# reading a command line.  The worker takes it out again.
WORKER_ENV = 'TARNWICK_WORKER'

END = b'end\n'


def done_message(position):
    return b'done %d\n' % position


def failure_message(position, report, summary):
    return b'fail %d %d %d\n' % (position, len(report), len(summary)) + report + summary


class Messages(object):
    """A worker's messages, read as they come: feed() the bytes read."""

    def __init__(self):
        self.buffer = b''

    def feed(self, data):
        """The messages data completes: ('done', POS), ('fail', POS,
        REPORT, SUMMARY) with the report as bytes and the summary as text,
        ('end',), and ('unexpected', LINE) for a line that is none of
        them (the launcher must not take it apart further)."""
        self.buffer += data
        messages = []
        while True:
            end = self.buffer.find(b'\n')
            if end < 0:
                break
            line = self.buffer[:end]
            words = line.split(b' ')
            if words[0] == b'fail' and len(words) == 4 and all(w.isdigit() for w in words[1:]):
                sizes = int(words[2]), int(words[3])
                body = end + 1
                if len(self.buffer) < body + sizes[0] + sizes[1]:
                    break
                text = self.buffer[body:body + sizes[0]]
                summary = self.buffer[body + sizes[0]:body + sizes[0] + sizes[1]]
                if sys.version_info[0] >= 3:
                    summary = summary.decode('utf-8', 'surrogateescape')
                messages.append(('fail', int(words[1]), text, summary))
                self.buffer = self.buffer[body + sizes[0] + sizes[1]:]
                continue
            if len(words) == 2 and words[0] == b'done' and words[1].isdigit():
                messages.append(('done', int(words[1])))
            elif line == b'end':
                messages.append(('end',))
            else:
                messages.append(('unexpected', line))
            self.buffer = self.buffer[end + 1:]
        return messages
