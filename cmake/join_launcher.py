"""Joins the launcher's modules into the one script the build installs.

    python join_launcher.py OUTPUT FIRST_LINE MODULE_FOLDER SETTINGS

MODULE_FOLDER holds the modules (*.py); SETTINGS is the configured
settings module, the one template.  Each module imports what it uses from
the others by `from MODULE import NAME, ...`; the script holds them in one
namespace, in an order where each comes after those it imports from, and
those import statements are left out.  Fails, saying why, when a module
imports another in any other form, imports a name the other does not
define, when the imports form a circle, or when two modules define the
same top-level name (in one namespace the later would silently replace
the earlier).  The module FIRST, when there is one, comes first, before
any other import: it must import from no other module.  Runs on Python
2.7 and 3.x.
"""

import ast
import os
import sys

ENTRY = 'main'
# Its statements run before every other import of the script's.
FIRST = 'bytecode_setting'


class JoinError(Exception):
    pass


def read(path):
    with open(path, 'rb') as handle:
        return handle.read().decode('utf-8')


def bound_names(statements, found, bindings):
    """The names the statements bind at a module's top level, into found:
    name -> what binds it (an import's text, so that the same import in two
    modules is one binding, else None)."""
    for node in statements:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            found.setdefault(node.name, []).append(None)
        elif isinstance(node, ast.Import):
            for alias in node.names:
                name = alias.asname or alias.name.split('.')[0]
                found.setdefault(name, []).append('import ' + alias.name)
        elif isinstance(node, ast.ImportFrom):
            if node.module in bindings:
                continue
            for alias in node.names:
                found.setdefault(alias.asname or alias.name, []).append(
                    'from %s import %s' % (node.module, alias.name))
        elif isinstance(node, (ast.Assign, ast.AugAssign, ast.For, ast.With)):
            targets = (node.targets if isinstance(node, ast.Assign)
                       else [getattr(node, 'target', None)] + [
                           item.optional_vars for item in getattr(node, 'items', ())])
            for target in targets:
                for sub in ast.walk(target) if target is not None else ():
                    # sys.x = ... binds no name of the module's.
                    if isinstance(sub, ast.Name) and isinstance(sub.ctx, ast.Store):
                        found.setdefault(sub.id, []).append(None)
        if isinstance(node, (ast.If, ast.For, ast.While, ast.With)):
            bound_names(node.body, found, bindings)
            bound_names(getattr(node, 'orelse', []), found, bindings)
        elif type(node).__name__ in ('Try', 'TryExcept', 'TryFinally'):
            for block in ('body', 'orelse', 'finalbody'):
                bound_names(getattr(node, block, []), found, bindings)
            for handler in getattr(node, 'handlers', []):
                bound_names(handler.body, found, bindings)


def statement_lines(lines, start):
    """The 0-based line numbers of the statement that starts at line start
    (1-based): up to the line that closes its parentheses."""
    depth = 0
    index = start - 1
    taken = []
    while True:
        line = lines[index]
        taken.append(index)
        depth += line.count('(') - line.count(')')
        if depth <= 0 and not line.rstrip().endswith('\\'):
            return taken
        index += 1


def join(folder, settings_path):
    sources = {'settings': read(settings_path)}
    for name in sorted(os.listdir(folder)):
        if name.endswith('.py'):
            sources[name[:-3]] = read(os.path.join(folder, name))
    if ENTRY not in sources:
        raise JoinError('%s has no %s.py' % (folder, ENTRY))
    trees = {}
    for name, text in sources.items():
        try:
            trees[name] = compile(text, name + '.py', 'exec', ast.PyCF_ONLY_AST)
        except SyntaxError as error:
            raise JoinError('%s.py: %s' % (name, error))
    defined = {}
    for name, tree in trees.items():
        found = {}
        bound_names(tree.body, found, sources)
        defined[name] = found
    imports = dict((name, set()) for name in sources)
    dropped = dict((name, set()) for name in sources)
    for name, tree in trees.items():
        lines = sources[name].splitlines()
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                for alias in node.names:
                    if alias.name in sources:
                        raise JoinError('%s.py line %d: import %s: take names with '
                                        '"from %s import NAME"' % (name, node.lineno,
                                                                   alias.name, alias.name))
            elif isinstance(node, ast.ImportFrom) and (node.module in sources or node.level):
                if node.level or node not in tree.body:
                    raise JoinError('%s.py line %d: a launcher module is imported at the '
                                    'top level, by its plain name' % (name, node.lineno))
                for alias in node.names:
                    if alias.asname or alias.name not in defined[node.module]:
                        raise JoinError('%s.py line %d: %s does not define %s (or it is '
                                        'renamed)' % (name, node.lineno, node.module, alias.name))
                imports[name].add(node.module)
                dropped[name].update(statement_lines(lines, node.lineno))
    if any(ENTRY in used for used in imports.values()):
        raise JoinError('%s.py is the entry point: no module imports from it' % ENTRY)
    if imports.get(FIRST):
        raise JoinError('%s.py comes first in the script: it imports from no other module'
                        % FIRST)
    order = []
    state = {}

    def visit(name, path):
        if state.get(name) == 'done':
            return
        if state.get(name) == 'visiting':
            raise JoinError('the imports form a circle: ' + ' -> '.join(path + [name]))
        state[name] = 'visiting'
        for used in sorted(imports[name]):
            visit(used, path + [name])
        state[name] = 'done'
        order.append(name)
    for name in sorted(sources, key=lambda n: (n != FIRST, n == ENTRY, n)):
        visit(name, [])
    owners = {}
    for name in order:
        for binding, kinds in defined[name].items():
            for kind in kinds:
                owners.setdefault(binding, []).append((name, kind))
    clashes = []
    for binding, uses in sorted(owners.items()):
        modules = sorted(set(module for module, _ in uses))
        kinds = set(kind for _, kind in uses)
        if len(modules) > 1 and (None in kinds or len(kinds) > 1):
            clashes.append('%s (%s)' % (binding, ', '.join(m + '.py' for m in modules)))
    if clashes:
        raise JoinError('names defined by more than one module, which one namespace '
                        'cannot hold: ' + '; '.join(clashes))
    parts = []
    for name in order:
        lines = sources[name].splitlines()
        kept = [line for index, line in enumerate(lines) if index not in dropped[name]]
        parts.append('# ---- %s.py\n\n%s\n' % (name, '\n'.join(kept).strip('\n')))
    return '\n\n'.join(parts)


def main(args):
    output, first, folder, settings_path = args
    try:
        body = join(folder, settings_path)
    except JoinError as error:
        sys.stderr.write('join_launcher: %s\n' % error)
        return 1
    text = (first + '\n# -*- coding: utf-8 -*-\n'
            '# The tarnwick command, joined by the build from the modules of\n'
            '# launcher/ (cmake/join_launcher.py).\n\n' + body)
    data = text.encode('utf-8')
    with open(output, 'wb') as handle:
        handle.write(data)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
