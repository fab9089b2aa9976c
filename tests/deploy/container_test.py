"""The container image that scripts/build-image makes carries the project's version as its tag and
its OCI label, holds this tree's static programs (build-static/) and runs as user 65534. Run with
buildah as that user, each program does its part against the host's other one on loopback, as
the manifests use them: the image's rtufleet logs its devices in to the host's rtupoll and has
their polls answered, the image's rtupoll polls the host's rtufleet, and each writes its JSON
summary to standard output with `--summary-json -`; both summaries are read back from what was
printed, and agree.

`buildah run --isolation chroot` is what runs an image here: podman's runtime cannot set the
open-file limit without CAP_SYS_RESOURCE. The chroot shares the host's network, so each side
reaches the other on loopback.

Usage: container_test.py REPOSITORY RTUPOLL RTUFLEET. Exits 77 (skipped) without buildah, or when
the image is not built (scripts/build-image) or buildah cannot run a container here; with
RTUSIM_CONTAINER_REQUIRED=1 (CI, which builds the image first) those fail instead."""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest
import urllib.request

ROOT = sys.argv.pop(1) if __name__ == "__main__" else "."
# The host's programs: this build's.
HOST = {name: sys.argv.pop(1) if __name__ == "__main__" else name
        for name in ("rtupoll", "rtufleet")}
