"""Annotation conversion loop (lines 23 to 43).

The module's output tree and standard output are compared byte for byte
with the oracle's, run on the same input and the same output path; the
cases also assert the expected effects directly.
"""

import os

import failures
import harness
from datasets import Generator
from constants import OUT_DIRS, XML
from failures import (PYTHON_ELEMENT, TOO_MANY, complete_outputs,
                      fewer_than_two, sample_set)
from harness import (FINAL_NAMES, INTERPRETER_NAMES, LOOP_NAMES,
                     JobTestCase, Row, by_family, dataset, progress_line)
from job_lines import LINE


def child(function, *args):
    """Setup or post: the call of ``function`` of conversion_child.py."""
    return harness.child_call('conversion_child', function, *args)


def probe(function, *args):
    """Setup or post: the call of ``function`` of child_probes.py."""
    return harness.child_call('child_probes', function, *args)


def reported(key, module, attribute):
    """Post: ``attribute`` of the child file ``module`` as extra[key]."""
    return harness.child_call('child_support', 'report', key, module, attribute)



def op_row(label, setup, module_exc=None, line=None):
    """A row of OperationMessagesTest: the oracle fails at ``line`` (None:
    succeeds); ``module_exc`` is the module's own exception."""
    return Row(label, setup=setup, module_exc=module_exc, line=line)


def output_files(tree):
    return set(k for k, v in tree.items() if v[0] != 'dir')


class ConversionCase(JobTestCase):

    def converted(self, input_layout, work_layout=None, setup=(), post=(),
                  msg='', module_exc=None, **kwargs):
        """Run both, assert the same outcome, return the module's side."""
        module, oracle, mtree, otree = self.run_both(
            input_layout, work_layout, setup=setup, post=post, **kwargs)
        self.assertSameOutcome(module, oracle, mtree, otree, msg,
                               module_exc=module_exc)
        self.oracle = oracle
        return module, mtree

    def listing(self):
        return os.listdir(os.path.join(self.in_dir, 'Annotations'))


class GeneratedDatasetTest(ConversionCase):

    def test_a_few_hundred_samples_match_the_oracle(self):
        layout = Generator(20240611).sample_dataset(300)
        module, tree = self.converted(layout)
        self.assertTrue(module.ok, module)
        entries = self.listing()
        self.assertNotEqual(entries, sorted(entries),
                            'precondition: the listing is not sorted')
        self.assertEqual(module.lines(), [
            progress_line(k + 1, 300, os.path.splitext(entry)[0])
            for k, entry in enumerate(entries)])
        self.assertEqual(module.fp['names'], self.oracle.fp['names'])
        self.assertEqual(len(output_files(tree)), 600)
        for entry in entries:
            base = os.path.splitext(entry)[0]
            source = layout['Annotations'][entry]
            result = tree['out/Annotations/' + entry][1]
            self.assertEqual(harness.lowering_problems(source, result), [],
                             entry)
            self.assertEqual(tree['out/JPEGImages/%s.jpg' % base][1],
                             layout['JPEGImages'][base + '.jpg'], base)


