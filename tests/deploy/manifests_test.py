"""The Kubernetes manifests, the container build file and the README's "Running across machines"
hold together: the Job's shard counts agree, the fleet dials the Service's name and port, rtupoll
listens there, both read the same secret, the programs are where the image puts them, and the
figures and names the README gives are the manifests' own.

Each pod is confined (not root, a read-only root, no privilege, no capability, the runtime's
seccomp profile), its memory follows the measured figure per device, its metrics port is named
and annotated for scraping, the image is the project's version, and yamllint passes them.

With `schema`, the manifests are checked against the Kubernetes API's own schema instead, offline
(npm kubernetes-models, which scripts/install-deps puts in ~/.cache/rtusim/manifest-validator).

Usage: manifests_test.py REPOSITORY [schema]. Exits 77 (skipped) without yamllint, or with
`schema` without node or the validator."""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest

import yaml

ROOT = sys.argv.pop(1) if __name__ == "__main__" else "."
MODE = sys.argv.pop(1) if __name__ == "__main__" and len(sys.argv) > 1 else "manifests"
MANIFESTS = ("deploy/kubernetes/rtufleet-job.yaml", "deploy/kubernetes/rtupoll.yaml")
VALIDATOR = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                         "rtusim", "manifest-validator")


def read(path):
    with open(os.path.join(ROOT, path)) as f:
        return f.read()


def documents(path):
    return {d["kind"]: d for d in yaml.safe_load_all(read(path))}


def option(args, name):
    """The value after name in args; the test fails when it is not there once."""
    assert args.count(name) == 1, f"{name} in {args}"
    return args[args.index(name) + 1]


def project_version():
    return re.search(r"^project\(rtusim VERSION ([0-9.]+)", read("CMakeLists.txt"), re.M).group(1)


def mib(quantity):
    """A memory quantity in Mi or Gi as MiB."""
    number, unit = re.fullmatch(r"(\d+)(Mi|Gi)", quantity).groups()
    return int(number) * (1024 if unit == "Gi" else 1)


