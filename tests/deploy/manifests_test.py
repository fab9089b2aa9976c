"""The Kubernetes manifests, the container build file and the README's "Running across machines"
hold together: the Job's shard counts agree, the fleet dials the Service's name and port, rtupoll
listens there, both read the same secret, the programs are where the image puts them, and the
figures and names the README gives are the manifests' own.

Usage: manifests_test.py REPOSITORY."""

import os
import re
import sys
import unittest

import yaml

ROOT = sys.argv.pop(1) if __name__ == "__main__" else "."


def read(path):
    with open(os.path.join(ROOT, path)) as f:
        return f.read()


def documents(path):
    return {d["kind"]: d for d in yaml.safe_load_all(read(path))}


def option(args, name):
    """The value after name in args; the test fails when it is not there once."""
    assert args.count(name) == 1, f"{name} in {args}"
    return args[args.index(name) + 1]


class manifests(unittest.TestCase):
    def setUp(self):
        self.job = documents("deploy/kubernetes/rtufleet-job.yaml")["Job"]
        poll = documents("deploy/kubernetes/rtupoll.yaml")
        self.deployment = poll["Deployment"]
        self.service = poll["Service"]
        self.fleet = self.job["spec"]["template"]["spec"]["containers"][0]
        self.poller = self.deployment["spec"]["template"]["spec"]["containers"][0]
        self.readme = read("README.md").split("## Running across machines\n")[1].split("\n## ")[0]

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
        self.assertIn({"action": "Ignore", "onPodConditions": [{"type": "DisruptionTarget"}]},
                      rules)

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
            self.assertEqual(option(container["args"], "--summary-json"), "/dev/stdout")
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


if __name__ == "__main__":
    unittest.main()