class ProgressLineTest(ConversionCase):

    def test_position_total_and_padded_base_name(self):
        bases = ['abcdef', 'x' * 20, 'y' * 25, 'q',
                 u'\u0141\xf3d\u017a']
        module, tree = self.converted(sample_set(*bases))
        entries = self.listing()
        self.assertEqual(module.lines(), [
            progress_line(k + 1, 5, os.path.splitext(e)[0])
            for k, e in enumerate(entries)])
        by_base = dict((line.split(' ')[1], line) for line in module.lines())
        position = entries.index('abcdef.xml') + 1
        self.assertEqual(by_base['abcdef'], '%d/5 abcdef%s lowercase\n'
                         % (position, ' ' * 14))
        for base in ('y' * 25, 'x' * 20):
            self.assertTrue(by_base[base].endswith(base + ' lowercase\n'),
                            'progress line of %s, unpadded: %r'
                            % (base, by_base[base]))
        # Padding counts bytes of the byte-string base name on 2.7, and the
        # characters of the text base name on 3.x.
        self.assertTrue(by_base[u'\u0141\xf3d\u017a'].endswith(
            u'\u0141\xf3d\u017a' + ' ' * by_family(13, 16)
            + ' lowercase\n'), 'progress line of the non-ASCII base, padded '
            'to %d: %r' % (by_family(13, 16), by_base[u'\u0141\xf3d\u017a']))

    def test_entries_follow_the_listing_not_sorted_order(self):
        order = ['m.xml', 'b.xml', 'z.xml', 'a.xml']
        setup = child('fixed_listing', order)
        module, tree = self.converted(sample_set('a', 'b', 'm', 'z'),
                                      setup=setup)
        self.assertEqual(module.stdout, ''.join(
            progress_line(k + 1, 4, e[0]) for k, e in enumerate(order)))

    def test_printing_through_the_stream(self):
        post = reported('writes', 'conversion_child', 'WRITES')
        layout = sample_set('one', 'two')
        # 3.x has no soft-space flag: a stream's attribute of that name means
        # nothing to the module, as to print().
        cases = [('stream without soft space', child('record_stdout', 0), ''),
                 ('stream with soft space set', child('record_stdout', 1),
                  by_family(' ', ''))]
        for label, setup, lead in cases:
            module, tree = self.converted(layout, setup=setup, post=post,
                                          msg=label)
            lines = [progress_line(k + 1, 2, os.path.splitext(e)[0])[:-1]
                     for k, e in enumerate(self.listing())]
            want = ([lead] if lead else []) + [lines[0], '\n', lines[1], '\n']
            self.assertEqual(module.extra['writes'], want, label)
        # The real stdout with its soft-space flag left set by earlier code.
        module, tree = self.converted(
            layout, setup=child('set_softspace'))
        self.assertEqual(module.stdout[0], by_family(' ', '1'))
        self.assertEqual([l[0] for l in module.lines()],
                         by_family([' ', '2'], ['1', '2']))


