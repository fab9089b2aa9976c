"""The Debian package, built the Debian way (dpkg-buildpackage -us -uc -b) from a copy of the
repository's files, passes lintian with no tag at all but those the README explains, its programs
carry Debian's hardening (PIE, relro and now, the stack protector, fortified functions) and no
.comment section, its version is the project's, and it installs into a scratch root (dpkg -x)
where each program runs; its manual pages are there, render without warnings, give the exit
statuses and an example, and name every option the program's --help lists.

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
TOOLS = ("dpkg-buildpackage", "dh", "dpkg", "dpkg-deb", "lintian", "groff", "readelf", "git")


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
