"""The Debian package, built the Debian way (dpkg-buildpackage -us -uc -b) from a copy of the
repository's files, passes lintian with no tag at all but those the README explains, its programs
carry Debian's hardening (PIE, relro and now, the stack protector, fortified functions) and no
.comment section, its version is the project's, its Build-Depends pull in the package of every
header, library and file the build read (dpkg-buildpackage only checks that those listed are
installed, which on a machine holding everything cannot catch one left out), and it installs into
a scratch root (dpkg -x) where each program runs; its manual pages are there, render without
warnings, give the exit statuses and an example, and name every option the program's --help lists.

Usage: package_test.py REPOSITORY. Exits 77 (skipped) without the Debian build tools, lintian,
groff or git."""

import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = sys.argv.pop(1) if __name__ == "__main__" else "."
PROGRAMS = ("rtusim", "rtupoll", "rtufleet")
TOOLS = ("dpkg-buildpackage", "dh", "dpkg", "dpkg-deb", "dpkg-query", "lintian", "groff", "readelf",
         "git")


def run(*args, timeout=60, **options):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout, **options)


def copy_of_the_sources(destination):
    """The repository's files, committed or not (what .gitignore leaves out stays out), as the
    package's source tree: the build writes into it and beside it, never into the repository."""
    listed = run("git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard")
    assert listed.returncode == 0, listed.stderr
    for name in filter(None, listed.stdout.split("\0")):
        source = os.path.join(ROOT, name)
        if os.path.isfile(source):
            os.makedirs(os.path.join(destination, os.path.dirname(name)), exist_ok=True)
            shutil.copy2(source, os.path.join(destination, name))


def needed_names(relation):
    """The package names of a Depends-style field: every alternative, without versions or
    architectures."""
    names = []
    for group in relation.split(","):
        for alternative in group.split("|"):
            if alternative.strip():
                names.append(alternative.split()[0].split(":")[0])
    return names


def pulled_in(roots):
    """The installed packages that installing roots brings: them, what they depend on, and so on,
    a virtual name standing for every installed package that provides it."""
    listed = run("dpkg-query", "-W", "-f", "${Package}\t${Provides}\t${Pre-Depends}, ${Depends}\n")
    assert listed.returncode == 0, listed.stderr
    needs, providers = {}, {}
    for line in listed.stdout.splitlines():
        package, provides, depends = line.split("\t")
        needs.setdefault(package, set()).update(needed_names(depends))
        for name in needed_names(provides):
            providers.setdefault(name, set()).add(package)
    found, waiting = set(), list(roots)
    while waiting:
        name = waiting.pop()
        for package in ({name} if name in needs else set()) | providers.get(name, set()):
            if package not in found:
                found.add(package)
                waiting.extend(needs[package])
    return found


def files_the_build_read(build):
    """The files outside the build a Debian build of the sources read: every header the compiler
    included (its dependency files) and every file CMake found (the libraries, Chart.js)."""
    read = set()
    for depfile in glob.glob(os.path.join(build, "**", "*.d"), recursive=True):
        with open(depfile) as f:
            words = f.read().replace("\\\n", " ").split()
        read.update(os.path.normpath(w) for w in words if w.startswith("/") and not w.endswith(":"))
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        read.update(m.group(1) for m in re.finditer(r"^[\w-]+:FILEPATH=(/.+)$", f.read(), re.M))
    source = os.path.dirname(build)
    return {path for path in read if os.path.isfile(path) and
            not path.startswith(source + os.sep)}


def spellings(path):
    """The path, its real path, and on a merged /usr the name under the top folder that links
    there (/bin/gzip for /usr/bin/gzip), which dpkg may hold the file under."""
    names = {path, os.path.realpath(path)}
    for top in ("/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"):
        target = os.path.realpath(top)
        if os.path.islink(top):
            names.update(top + name[len(target):] for name in list(names)
                         if name.startswith(target + os.sep))
    return names


