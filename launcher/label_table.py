# The table of the labels a run would write, with their spellings.

from streams import native


def plural(count, noun):
    return '{0:,} {1}{2}'.format(count, noun, '' if count == 1 else 's')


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
                line += u'  (%s)' % u', '.join(spelling_items(spelled))
            lines.append(line.rstrip())
        if self.empty:
            lines.append(u'name elements without text, left as they are: '
                         u'{0:,}'.format(self.empty))
        return native(u'\n'.join(lines) + u'\n')


# A label's spellings shown by name, the most frequent first; the others
# are summed up in one item, so that a label spelled a hundred ways still
# takes one readable line.
SPELLINGS_SHOWN = 10


def spelling_items(spelled):
    ranked = sorted(((n, text) for text, n in spelled.items()),
                    key=lambda item: (-item[0], item[1]))
    items = [u'%s %s' % (shown_label(text), u'{0:,}'.format(n))
             for n, text in ranked[:SPELLINGS_SHOWN]]
    rest = ranked[SPELLINGS_SHOWN:]
    if rest:
        items.append(u'{0:,} other spellings {1:,}'.format(len(rest), sum(n for n, _ in rest)))
    return items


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
