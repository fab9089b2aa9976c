"""A device learned from a capture answers as the recorded one did. tcpdump records the loopback
while rtupoll polls two profiled rtufleet devices (a constant, a counter that moves every second,
a writable register); rtufleet learn turns the capture into a profile; the learned devices are
polled the same way, and each answer matches the recorded one byte for byte, poll by poll.

Usage: learn_end_to_end.py RTUPOLL RTUFLEET. Exits 77 (skipped) without tcpdump or the right to
capture on the loopback."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

RTUPOLL, RTUFLEET = sys.argv[1], sys.argv[2]
POLLS = 12
PROFILE = """
[[units]]
unit = 1

[[units.holding_registers]]
address = 0
count = 2
type = "u16"
value = 7

[[units.holding_registers]]
address = 2
type = "u16"
model = "counter"
start = 100
step = 1

[[units.holding_registers]]
address = 3
type = "u16"
value = "{n}"
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def poll_run(folder, name, port, profile):
    """rtupoll and two devices on port; the answers each device gave, in order."""
    transcript = os.path.join(folder, name + ".jsonl")
    # The first poll with the login, as the recording it learns from had it.
    poll = subprocess.Popen([RTUPOLL, "--port", str(port), "--count", "4", "--interval-ms", "250",
                             "--poll-at-login",
                             "--polls", str(POLLS), "--devices", "2", "--quiet", "--transcript",
                             transcript], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    try:
        listening = poll.stdout.readline()
        assert "listening" in listening, listening
        fleet = subprocess.run([RTUFLEET, "--port", str(port), "--devices", "2", "--profile",
                                profile, "--id", "meter{n}", "--auth", "s3cret", "--parser",
                                "energy", "--no-reconnect", "--connect-rate", "0", "--duration",
                                "6"], capture_output=True, text=True, timeout=30)
        assert fleet.returncode == 0, fleet.stderr
        poll.wait(timeout=10)
    finally:
        if poll.poll() is None:
            poll.kill()
            poll.wait()
    answers = {}
    with open(transcript) as lines:
        for line in lines:
            event = json.loads(line)
            if event["kind"] == "answer":
                answers.setdefault(event["device"], []).append(event["bytes"])
    return answers


def main():
    tcpdump = shutil.which("tcpdump") or ("/usr/bin/tcpdump" if os.path.exists("/usr/bin/tcpdump")
                                          else None)
    if tcpdump is None:
        print("skipped: no tcpdump (Debian package tcpdump)")
        return 77
    folder = tempfile.mkdtemp(prefix="rtusim-learn-")
    try:
        port = free_port()
        capture = os.path.join(folder, "meter.pcap")
        profile = os.path.join(folder, "recorded.toml")
        with open(profile, "w") as f:
            f.write(PROFILE)
        # Each frame as it comes (-U, --immediate-mode): what is in the file when it stops is whole.
        recorder = subprocess.Popen([tcpdump, "-i", "lo", "--immediate-mode", "-U", "-w", capture, "-Z", "root",
                                     "tcp port %d" % port], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, text=True)
        started = recorder.stderr.readline()
        if "listening" not in started:
            recorder.kill()
            recorder.wait()
            print("skipped: tcpdump cannot capture on lo here: " + started.strip())
            return 77
        try:
            recorded = poll_run(folder, "recorded", port, profile)
            time.sleep(0.2)
        finally:
            recorder.send_signal(signal.SIGINT)
            recorder.wait(timeout=10)
        learned_profile = os.path.join(folder, "learned.toml")
        learn = subprocess.run([RTUFLEET, "learn", capture, "-o", learned_profile],
                               capture_output=True, text=True, timeout=30)
        assert learn.returncode == 0, learn.stderr
        assert "Modbus RTU raw over TCP" in learn.stderr, learn.stderr
        assert "s3cret" not in open(learned_profile).read()
        replayed = poll_run(folder, "replayed", free_port(), learned_profile)
        assert sorted(recorded) == ["meter1", "meter2"], recorded
        for device in recorded:
            assert len(recorded[device]) == POLLS, (device, recorded[device])
            # The counter moved while it was recorded: the replay must move with it.
            assert len(set(recorded[device])) > 1, recorded[device]
            assert replayed[device] == recorded[device], (device, recorded[device],
                                                          replayed[device], learn.stderr)
        print("learned and replayed %d answers of %d devices" % (2 * POLLS, len(recorded)))
        return 0
    finally:
        if "RTUSIM_KEEP" not in os.environ:
            shutil.rmtree(folder)
        else:
            print("kept " + folder)


if __name__ == "__main__":
    sys.exit(main())
