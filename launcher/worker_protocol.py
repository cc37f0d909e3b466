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
        # Taken apart by offsets into one buffer, not cut after each
        # message: a read can bring thousands.
        buffer = self.buffer + data if self.buffer else data
        messages = []
        start = 0
        while True:
            end = buffer.find(b'\n', start)
            if end < 0:
                break
            line = buffer[start:end]
            if line[:5] == b'done ' and line[5:].isdigit():
                messages.append(('done', int(line[5:])))
                start = end + 1
                continue
            words = line.split(b' ')
            if words[0] == b'fail' and len(words) == 4 and all(w.isdigit() for w in words[1:]):
                sizes = int(words[2]), int(words[3])
                body = end + 1
                if len(buffer) < body + sizes[0] + sizes[1]:
                    break
                text = buffer[body:body + sizes[0]]
                summary = buffer[body + sizes[0]:body + sizes[0] + sizes[1]]
                if sys.version_info[0] >= 3:
                    summary = summary.decode('utf-8', 'surrogateescape')
                messages.append(('fail', int(words[1]), text, summary))
                start = body + sizes[0] + sizes[1]
                continue
            if line == b'end':
                messages.append(('end',))
            else:
                messages.append(('unexpected', line))
            start = end + 1
        self.buffer = buffer[start:]
        return messages