class SampleShapeTest(ConversionCase):

    def test_every_entry_is_a_sample_whatever_its_suffix(self):
        layout = dataset(
            {'notes.txt': 'not read', 'notes.xml': XML.format('n', 'NoTes'),
             'a.b.xml': XML.format('a.b', 'DOTTED'), 'plain': 'not read',
             'plain.xml': XML.format('plain', 'PLAIN')},
            {'notes.jpg': 'N', 'a.b.jpg': 'AB', 'plain.jpg': 'P'})
        module, tree = self.converted(layout)
        self.assertTrue(module.ok, module)
        entries = self.listing()
        bases = {'notes.txt': 'notes', 'notes.xml': 'notes', 'a.b.xml': 'a.b',
                 'plain': 'plain', 'plain.xml': 'plain'}
        self.assertEqual(module.lines(), [
            progress_line(k + 1, 5, bases[e]) for k, e in enumerate(entries)])
        self.assertEqual(output_files(tree), complete_outputs('notes')
                         | complete_outputs('a.b') | complete_outputs('plain'))
        self.assertIn(b'<name>notes</name>', tree['out/Annotations/notes.xml'][1])
        self.assertEqual(tree['out/JPEGImages/a.b.jpg'], ('file', b'AB'))

    def test_only_name_elements_are_lowercased(self):
        document = (
            u'<?xml version="1.0" encoding="utf-8"?>\n'
            u'<Annotation Source="CamelCase">Lead TEXT'
            u'<name>Root LEVEL</name>'
            u'<object Kind="Car"><name>\xc4rger</name>'
            u'<pose>UPPER Pose</pose>'
            u'<part><name>\u03a3\u0399\u0393\u039c\u0391</name>'
            u'<sub><name Lang="PL">\u0141\xf3d\u017a</name></sub></part>'
            u'</object>Tail TEXT'
            u'<name/><name><kid>KEEP Kid</kid>After KID</name>'
            u'<Name>Capital TAG</Name><names>PLURAL</names>'
            u'<x:name xmlns:x="urn:Other">NS Name</x:name>'
            u'</Annotation>\n').encode('utf-8')
        root_is_name = '<name Id="A">Whole DOC<name>Nested ONE</name></name>'
        layout = dataset({'doc.xml': document, 'root.xml': root_is_name},
                         {'doc.jpg': 'D', 'root.jpg': 'R'})
        module, tree = self.converted(layout)
        self.assertTrue(module.ok, module)
        for base, source in (('doc', document), ('root', root_is_name)):
            result = tree['out/Annotations/%s.xml' % base][1]
            self.assertEqual(harness.lowering_problems(source, result), [],
                             base)
        result = tree['out/Annotations/doc.xml'][1].decode('utf-8')
        for text in (u'<name>root level</name>', u'<name>\xe4rger</name>',
                     u'<name>\u03c3\u03b9\u03b3\u03bc\u03b1</name>',
                     u'<name Lang="PL">\u0142\xf3d\u017a</name>',
                     u'<Name>Capital TAG</Name>', u'Tail TEXT',
                     u'<kid>KEEP Kid</kid>After KID', u'NS Name',
                     u'<names>PLURAL</names>', u'Source="CamelCase"'):
            self.assertIn(text, result)
        self.assertIn(b'whole doc', tree['out/Annotations/root.xml'][1])

    def test_existing_outputs_are_replaced(self):
        work = {'out': {'Annotations': {'a.xml': 'x' * 5000, 'keep.xml': 'K'},
                        'JPEGImages': {'a.jpg': 'y' * 5000, 'keep.jpg': 'K'}}}
        module, tree = self.converted(sample_set('a'), work)
        self.assertTrue(module.ok, module)
        self.assertEqual(tree['out/JPEGImages/a.jpg'], ('file', b'JPEG of a'))
        self.assertEqual(harness.lowering_problems(
            XML.format('a', 'Mixed A'), tree['out/Annotations/a.xml'][1]), [])
        self.assertEqual(tree['out/Annotations/keep.xml'], ('file', b'K'))
        self.assertEqual(tree['out/JPEGImages/keep.jpg'], ('file', b'K'))

    def test_empty_annotations_folder(self):
        module, tree = self.converted(dataset({}, {}))
        self.assertTrue(module.ok, module)
        self.assertEqual(module.stdout, '')
        self.assertEqual(module.fp['num'], ['value', 'int', '0'])
        self.assertEqual(module.keys, FINAL_NAMES | INTERPRETER_NAMES)


class SuccessAttributesTest(ConversionCase):

    def test_loop_variables_hold_the_last_iteration(self):
        cases = [
            ('every annotation has names', sample_set('a', 'b', 'c'),
             FINAL_NAMES | INTERPRETER_NAMES | set(LOOP_NAMES)),
            ('no annotation has a name element',
             dataset({'a.xml': '<a><b>X</b></a>', 'b.xml': '<a/>'},
                     {'a.jpg': 'A', 'b.jpg': 'B'}),
             FINAL_NAMES | INTERPRETER_NAMES | set(LOOP_NAMES) - set(['name'])),
        ]
        for label, layout, keys in cases:
            module, tree = self.converted(
                layout, post=probe('report_last_values', harness.case_value('ns')),
                msg=label)
            self.assertTrue(module.ok, '%s: %r' % (label, module))
            self.assertEqual(module.keys, keys, label)
            self.assertEqual(module.report['test_attr'], '{}', label)
            checks = module.extra['checks']
            self.assertEqual([k for k, v in checks.items() if not v], [],
                             label)
        # The last entry without names keeps the element of an earlier one.
        layout = dataset({'a.xml': '<r><name>Only ONE</name></r>',
                          'b.xml': '<r/>'}, {'a.jpg': 'A', 'b.jpg': 'B'})
        setup = child('fixed_listing', ['a.xml', 'b.xml'])
        module, tree = self.converted(layout, setup=setup)
        self.assertEqual(module.fp['name'], ['element',
                                             '<name>only one</name>'])


