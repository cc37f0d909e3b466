"""Method calls of the job (``tree.getroot()``, ``root.iter("name")``,
``name.text.lower()``, ``tree.write(..., encoding="utf-8")``,
``shutil.copy(...)``) when the method is found in unusual ways.

Each row of the table puts a stand-in in place before the job runs
(tests/call_forms_child.py): an instance attribute that shadows the method,
a property, a staticmethod and a classmethod, a class with its own
``__getattr__`` or ``__getattribute__``, a callable that is not a function,
a subclass of the text or element type with its own method, a missing
method, a module ``__getattr__`` on a standard module, and a standard module
whose class is a subclass of the module type.  The module must do what the job run as a script does under the same interpreter: the same
calls of the stand-ins in the same order, the same output, stdout,
exception and bound names.
"""

import call_forms_child
import harness
from harness import TWO_OBJECTS_XML, JobTestCase, dataset
from job_lines import LINE

LAYOUT = dataset(dict((b + '.xml', TWO_OBJECTS_XML.format(b, b.upper())) for b in ('one', 'two')),
                 dict((b + '.jpg', 'JPEG of ' + b) for b in ('one', 'two')))

POST = harness.child_call('child_support', 'report', 'calls',
                          'call_forms_child', 'CALLS')


def skip_where_the_script_errs(test, form):
    """Skips ``form`` where the interpreter's own run of the statements
    departs from the language's rule, which the module follows."""
    if form == 'module of a subclass of the module type' and harness.CHILD_VERSION >= (3, 15):
        test.skipTest("3.15's specialised attribute read of a module whose class has a property "
                      'calls the property at the first use only (a loop reading shutil.copy five '
                      'times calls it once); the attribute protocol, which the module follows, '
                      'calls it at every use')


class MethodCallFormsTest(JobTestCase):

    longMessage = True

    def test_each_form_as_the_script_does_it(self):
        for form in call_forms_child.FORMS:
            with self.subTest(form=form):
                skip_where_the_script_errs(self, form)
                module, oracle, mtree, otree = self.run_both(
                    LAYOUT, setup=harness.child_call('call_forms_child', 'install', form), post=POST)
                self.assertSameOutcome(module, oracle, mtree, otree)
                # The stand-in was used at all: each replaced parse notes
                # its calls (the module forms take effect on 3.x only).
                if form in call_forms_child.PARSERS or harness.CHILD_PY3:
                    self.assertNotEqual(oracle.extra['calls'], [])

    def test_forms_that_change_the_outcome(self):
        # Checks that the rows above exercise what they claim: the script
        # itself fails at the missing method, writes what the staticmethod
        # wrote, and lowers through the text subclass.
        expectations = [
            ('no such method', lambda r, t: (r.ok, r.line), (False, LINE.GetRoot)),
            ('staticmethod and classmethod',
             lambda r, t: t['out/Annotations/one.xml'][1],
             b'<written by="staticmethod"/>\n'),
            ('text subclass with its own lower',
             lambda r, t: 'big one!' in t['out/Annotations/one.xml'][1].decode('utf-8'),
             True),
            ('module __getattr__ on shutil',
             lambda r, t: (r.ok, r.line),
             harness.by_family((False, LINE.CopyImage), (True, None))),
            ('module of a subclass of the module type',
             lambda r, t: r.extra['calls'],
             harness.by_family(['module class not assignable'],
                               ['NotedModule.copy', 'NotedModule.copy'])),
        ]
        for form, measure, want in expectations:
            with self.subTest(form=form):
                skip_where_the_script_errs(self, form)
                oracle, otree = self.run_both(LAYOUT, setup=harness.child_call('call_forms_child', 'install', form),
                                              post=POST, kinds=(True,))
                self.assertEqual(measure(oracle, otree), want,
                                 'what the script did')


if __name__ == '__main__':
    harness.main()