BUILDAH = ["buildah", "--storage-driver", "vfs"]
USER = "65534:65534"
DEVICES = 20
POLLS = 5
CODE = "container-code"


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(rtusim VERSION ([0-9.]+)", f.read(), re.M).group(1)


IMAGE = f"rtusim:{project_version()}" if __name__ == "__main__" else "rtusim"


def buildah(*args, timeout=60):
    return subprocess.run(BUILDAH + list(args), capture_output=True, text=True, timeout=timeout)


def summary_of(log):
    """The JSON summary at the end of a log, from its first line that opens an object, as the
    README reads it from a pod's log."""
    lines = log.splitlines()
    first = next(i for i, line in enumerate(lines) if line.startswith("{"))
    return json.loads("\n".join(lines[first:]))


class container(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        made = buildah("from", "--pull=never", "--quiet", IMAGE)
        assert made.returncode == 0, made.stderr
        cls.working_container = made.stdout.strip()

    @classmethod
    def tearDownClass(cls):
        buildah("rm", cls.working_container)

    def test_the_image_carries_the_version_and_runs_as_nobody(self):
        inspected = buildah("inspect", "--type", "image", IMAGE)
        self.assertEqual(inspected.returncode, 0, inspected.stderr)
        config = json.loads(inspected.stdout)["OCIv1"]["config"]
        labels = config["Labels"]
        self.assertEqual(labels["org.opencontainers.image.version"], project_version())
        self.assertEqual(labels["org.opencontainers.image.title"], "rtusim")
        self.assertRegex(labels["org.opencontainers.image.revision"], r"^([0-9a-f]{40}|unknown)$")
        self.assertEqual(config["User"], USER)

    def test_the_image_holds_this_trees_static_programs(self):
        built = os.path.join(ROOT, "build-static", "root", "bin")
        if not os.path.isdir(built):
            self.skipTest("no build-static/root/bin/ to compare with")
        mounted = buildah("mount", self.working_container)
        self.assertEqual(mounted.returncode, 0, mounted.stderr)
        try:
            for name in ("rtusim", "rtupoll", "rtufleet"):
                with open(os.path.join(built, name), "rb") as ours, \
                        open(os.path.join(mounted.stdout.strip(), "bin", name), "rb") as theirs:
                    self.assertTrue(ours.read() == theirs.read(),
                                    f"{name}: the image is older than build-static/ "
                                    "(scripts/build-image)")
        finally:
            buildah("umount", self.working_container)

    def program(self, name, in_image):
        """The command that runs rtupoll or rtufleet, the image's as user 65534 or the host's, and
        the environment to run it in."""
        variable, code = f"{name.upper()}_AUTH", CODE
        if in_image:
            return BUILDAH + ["run", "--isolation", "chroot", "--user", USER, "--env",
                              f"{variable}={code}", self.working_container, "--",
                              f"/bin/{name}"], dict(os.environ)
        return [HOST[name]], dict(os.environ, **{variable: code})

    def test_each_program_as_nobody_does_its_part_and_prints_its_summary(self):
        for poll_in_image, fleet_in_image in ((False, True), (True, False)):
            with self.subTest(poll_in_image=poll_in_image, fleet_in_image=fleet_in_image):
                poll_command, poll_environment = self.program("rtupoll", poll_in_image)
                server = subprocess.Popen(
                    poll_command + ["--host", "127.0.0.1", "--port", "0", "--devices",
                                    str(DEVICES), "--polls", str(POLLS), "--interval-ms", "20",
                                    "--quiet", "--summary-json", "-"],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                    env=poll_environment)
                try:
                    listening = server.stdout.readline()
                    port = re.fullmatch(r"rtupoll listening on 127\.0\.0\.1:(\d+)\n",
                                        listening).group(1)
                    fleet_command, fleet_environment = self.program("rtufleet", fleet_in_image)
                    fleet = subprocess.run(
                        fleet_command + ["--host", "127.0.0.1", "--port", port, "--devices",
                                         str(DEVICES), "--no-reconnect", "--duration", "20",
                                         "--summary-json", "-"],
                        capture_output=True, text=True, timeout=60, env=fleet_environment)
                    poll_out, poll_err = server.communicate(timeout=30)
                finally:
                    if server.poll() is None:
                        server.terminate()
                        server.communicate(timeout=10)
                # rtupoll closes each device after its polls; without reconnects the fleet ends.
                self.assertEqual(fleet.returncode, 0, fleet.stderr)
                self.assertEqual(server.returncode, 0, poll_err)
                fleet_summary = summary_of(fleet.stdout)
                poll_summary = summary_of(poll_out)
                self.assertEqual(fleet_summary["logins"], DEVICES, fleet.stdout)
                self.assertEqual(fleet_summary["answers"], DEVICES * POLLS, fleet.stdout)
                self.assertEqual(poll_summary["good"], DEVICES * POLLS, poll_out)
                self.assertEqual(poll_summary["devices_completed"], DEVICES, poll_out)

    def test_the_images_rtupoll_serves_its_metrics_and_dashboard(self):
        command, environment = self.program("rtupoll", True)
        server = subprocess.Popen(command + ["--host", "127.0.0.1", "--port", "0", "--metrics",
                                             "127.0.0.1:0", "--duration", "10"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=environment)
        try:
            port = None
            for line in server.stdout:
                found = re.search(r"metrics on http://127\.0\.0\.1:(\d+)", line)
                if found:
                    port = found.group(1)
                    break
            self.assertIsNotNone(port, "no metrics line")
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as page:
                metrics = page.read().decode()
            self.assertIn('rtupoll_build_info{version="', metrics)
            self.assertIn("process_resident_memory_bytes", metrics)
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5) as page:
                self.assertIn('href="/metrics"', page.read().decode())
        finally:
            server.terminate()
            server.communicate(timeout=10)


def unavailable():
    """Why the image cannot be run here, or None."""
    if not shutil.which("buildah"):
        return "no buildah here"
    if buildah("inspect", "--type", "image", IMAGE).returncode != 0:
        return f"no image {IMAGE} in buildah's vfs storage (scripts/build-image makes it)"
    made = buildah("from", "--pull=never", "--quiet", IMAGE)
    if made.returncode != 0:
        return f"buildah cannot make a container here: {made.stderr.strip()}"
    ran = buildah("run", "--isolation", "chroot", "--user", USER, made.stdout.strip(), "--",
                  "/bin/rtufleet", "--help")
    buildah("rm", made.stdout.strip())
    if ran.returncode != 0:
        return f"buildah cannot run a container here: {ran.stderr.strip()}"
    return None


if __name__ == "__main__":
    why = unavailable()
    if why:
        required = os.environ.get("RTUSIM_CONTAINER_REQUIRED") == "1"
        print(f"{'failed, as the image is required' if required else 'skipped'}: {why}")
        sys.exit(1 if required else 77)
    unittest.main()