class FailureTest(ConversionCase):
    """The rows of failures.FAILURES with output files to show: the job
    stops at the failing statement; earlier entries are complete, the
    failing entry keeps what it did before, later entries are untouched."""

    def test_failures_in_and_before_the_loop(self):
        self.check_failure_rows(failures.with_expectation('files'))

    def check(self, failure, module, oracle, mtree, otree):
        expect = failure.expect
        self.assertSameOutcome(module, oracle, mtree, otree,
                               module_exc=failure.module_exc)
        self.assertEqual(oracle.line, failure.line, 'oracle %r' % oracle)
        exc_type, message = expect['exc']
        self.assertFailedWith(module, exc_type, message)
        if 'errno' in expect:
            self.assertEqual(module.exc['errno'], expect['errno'])
        if 'filename' in expect:
            self.assertEqual(module.exc['filename'], expect['filename'])
        self.assertIsNone(module.report['test_attr'],
                          '%r: __test__ bound after the failure' % failure)
        self.assertEqual(output_files(mtree), expect['files'],
                         '%r: output files: module %r, expected %r'
                         % (failure, sorted(output_files(mtree)),
                            sorted(expect['files'])))
        if 'printed' in expect:
            self.assertEqual(module.lines(), [
                progress_line(k + 1, expect.get('total', 3), base)
                for k, base in enumerate(expect['printed'])])
        if 'bound' in expect:
            self.assertEqual(module.job_names, expect['bound'])
        if failure.line == LINE.ListNames:
            # The output folders were made before the listing failed.
            self.assertEqual(set(mtree), set(OUT_DIRS))

    def test_buffered_output_into_a_closed_pipe(self):
        # Buffered, the closed pipe only fails when the interpreter exits.
        module, oracle, mtree, otree = self.run_both(
            sample_set('a', 'b'), stdout_path=harness.CLOSED_PIPE)
        self.assertTrue(module.ok, module)
        self.assertTrue(oracle.ok, oracle)
        self.assertTreesEqual(mtree, otree)
        self.assertEqual(output_files(mtree), complete_outputs('a')
                         | complete_outputs('b'))


