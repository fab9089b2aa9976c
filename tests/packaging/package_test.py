"""The Debian package that cpack builds from the build directory installs into a scratch root
(dpkg -x) and each program runs from there; its manual pages are there, render without warnings,
give the exit statuses and an example, and name every option the program's --help lists.

Usage: package_test.py BUILD_DIRECTORY. Exits 77 (skipped) without cpack, dpkg-deb or groff."""

import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = sys.argv.pop(1) if __name__ == "__main__" else "build"
PROGRAMS = ("rtusim", "rtupoll", "rtufleet")


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=60)


class package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="rtusim-package-")
        built = run("cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B",
                    cls.scratch)
        assert built.returncode == 0, built.stdout + built.stderr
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
                                       [f"./usr/share/man/man1/{p}.1.gz" for p in PROGRAMS]))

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
    lacking = [tool for tool in ("cpack", "dpkg", "dpkg-deb", "groff") if not shutil.which(tool)]
    if lacking:
        print(f"skipped: no {', '.join(lacking)} here")
        sys.exit(77)
    unittest.main()