class manifests(unittest.TestCase):
    def setUp(self):
        self.job = documents("deploy/kubernetes/rtufleet-job.yaml")["Job"]
        poll = documents("deploy/kubernetes/rtupoll.yaml")
        self.deployment = poll["Deployment"]
        self.service = poll["Service"]
        self.fleet = self.job["spec"]["template"]["spec"]["containers"][0]
        self.poller = self.deployment["spec"]["template"]["spec"]["containers"][0]
        self.readme = read("README.md").split("## Running across machines\n")[1].split("\n## ")[0]

    def pods(self):
        """Each workload's pod template, container and the devices one pod holds at most."""
        fleet_devices = -(-int(option(self.fleet["args"], "--devices")) //
                          int(option(self.fleet["args"], "--shards")))
        return ((self.job["spec"]["template"], self.fleet, fleet_devices),
                (self.deployment["spec"]["template"], self.poller,
                 int(option(self.poller["args"], "--max-devices"))))

    def test_each_container_is_confined(self):
        image_user = re.search(r"^USER (\d+):(\d+)$", read("deploy/Containerfile"), re.M).groups()
        for template, container, _ in self.pods():
            with self.subTest(container=container["name"]):
                self.assertIs(template["spec"]["automountServiceAccountToken"], False)
                context = container["securityContext"]
                self.assertEqual(context, {
                    "runAsNonRoot": True, "runAsUser": int(image_user[0]),
                    "runAsGroup": int(image_user[1]), "readOnlyRootFilesystem": True,
                    "allowPrivilegeEscalation": False, "capabilities": {"drop": ["ALL"]},
                    "seccompProfile": {"type": "RuntimeDefault"}})
                # A read-only root holds: nothing is written but standard output.
                self.assertEqual(option(container["args"], "--summary-json"), "-")
                self.assertNotIn("--transcript", container["args"])

    def test_the_image_is_the_project_version(self):
        version = project_version()
        for _, container, _ in self.pods():
            self.assertEqual(container["image"], f"rtusim:{version}")
        self.assertIn('org.opencontainers.image.version="${VERSION}"', read("deploy/Containerfile"))
        for path in MANIFESTS:
            self.assertNotIn(":latest", read(path))

    def test_the_metrics_port_is_named_and_annotated_for_scraping(self):
        for template, container, _ in self.pods():
            with self.subTest(container=container["name"]):
                host, port = option(container["args"], "--metrics").split(":")
                self.assertEqual(host, "0.0.0.0")
                self.assertIn({"name": "metrics", "containerPort": int(port), "protocol": "TCP"},
                              container["ports"])
                self.assertEqual(template["metadata"]["annotations"], {
                    "prometheus.io/scrape": "true", "prometheus.io/port": port,
                    "prometheus.io/path": "/metrics"})

    def test_memory_and_open_files_follow_the_measured_figures(self):
        results = read("bench/RESULTS.md")
        for path, (_, container, devices) in zip(MANIFESTS, self.pods()):
            with self.subTest(container=container["name"]):
                comment = re.sub(r"\s*#\s*", " ", read(path))
                # The comment's arithmetic: DEVICES ... x PER KiB ... = PART MiB, once for the
                # program's own memory and once for the kernel's sockets, then + 4 MiB of process.
                own = re.search(
                    r"Memory: (\d+) devices[^=]* x ([\d.]+) KiB[^=]*= ([\d.]+) MiB", comment)
                kernel = re.search(
                    r"kernel's part, which is charged to the pod: (\d+) connections x ([\d.]+) KiB"
                    r" \([^)]*half of the ([\d.]+)-([\d.]+) KiB[^)]*\) = ([\d.]+) MiB", comment)
                self.assertTrue(own and kernel, comment)
                said_devices, per_device, own_total = own.groups()
                connections, per_socket, _, highest_pair, kernel_total = kernel.groups()
                self.assertEqual(int(said_devices), devices)
                self.assertEqual(int(connections), devices)
                self.assertIn(f"{per_device} KiB", results, "the figure bench/RESULTS.md gives")
                self.assertIn(f"{kernel.group(3)}-{highest_pair} KiB", results)
                self.assertGreaterEqual(float(per_socket), float(highest_pair) / 2)
                for part, per in ((own_total, per_device), (kernel_total, per_socket)):
                    self.assertAlmostEqual(float(part), devices * float(per) / 1024, delta=0.1)
                need = float(own_total) + float(kernel_total) + 4
                memory = container["resources"]
                request, limit = mib(memory["requests"]["memory"]), mib(memory["limits"]["memory"])
                self.assertGreaterEqual(request, need, "the devices, their sockets and the process")
                self.assertLessEqual(request, 2 * need, "not far above the need")
                self.assertGreaterEqual(limit, request)
                self.assertNotIn("cpu", memory["limits"])
                needed = int(re.search(r"it must be at least (\d+)", comment).group(1))
                self.assertGreater(needed, devices)
                self.assertIn(f"at least {needed} open files", re.sub(r"\s+", " ", self.readme))

    def test_yamllint_passes(self):
        linted = subprocess.run(["yamllint", "--strict", "-c", os.path.join(ROOT, ".yamllint"),
                                 *[os.path.join(ROOT, p) for p in (*MANIFESTS, ".yamllint")]],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(linted.returncode, 0, linted.stdout + linted.stderr)

    def test_the_job_is_indexed_with_one_shard_count(self):
        spec = self.job["spec"]
        self.assertEqual(self.job["apiVersion"], "batch/v1")
        self.assertEqual(spec["completionMode"], "Indexed")
        shards = int(option(self.fleet["args"], "--shards"))
        self.assertEqual(spec["completions"], shards)
        self.assertEqual(spec["parallelism"], shards)
        self.assertNotIn("--shard", self.fleet["args"], "the index comes from the Job")

    def test_a_failed_shard_is_not_run_again_and_a_bad_option_fails_the_job(self):
        spec = self.job["spec"]
        self.assertEqual(spec["backoffLimit"], 0)
        self.assertEqual(spec["template"]["spec"]["restartPolicy"], "Never")
        rules = spec["podFailurePolicy"]["rules"]
        self.assertIn({"action": "FailJob",
                       "onExitCodes": {"containerName": self.fleet["name"], "operator": "In",
                                       "values": [2]}}, rules)
        self.assertIn({"action": "Ignore",
                       "onPodConditions": [{"type": "DisruptionTarget", "status": "True"}]}, rules)

    def test_the_fleet_dials_the_service_where_rtupoll_listens(self):
        port = self.service["spec"]["ports"][0]
        self.assertEqual(option(self.fleet["args"], "--host"), self.service["metadata"]["name"])
        self.assertEqual(int(option(self.fleet["args"], "--port")), port["port"])
        container_port = self.poller["ports"][0]
        self.assertEqual(port["targetPort"], container_port["name"])
        self.assertEqual(int(option(self.poller["args"], "--port")), container_port["containerPort"])
        self.assertEqual(option(self.poller["args"], "--host"), "0.0.0.0")
        labels = self.deployment["spec"]["template"]["metadata"]["labels"]
        self.assertEqual(self.deployment["spec"]["selector"]["matchLabels"], labels)
        self.assertEqual(self.service["spec"]["selector"], labels)

    def test_both_read_one_secret_and_write_their_figures_last_in_the_log(self):
        refs = []
        for container, variable in ((self.fleet, "RTUFLEET_AUTH"), (self.poller, "RTUPOLL_AUTH")):
            (env,) = [e for e in container["env"] if e["name"] == variable]
            refs.append(env["valueFrom"]["secretKeyRef"])
            self.assertEqual(option(container["args"], "--summary-json"), "-")
            self.assertNotIn("--auth", container["args"])
        self.assertEqual(refs[0], refs[1])
        self.assertIn(f"kubectl create secret generic {refs[0]['name']} "
                      f"--from-literal={refs[0]['key']}=", self.readme)

    def test_the_programs_are_where_the_image_puts_them(self):
        lines = [line for line in read("deploy/Containerfile").splitlines()
                 if line and not line.startswith("#")]
        self.assertEqual([line for line in lines if line.startswith("FROM")], ["FROM scratch"])
        (copy,) = [line.split()[1:] for line in lines if line.startswith("COPY")]
        *sources, destination = copy
        self.assertEqual(sorted(os.path.basename(s) for s in sources),
                         ["rtufleet", "rtupoll", "rtusim"])
        for container in (self.fleet, self.poller):
            program = container["command"][0]
            self.assertEqual(os.path.dirname(program) + "/", destination)
            self.assertIn(f"build-static/root/bin/{os.path.basename(program)}", sources)
        self.assertEqual(self.fleet["image"], self.poller["image"])
        self.assertIn("!build-static/root/bin/", read(".dockerignore").splitlines())

    def test_the_readme_gives_the_manifests_figures_and_names(self):
        args = self.fleet["args"]
        devices = int(option(args, "--devices"))
        shards = int(option(args, "--shards"))
        per_shard = -(-devices // shards)
        replicas = self.deployment["spec"]["replicas"]
        threads = int(option(self.poller["args"], "--threads"))
        self.assertLessEqual(per_shard, 14000, "one address a pod: connects slow down past 14000")
        for text in (f"{replicas} rtupolls", f"{devices // replicas} devices each on {threads} event loops",
                     f"the Service `{self.service['metadata']['name']}` on port "
                     f"{self.service['spec']['ports'][0]['port']}",
                     f"{shards} shards of {per_shard} devices",
                     f"--devices {devices} --shards {shards}",
                     f"--duration {option(args, '--duration')}",
                     f"-l job-name={self.job['metadata']['name']}",
                     f"job/{self.job['metadata']['name']}",
                     f"deployment/{self.deployment['metadata']['name']}",
                     "-l " + ",".join(f"{k}={v}" for k, v in
                                      self.deployment["spec"]["template"]["metadata"]["labels"].items())):
            self.assertIn(text, re.sub(r"\s+", " ", self.readme))
        for path in re.findall(r"(?<![\w/])deploy/[\w./-]+", self.readme):
            self.assertTrue(os.path.exists(os.path.join(ROOT, path.rstrip("."))), path)


def validate(objects):
    """What the Kubernetes schema says of each object: (exit status, a line per object)."""
    checked = subprocess.run(["node", os.path.join(ROOT, "tests/deploy/validator/validate.mjs"),
                              VALIDATOR], input=json.dumps(objects), capture_output=True,
                             text=True, timeout=60)
    return checked.returncode, checked.stdout.splitlines() + checked.stderr.splitlines()


class schema(unittest.TestCase):
    def test_every_manifest_is_valid(self):
        objects = [d for path in MANIFESTS for d in yaml.safe_load_all(read(path))]
        status, lines = validate(objects)
        self.assertEqual(status, 0, lines)
        self.assertEqual(lines, ["ok Job rtufleet", "ok Deployment rtupoll", "ok Service rtupoll"])

    def test_the_schema_refuses_what_a_cluster_would(self):
        job = next(yaml.safe_load_all(read(MANIFESTS[0])))
        broken = []
        for where, change in ((["spec"], {"completions": "80"}),
                              (["spec", "template", "spec", "containers", 0, "securityContext"],
                               {"runAsNonRoot": "yes"}),
                              (["spec", "template", "spec"], {"containers": [{"image": "x"}]})):
            copy = json.loads(json.dumps(job))
            part = copy
            for key in where:
                part = part[key]
            part.update(change)
            broken.append(copy)
        status, lines = validate(broken)
        self.assertEqual(status, 1)
        self.assertEqual([line.split(":")[0] for line in lines], ["invalid Job rtufleet"] * 3, lines)


if __name__ == "__main__":
    if MODE == "schema":
        lacking = [what for what, there in
                   (("node", shutil.which("node")),
                    (f"the validator in {VALIDATOR} (scripts/install-deps installs it)",
                     os.path.isdir(os.path.join(VALIDATOR, "node_modules", "kubernetes-models"))))
                   if not there]
    else:
        lacking = [] if shutil.which("yamllint") else ["yamllint"]
    if lacking:
        print(f"skipped: no {', '.join(lacking)} here")
        sys.exit(77)
    unittest.main(defaultTest="schema" if MODE == "schema" else "manifests")