class OperationMessagesTest(ConversionCase):
    """Unpacking, subscripts and iteration met through the real loop."""

    def check_rows(self, rows, layout=None):
        """Both runs of every Row (its ``setup``; the oracle failing at
        ``line``, None for success; ``module_exc`` the module's own
        exception) on ``layout``, one subtest a row."""
        layout = layout or sample_set('a', 'b')
        harness.run_rows(
            self, rows,
            lambda row: self.run_both(layout, setup=row.setup,
                                      folder='row-%d' % rows.index(row)),
            lambda test, row, runs: self.check_row(row, *runs))

    def check_row(self, row, module, oracle, mtree, otree):
        self.assertSameOutcome(module, oracle, mtree, otree, row.label,
                               module_exc=row.module_exc)
        self.assertEqual(oracle.line, row.line, 'oracle %r' % oracle)
        if row.module_exc:
            self.assertFailedWith(module, row.module_exc[0], row.module_exc[1])
        elif row.line:
            self.assertFailedWith(module, oracle.exc['type'])
        else:
            self.assertTrue(module.ok, module)

    def test_unpacking_the_split_name(self):
        layout = sample_set('a', 'b', 'a_it', 'b_it')

        def row(label, split, module_exc=None, line=LINE.SplitName):
            return op_row(label, child('two_entries_and_splitext', split),
                          module_exc, line)

        fewer = fewer_than_two
        self.check_rows([
            row('three-item tuple', 'three-item tuple', TOO_MANY),
            row('three-item list', 'three-item list', TOO_MANY),
            row('one-item list', 'one-item list', fewer(1)),
            row('one-item tuple', 'one-item tuple', fewer(1)),
            row('empty list', 'empty list', fewer(0)),
            row('empty tuple', 'empty tuple', fewer(0)),
            row('generator of one', 'generator of one', fewer(1)),
            row('generator of none', 'generator of none', fewer(0)),
            row('generator of three', 'generator of three', TOO_MANY),
            row('generator of two', 'generator of two', line=None),
            row('iterator ending with a StopIteration subclass',
                'stop subclass', line=None),
            row('error while taking the items',
                'error while taking the items'),
            row('error while asking for a third item',
                'error while asking for a third item'),
            row('tuple subclass iterates its own way',
                'tuple subclass', line=None),
            row('list subclass iterates its own way',
                'list subclass', line=None),
        ], layout)

    def test_adding_the_suffixes(self):
        # Lines 28, 36, 39 and 40 add a suffix to `basename` by the
        # interpreter's addition, which a str subclass may take over.
        module, tree = self.converted(
            sample_set('a', 'b'), post=reported('adds', 'conversion_child', 'ADDS'),
            setup=child('splitext', 'adding base'))
        self.assertTrue(module.ok, module)
        self.assertEqual(module.extra['adds'], ['.xml', '.xml', '.jpg', '.jpg'] * 2)
        self.check_rows([
            op_row('a base name that takes no suffix',
                   child('splitext', 'no suffix taken'), None, LINE.XmlInFile),
            op_row('a unicode base name', child('splitext', 'unicode base'), None,
                   None),
        ])

    def test_kinds_of_callables(self):
        # os.path.splitext replaced by callables the call operation treats
        # in different ways; each must behave as the interpreter's call.
        rows = [
            ('generator function', None),
            ('function with defaults', None),
            ('closure', None),
            ('bound method', None),
            ('class method', None),
            ('callable object', None),
            ('unbound method', 27),
            # The int is iterated for unpacking (the module's unpacking):
            # 3.x's own unpacking words that failure differently.
            ('one-argument built-in', 27,
             by_family(None, ('TypeError', "'int' object is not iterable"))),
            ('type', 27, TOO_MANY),
        ]
        self.check_rows([op_row(row[0], child('splitext', row[0]),
                                row[2] if len(row) > 2 else None, row[1])
                         for row in rows])

    def test_item_access_on_the_listing(self):
        rows = [
            op_row('not subscriptable', child('listing', 'not subscriptable'),
                   ('TypeError', "'Listing' object is not subscriptable"), LINE.SplitName),
            op_row('list subclass keeps its own item access',
                   child('listing', 'list subclass'), None, None),
            op_row('tuple', child('listing', 'tuple'), None, None),
            op_row('mapping', child('listing', 'mapping'), None, None),
            op_row('sequence-only type with negative positions',
                   child('listing', 'sorted deque') + child('positions', 'negative'),
                   None, None),
            op_row('index too large for a sequence-only type',
                   child('listing', 'deque') + child('positions', 'too large'),
                   ('IndexError', "cannot fit '%s' into an index-sized integer"
                    % by_family('long', 'int')),
                   LINE.SplitName),
            op_row('negative length', child('listing', 'negative length'), None, LINE.CountNames),
        ]
        self.check_rows(rows)

    def test_position_arithmetic(self):
        # Positions of any number type, taken from a mapping listing: the
        # progress line shows each plus one.
        # 3.x has one integer type (no long literals, no sys.maxint).
        # (conversion_child.VALUES: 3.x has one integer type, no long
        # literals and no sys.maxint.)
        setup = child('numbers_listing')
        module, tree = self.converted(sample_set('a'), setup=setup)
        self.assertTrue(module.ok, module)
        self.assertEqual([l.split('/')[0] for l in module.lines()], [
            '1.5', '6', '-2', str(2 ** 40 + 1), str(1 - 2 ** 40),
            str(2 ** 70 + 1), str(2 ** 63), '-6'])

    def test_iterating_positions_and_elements(self):
        self.check_rows([
            op_row('list subclass iterates its own way',
                   child('positions', 'list subclass'), None, None),
            op_row('tuple of positions', child('positions', 'tuple'), None, None),
            op_row('generator of positions', child('positions', 'generator'), None,
                   None),
            op_row('iterator ending with a StopIteration subclass',
                   child('positions', 'stop subclass'), None, None),
            op_row('element iterator ending with a StopIteration subclass',
                   PYTHON_ELEMENT + child('element_iter', 'stop subclass'), None,
                   None),
            op_row('iteration fails half-way', child('positions', 'fails half-way'),
                   None, 26),
            op_row('element iteration fails',
                   PYTHON_ELEMENT + child('element_iter', 'fails'), None, LINE.ForEachName),
        ], sample_set('a', 'b', 'c'))


