"""A device learned from a capture answers as the recorded one did. tcpdump records the loopback
while a master polls profiled rtufleet devices (a constant, a counter that moves every second, a
register holding the device number); rtufleet learn turns the capture into a profile; the learned
devices are polled the same way, and each answer matches the recorded one, poll by poll. Twice:
rtupoll polling two devices that dial it over this project's link (RTU raw over TCP), and mbpoll
polling a device in server mode over Modbus TCP.

Usage: learn_end_to_end.py RTUPOLL RTUFLEET. Exits 77 (skipped) without tcpdump or the right to
capture on the loopback; the mbpoll half is skipped, and said so, without mbpoll."""

import json
import random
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


# An address of the test's own in 127.0.0.0/8, so that the capture holds no other test's traffic
# (a connection elsewhere may well have our port as its own end).
HOST = "127.%d.%d.1" % (random.randint(64, 250), random.randint(1, 250))


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def poll_run(folder, name, port, profile):
    """rtupoll and two devices on port; the answers each device gave, in order."""
    transcript = os.path.join(folder, name + ".jsonl")
    # The first poll with the login, as the recording it learns from had it.
    poll = subprocess.Popen([RTUPOLL, "--host", HOST, "--port", str(port), "--count", "4", "--interval-ms", "250",
                             "--poll-at-login",
                             "--polls", str(POLLS), "--devices", "2", "--quiet", "--transcript",
                             transcript], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    try:
        listening = poll.stdout.readline()
        assert "listening" in listening, listening
        fleet = subprocess.run([RTUFLEET, "--host", HOST, "--port", str(port), "--devices", "2", "--profile",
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


def mbpoll_run(mbpoll, port, profile, fleet_args):
    """A server-mode device on port, polled by mbpoll every half second from its start; the values
    read. A learned device's clock counts from its first packet in the capture, a played one's
    from the run's start: polling from the start lines the two up."""
    fleet = subprocess.Popen([RTUFLEET, "--mode", "server", "--listen", "%s:%d" % (HOST, port),
                              "--profile", profile, "--duration", "5"] + fleet_args,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    polls = []
    try:
        started = time.monotonic()
        for k in range(POLLS // 2):
            time.sleep(max(0.0, 0.5 * k - (time.monotonic() - started)))
            for attempt in range(50):  # until the device listens
                read = subprocess.run([mbpoll, "-m", "tcp", "-p", str(port), "-a", "1", "-t",
                                       "4", "-r", "1", "-c", "4", "-1", "-q", HOST],
                                      capture_output=True, text=True, timeout=10)
                if "Connection refused" not in read.stdout + read.stderr:
                    break
                time.sleep(0.02)
            assert read.returncode == 0, read.stdout + read.stderr
            polls.append([line.split(":")[1].strip() for line in read.stdout.splitlines()
                          if line.startswith("[")])
    finally:
        fleet.terminate()
        fleet.wait(timeout=10)
    return polls


def record(tcpdump, capture, port):
    """tcpdump writing what goes to or from HOST:port into capture; it says "listening" on its
    standard error once it captures. Each frame as it comes (-U, --immediate-mode): what is in
    the file when it stops is whole."""
    return subprocess.Popen([tcpdump, "-i", "lo", "--immediate-mode", "-U", "-w", capture, "-Z",
                             "root", "host %s and tcp port %d" % (HOST, port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def recorded_while(tcpdump, capture, port, run):
    """What run() returns, called while tcpdump records the port into capture; an exception
    saying why when tcpdump cannot capture here."""
    recorder = record(tcpdump, capture, port)
    started = recorder.stderr.readline()
    if "listening" not in started:
        recorder.kill()
        recorder.wait()
        raise CannotCapture(started.strip())
    try:
        result = run()
        time.sleep(0.2)
        return result
    finally:
        recorder.send_signal(signal.SIGINT)
        recorder.wait(timeout=10)


class CannotCapture(Exception):
    pass


def learn(capture, profile):
    learned = subprocess.run([RTUFLEET, "learn", capture, "-o", profile], capture_output=True,
                             text=True, timeout=30)
    assert learned.returncode == 0, learned.stderr
    assert "s3cret" not in open(profile).read()
    return learned.stderr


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
        try:
            recorded = recorded_while(tcpdump, capture, port,
                                      lambda: poll_run(folder, "recorded", port, profile))
        except CannotCapture as why:
            print("skipped: tcpdump cannot capture on lo here: %s" % why)
            return 77
        learned_profile = os.path.join(folder, "learned.toml")
        report = learn(capture, learned_profile)
        assert "Modbus RTU raw over TCP" in report, report
        replayed = poll_run(folder, "replayed", free_port(), learned_profile)
        assert sorted(recorded) == ["meter1", "meter2"], recorded
        for device in recorded:
            assert len(recorded[device]) == POLLS, (device, recorded[device])
            # The counter moved while it was recorded: the replay must move with it.
            assert len(set(recorded[device])) > 1, recorded[device]
            assert replayed[device] == recorded[device], (device, recorded[device],
                                                          replayed[device], report)
        print("rtupoll: learned and replayed %d answers of %d devices" % (2 * POLLS,
                                                                          len(recorded)))
        mbpoll = shutil.which("mbpoll")
        if mbpoll is None:
            print("mbpoll half skipped: no mbpoll (Debian package mbpoll)")
            return 0
        port = free_port()
        capture = os.path.join(folder, "server.pcap")
        recorded = recorded_while(tcpdump, capture, port,
                                  lambda: mbpoll_run(mbpoll, port, profile, ["--framing", "tcp"]))
        learned_profile = os.path.join(folder, "server.toml")
        report = learn(capture, learned_profile)
        assert "Modbus TCP (the master dialed the device)" in report, report
        text = open(learned_profile).read()
        assert 'mode = "server"' in text and 'framing = "tcp"' in text, text
        # The learned profile says how the device meets its master: no options needed for it.
        replayed = mbpoll_run(mbpoll, free_port(), learned_profile, [])
        assert len(set(map(tuple, recorded))) > 1, recorded
        assert replayed == recorded, (recorded, replayed, report)
        print("mbpoll: learned and replayed %d polls of a server-mode device" % len(recorded))
        return 0
    finally:
        if "RTUSIM_KEEP" not in os.environ:
            shutil.rmtree(folder)
        else:
            print("kept " + folder)


if __name__ == "__main__":
    sys.exit(main())
