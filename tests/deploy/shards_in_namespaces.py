"""N rtufleet shards, each in a network namespace of its own with its own address on a bridge, play
one fleet against one rtupoll in a namespace of its own: rtupoll must see every device of the
fleet once, each from its shard's address, and the shards' merged summary must agree with it.

Usage: shards_in_namespaces.py RTUPOLL RTUFLEET. Needs root and `ip netns`; exits 77 (skipped)
without them. Everything it makes is named after its pid and removed at the end; no traffic
leaves the namespaces it makes."""

import json
import os
import re
import subprocess
import sys
import tempfile

DEVICES = 203  # five shards of 41, the last one 39: the fleet does not divide evenly
SHARDS = 5
SERVER = "10.77.0.1"
PORT = "5020"
DEADLINE_S = 60


def ip(*args):
    done = subprocess.run(["ip", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise OSError(f"ip {' '.join(args)}: {done.stderr.strip()}")


def shard_address(k):
    return f"10.77.0.{10 + k}"


def shard_of(number):
    return (number - 1) // -(-DEVICES // SHARDS)


def skip(why):
    print(f"skipped: {why}")
    sys.exit(77)


def main(rtupoll, rtufleet):
    if os.geteuid() != 0:
        skip("network namespaces need root")
    tag = f"rtu{os.getpid()}"
    hub = f"{tag}-hub"
    shards = [f"{tag}-s{k}" for k in range(SHARDS)]
    made = []
    running = []
    try:
        # A machine without network namespaces, bridges or veth pairs (a container without the
        # privilege, a kernel without the modules) cannot run the test at all.
        try:
            ip("netns", "add", hub)
            made.append(hub)
            ip("-n", hub, "link", "set", "lo", "up")
            ip("-n", hub, "link", "add", "br0", "type", "bridge")
            ip("-n", hub, "addr", "add", f"{SERVER}/24", "dev", "br0")
            ip("-n", hub, "link", "set", "br0", "up")
            for k, shard in enumerate(shards):
                ip("netns", "add", shard)
                made.append(shard)
                # Both ends are made inside namespaces: no link ever shows in the root namespace.
                ip("-n", shard, "link", "add", "eth0", "type", "veth", "peer", "name", f"p{k}",
                   "netns", hub)
                ip("-n", hub, "link", "set", f"p{k}", "master", "br0", "up")
                ip("-n", shard, "addr", "add", f"{shard_address(k)}/24", "dev", "eth0")
                ip("-n", shard, "link", "set", "eth0", "up")
                ip("-n", shard, "link", "set", "lo", "up")
        except OSError as error:
            skip(f"network namespaces with a bridge cannot be made here: {error}")

        work = tempfile.mkdtemp(prefix=f"{tag}-")
        environment = dict(os.environ, RTUPOLL_AUTH="shard-code", RTUFLEET_AUTH="shard-code")
        environment.pop("JOB_COMPLETION_INDEX", None)
        poll_json = os.path.join(work, "poll.json")
        server = subprocess.Popen(
            ["ip", "netns", "exec", hub, rtupoll, "--host", SERVER, "--port", PORT, "--polls",
             "2", "--devices", str(DEVICES), "--interval-ms", "50", "--summary-json", poll_json],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)
        running.append(server)
        first_line = server.stdout.readline()
        assert first_line == f"rtupoll listening on {SERVER}:{PORT}\n", first_line

        fleets = []
        for k, shard in enumerate(shards):
            fleets.append(subprocess.Popen(
                ["ip", "netns", "exec", shard, rtufleet, "--host", SERVER, "--port", PORT,
                 "--devices", str(DEVICES), "--shard", f"{k}/{SHARDS}", "--no-reconnect",
                 "--connect-rate", "5000", "--seed", "7", "--summary-json",
                 os.path.join(work, f"fleet{k}.json")],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment))
            running.append(fleets[-1])

        log, poll_err = server.communicate(timeout=DEADLINE_S)
        assert server.returncode == 0, f"rtupoll: {server.returncode}\n{log}\n{poll_err}"
        for k, fleet in enumerate(fleets):
            out, err = fleet.communicate(timeout=DEADLINE_S)
            assert fleet.returncode == 0, f"shard {k}: {fleet.returncode}\n{out}\n{err}"

        seen = re.findall(r"^(dev\d{5}) \((10\.77\.0\.\d+):\d+\): logged in", log, re.M)
        ids = [device for device, _ in seen]
        assert len(ids) == len(set(ids)), "a device logged in twice"
        assert sorted(ids) == [f"dev{n:05}" for n in range(1, DEVICES + 1)], sorted(ids)
        for device, address in seen:
            wanted = shard_address(shard_of(int(device[3:])))
            assert address == wanted, f"{device} came from {address}, not {wanted}"

        merged_json = os.path.join(work, "merged.json")
        merge = subprocess.run(
            [rtufleet, "merge", "--summary-json", merged_json,
             *[os.path.join(work, f"fleet{k}.json") for k in range(SHARDS)]],
            capture_output=True, text=True, timeout=30)
        assert merge.returncode == 0, merge.stderr
        with open(merged_json) as f:
            fleet = json.load(f)
        with open(poll_json) as f:
            poll = json.load(f)
        pairs = [("devices", fleet["devices"], DEVICES),
                 ("never logged in", fleet["never_logged_in"], 0),
                 ("logins", fleet["logins"], poll["devices_seen"]),
                 ("requests", fleet["requests"], poll["requests"]),
                 ("answers", fleet["answers"], poll["good"]),
                 ("links closed by the server", fleet["link_ends"]["closed"],
                  poll["devices_completed"]),
                 ("polls", poll["good"], 2 * DEVICES)]
        for name, got, wanted in pairs:
            assert got == wanted, f"{name}: {got}, not {wanted}"
        print(f"{DEVICES} devices in {SHARDS} namespaces: each seen once, from its shard")
    finally:
        for process in running:
            if process.poll() is None:
                process.kill()
                process.wait()
        for namespace in reversed(made):
            subprocess.run(["ip", "netns", "del", namespace], capture_output=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