class StatementOrderTest(ConversionCase):

    def test_calls_come_in_statement_order(self):
        module, tree = self.converted(
            sample_set('a', 'b'), setup=PYTHON_ELEMENT + probe('watch_calls'),
            post=reported('log', 'child_probes', 'CALL_LOG'),
            args=lambda work: ['in', 'out'])
        self.assertTrue(module.ok, module)
        log = module.extra['log']
        self.assertIn(['write', 'ElementTree', 'out/Annotations/a.xml',
                       ['encoding', 'utf-8']], log)
        self.assertIn(['iter', 'Element', 'name'], log)

    def test_namespace_is_read_again_at_each_use(self):
        # The first split rebinds `num` and `jpg_out_dir`: every later read
        # sees the new values (the number of iterations stays as it was).
        setup = child('rebinding_split')
        module, tree = self.converted(sample_set('a', 'b'), setup=setup)
        self.assertTrue(module.ok, module)
        self.assertEqual([l.split(' ')[0] for l in module.lines()],
                         ['1/99', '2/99'])
        self.assertEqual(output_files(tree), set([
            'out/Annotations/a.xml', 'out/Annotations/b.xml',
            'out/Other/a.jpg', 'out/Other/b.jpg']))

    def test_name_and_text_are_read_for_each_use(self):
        # Elements whose `text` logs its gets and sets.  The second get on
        # the first element (line 34's) rebinds `name` to its sibling, so
        # that line 34's later read of `name` meets the sibling.
        setup = probe('watch_text')
        doc = ('<r><name id="first">First ONE</name>'
               '<name id="second">Second TWO</name></r>')
        layout = dataset({'a.xml': doc}, {'a.jpg': 'A'})
        module, tree = self.converted(
            layout, setup=setup,
            post=probe('report_text_events', 6))
        self.assertTrue(module.ok, module)
        self.assertEqual(module.extra['events'], [
            ['get', 'first'], ['get', 'first'], ['set', 'second', 'first one'],
            ['get', 'second'], ['get', 'second'],
            ['set', 'second', 'first one']])


class DocumentLifetimeTest(ConversionCase):

    def test_each_iteration_lets_go_of_the_previous_document(self):
        # Weak references to every parsed tree, element, split result and
        # element iterator: once the job is done (and cycles are collected),
        # only what the namespace holds is still alive.
        setup = PYTHON_ELEMENT + probe('watch_documents')
        post = probe('report_documents_alive', harness.case_value('ns'))
        bases = ['s%02d' % k for k in range(20)]
        layout = dataset(
            dict((b + '.xml', '<r><name>%s</name><o><name>X</name></o></r>'
                  % b.upper()) for b in bases),
            dict((b + '.jpg', b) for b in bases))
        module, tree = self.converted(layout, setup=setup, post=post)
        self.assertTrue(module.ok, module)
        self.assertEqual(module.extra, {'trees': 1, 'last_tree_held': True,
                                        'elements': 4, 'parts': 0,
                                        'iterators': 0})


if __name__ == '__main__':
    harness.main()
