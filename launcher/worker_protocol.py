# What a split run's worker tells the launcher, one message a line on its
# stdout: "done POS" for a finished sample, "fail POS SIZE SUMMARY_SIZE"
# followed by its report and the summary of the exception, "end" when it
# has done its part.  POS is the sample's position in the run's order.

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
        and ('end',)."""
        self.buffer += data
        messages = []
        while True:
            end = self.buffer.find(b'\n')
            if end < 0:
                break
            words = self.buffer[:end].split()
            if words[:1] == [b'fail']:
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
            if words[:1] == [b'done']:
                messages.append(('done', int(words[1])))
            elif words[:1] == [b'end']:
                messages.append(('end',))
            self.buffer = self.buffer[end + 1:]
        return messages
