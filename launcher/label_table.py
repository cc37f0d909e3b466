# The labels a run would write, with their spellings: what the table of
# the labels shows (report.py writes it).

class LabelTable(object):
    """Each label the job would write (a name element's text lowercased,
    as this interpreter lowercases it, as the job does) with its count and
    the spellings that become it, and the name elements it leaves as they
    are, having no text."""

    def __init__(self):
        self.spellings = {}
        self.empty = 0

    def add(self, found):
        texts, empty = found
        self.empty += empty
        for text, count in texts.items():
            spelled = self.spellings.setdefault(text.lower(), {})
            spelled[text] = spelled.get(text, 0) + count
