# python tarnwick_install_dir.py PREFIX
#
# Prints the folder that this interpreter's own install scheme gives a
# package's extension modules installed under PREFIX: for its user base
# (~/.local, or $PYTHONUSERBASE) its user site; on Debian, /usr and
# /usr/local as its deb_system and posix_local schemes have them (their
# folders are dist-packages, which the interpreter imports from, where
# posix_prefix would say site-packages, which it does not); for its own
# prefix (a venv's, pyenv's) its default; for any other prefix the
# posix_prefix scheme.  Runs on 2.7 and 3.x.
import os
import site
import sys
import sysconfig


def install_dir(prefix):
    same = lambda a, b: os.path.realpath(a) == os.path.realpath(b)
    schemes = sysconfig.get_scheme_names()
    base = getattr(sys, 'base_prefix', getattr(sys, 'real_prefix', sys.prefix))
    in_venv = not same(base, sys.prefix)
    if 'posix_user' in schemes and same(prefix, site.getuserbase()):
        return sysconfig.get_path('platlib', 'posix_user')
    if not in_venv:
        if 'deb_system' in schemes and same(prefix, base):
            return sysconfig.get_path('platlib', 'deb_system')
        if 'posix_local' in schemes and same(prefix, os.path.join(base, 'local')):
            return sysconfig.get_path('platlib', 'posix_local')
    if same(prefix, sys.prefix):
        return sysconfig.get_paths()['platlib']
    return sysconfig.get_path('platlib', 'posix_prefix', {'base': prefix, 'platbase': prefix})


if __name__ == '__main__':
    if len(sys.argv) != 2 or not sys.argv[1]:
        sys.stderr.write('usage: tarnwick_install_dir.py PREFIX\n')
        sys.exit(2)
    sys.stdout.write(os.path.normpath(install_dir(os.path.abspath(sys.argv[1]))) + '\n')
