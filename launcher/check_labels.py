# --check's table of the labels the job would write.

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

    def report(self, annotations):
        """The table as text for the stream (see native())."""
        rows = sorted(((sum(spelled.values()), label, spelled)
                       for label, spelled in self.spellings.items()),
                      key=lambda row: (-row[0], row[1]))
        lines = [u'labels the job would write, from %s:%s'
                 % (plural(annotations, 'annotation'), u'' if rows else u' none')]
        shown_labels = [shown_label(label) for _, label, _ in rows]
        label_width = min(32, max([columns(text) for text in shown_labels] or [0]))
        count_width = max([len(u'{0:,}'.format(row[0])) for row in rows] or [0])
        for (count, label, spelled), text in zip(rows, shown_labels):
            line = u'  %s%s  %s' % (text, u' ' * max(0, label_width - columns(text)),
                                    u'{0:,}'.format(count).rjust(count_width))
            if list(spelled) != [label]:
                line += u'  (%s)' % u', '.join(
                    u'%s {0:,}'.format(n) % shown_label(text) for n, text in
                    sorted(((n, text) for text, n in spelled.items()),
                           key=lambda item: (-item[0], item[1])))
            lines.append(line.rstrip())
        if self.empty:
            lines.append(u'name elements without text, left as they are: '
                         u'{0:,}'.format(self.empty))
        return native(u'\n'.join(lines) + u'\n')


def shown_label(text):
    """text as the table shows it: as it is, or quoted with its control
    characters escaped when it has one or starts or ends with a blank."""
    if text and text == text.strip() and not any(ord(c) < 32 or ord(c) == 127 for c in text):
        return text
    return u'"%s"' % u''.join(
        u'\\x%02x' % ord(c) if ord(c) < 32 or ord(c) == 127 else c for c in text)


def columns(text):
    """The columns text takes on a terminal: two for a wide character, none
    for a combining one."""
    import unicodedata
    if not isinstance(text, type(u'')):
        return len(text)
    return sum(0 if unicodedata.combining(c) else
               2 if unicodedata.east_asian_width(c) in ('W', 'F') else 1
               for c in text)