def owners(paths):
    """The packages that hold each path (dpkg -S), under any of its spellings; a path of no
    package holding none."""
    spelt = {name: path for path in paths for name in spellings(path)}
    found = {path: set() for path in paths}
    searched = run("dpkg", "-S", *sorted(spelt))
    for line in searched.stdout.splitlines():
        packages, name = line.split(": ", 1)
        if name in spelt:
            found[spelt[name]].update(p.split(":")[0] for p in packages.split(", "))
    return found


def build_depends(control):
    field = re.search(r"^Build-Depends:(.*(?:\n[ \t].*)*)", control, re.M).group(1)
    return needed_names(field)


def packages_left_out(build, control):
    """Each package the build read a file of that neither its Build-Depends nor build-essential
    and the essential packages bring in, with one of the files; "(none)" for files of no
    package."""
    essential = run("dpkg-query", "-W", "-f", "${Package} ${Essential}\n").stdout
    roots = build_depends(control) + ["build-essential"] + [
        line.split()[0] for line in essential.splitlines() if line.endswith(" yes")]
    there = pulled_in(roots)
    left_out = {}
    for path, held in sorted(owners(files_the_build_read(build)).items()):
        if not held & there:
            left_out.setdefault(", ".join(sorted(held)) or "(none)", path)
    return left_out


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(rtusim VERSION ([0-9.]+)", f.read(), re.M).group(1)


class package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="rtusim-package-")
        source = os.path.join(cls.scratch, "rtusim")
        copy_of_the_sources(source)
        jobs = min(6, os.cpu_count() or 1)
        built = run("dpkg-buildpackage", "-us", "-uc", "-b", cwd=source, timeout=900,
                    env=dict(os.environ, DEB_BUILD_OPTIONS=f"parallel={jobs}"))
        assert built.returncode == 0, built.stdout[-4000:] + built.stderr[-4000:]
        (cls.deb,) = glob.glob(os.path.join(cls.scratch, "rtusim_*.deb"))
        cls.root = os.path.join(cls.scratch, "root")
        unpacked = run("dpkg", "-x", cls.deb, cls.root)
        assert unpacked.returncode == 0, unpacked.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def program(self, name):
        return os.path.join(self.root, "usr", "bin", name)

    def page(self, name):
        with gzip.open(os.path.join(self.root, "usr/share/man/man1", f"{name}.1.gz"), "rt") as f:
            return f.read()

    def test_lintian_finds_nothing_the_readme_does_not_explain(self):
        # Every tag, informational and pedantic ones too; the README names each that stays.
        checked = run("lintian", "--info", "--pedantic", "--display-experimental",
                      "--tag-display-limit", "0", self.deb, timeout=300)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        tags = re.findall(r"^([EWIPX]): rtusim[^:]*: ([\w-]+)", checked.stdout, re.M)
        self.assertEqual([t for t in tags if t[0] in "EW"], [], checked.stdout)
        with open(os.path.join(ROOT, "README.md")) as f:
            readme = f.read()
        unexplained = sorted({tag for _, tag in tags if f"`{tag}`" not in readme})
        self.assertEqual(unexplained, [], "lintian tags the README does not explain")

    def test_the_build_depends_bring_every_file_the_build_read(self):
        (build,) = glob.glob(os.path.join(self.scratch, "rtusim", "obj-*"))
        with open(os.path.join(ROOT, "debian/control")) as f:
            control = f.read()
        self.assertEqual(packages_left_out(build, control), {},
                         "packages the build read (a file of each) that Build-Depends leaves out")

    def test_each_program_is_hardened_and_stripped(self):
        for name in PROGRAMS:
            with self.subTest(name=name):
                program = self.program(name)
                header = run("readelf", "--file-header", program).stdout
                self.assertIn("DYN (Position-Independent Executable file)", header)
                segments = run("readelf", "--program-headers", "--wide", program).stdout
                self.assertIn("GNU_RELRO", segments)
                self.assertRegex(run("readelf", "--dynamic", program).stdout, r"FLAGS\)\s+BIND_NOW")
                sections = run("readelf", "--section-headers", "--wide", program).stdout
                self.assertNotIn(".comment", sections)
                self.assertNotIn(".debug_info", sections)
                symbols = run("readelf", "--dyn-syms", "--wide", program).stdout
                self.assertIn("__stack_chk_fail", symbols)
                self.assertRegex(symbols, r"__\w+_chk\b", "no fortified call")

    def test_the_package_is_the_project_version_with_its_changelog_and_copyright(self):
        fields = run("dpkg-deb", "--show", "--showformat",
                     "${Version}\n${Maintainer}\n${Description}\n", self.deb).stdout
        version, maintainer, synopsis, *extended = fields.splitlines()
        self.assertEqual(version, project_version())
        self.assertRegex(maintainer, r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$")
        self.assertLess(len(synopsis), 80)
        self.assertGreater(len(extended), 3, "an extended description")
        doc = os.path.join(self.root, "usr/share/doc/rtusim")
        with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f:
            self.assertTrue(f.readline().startswith(f"rtusim ({version}) "))
        with open(os.path.join(doc, "copyright")) as f:
            self.assertTrue(f.readline().startswith(
                "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"))

    def test_each_program_runs_from_the_scratch_root(self):
        for name in ("rtupoll", "rtufleet"):
            for args in ([], ["merge"]):
                with self.subTest(name=name, args=args):
                    helped = run(self.program(name), *args, "--help")
                    self.assertEqual(helped.returncode, 0, helped.stderr)
                    self.assertTrue(helped.stdout.startswith(" ".join([name, *args]) + ":"),
                                    helped.stdout)
        usage = run(self.program("rtusim"))
        self.assertEqual(usage.returncode, 255)
        self.assertTrue(usage.stdout.startswith("Usage:"), usage.stdout)

    def test_the_package_holds_the_programs_and_their_pages_only(self):
        listed = run("dpkg-deb", "--contents", self.deb).stdout
        files = sorted(line.split()[-1] for line in listed.splitlines() if not line.endswith("/"))
        self.assertEqual(files, sorted([f"./usr/bin/{p}" for p in PROGRAMS] +
                                       [f"./usr/share/man/man1/{p}.1.gz" for p in PROGRAMS] +
                                       ["./usr/share/doc/rtusim/changelog.gz",
                                        "./usr/share/doc/rtusim/copyright"]))

    def test_each_page_renders_with_exit_statuses_and_an_example(self):
        for name in PROGRAMS:
            with self.subTest(name=name):
                text = self.page(name)
                rendered = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=text,
                                          capture_output=True, text=True, timeout=30)
                self.assertEqual((rendered.returncode, rendered.stderr), (0, ""))
                self.assertIn(f".TH {name.upper()} 1", text)
                self.assertIn(".SH EXIT STATUS", text)
                self.assertIn(".SH EXAMPLES", text)
                self.assertIn(".SH SYNOPSIS", text)

    def test_each_page_names_every_option_of_the_program(self):
        for name, args in (("rtupoll", ["--help"]), ("rtufleet", ["--help"]), ("rtusim", [])):
            with self.subTest(name=name):
                shown = run(self.program(name), *args).stdout
                if args:
                    options = set(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*)", shown))
                else:
                    options = set(re.findall(r"^(-[a-z]) ", shown, re.M))
                page = re.sub(r"\\f[BIRP]", "", self.page(name)).replace("\\-", "-")
                self.assertGreater(len(options), 4, shown)
                missing = [o for o in sorted(options)
                           if not re.search(rf"(?<![\w-]){o}(?![\w-])", page)]
                self.assertEqual(missing, [], f"options of {name} --help not in {name}(1)")


if __name__ == "__main__":
    lacking = [tool for tool in TOOLS if not shutil.which(tool)]
    if lacking:
        print(f"skipped: no {', '.join(lacking)} here")
        sys.exit(77)
    unittest.main()
