"""The live page and the report in a real browser: Debian's chromium, headless, driven through the
DevTools protocol with Debian's python3-websocket.

A short real run on loopback (rtufleet's devices polled by rtupoll, each a fixed number of times)
is watched on rtupoll's live page at / while it goes; once its figures stand still, what the page
shows must equal the JSON summary a SIGUSR1 snapshot writes. After the run, rtupoll's and
rtufleet's reports and the report of a merge must show what their JSON summaries hold, and
rtufleet's own live page its devices at work. Every page's script must raise no error, log no
error, and ask for nothing beyond its own origin.

Usage: dashboard_test.py RTUPOLL RTUFLEET [--screenshot FILE.png]. Exits 77 (skipped) when
chromium or python3-websocket is missing or chromium cannot start; --screenshot takes the picture
of the live page the README shows, from a longer run with some faults."""

import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

CHROMIUM = "/usr/bin/chromium"
# The code the devices log in with: given on rtupoll's command line, it must show nowhere.
CODE = "s3cret-c0de"
DEADLINE_S = 30


def skip(why):
    print(f"skipped: {why}")
    sys.exit(77)


try:
    import websocket  # python3-websocket
except ImportError:
    skip("python3-websocket is not installed (scripts/install-deps installs it)")


class browser:
    """One headless chromium with one page, the events it sends kept for the checks."""

    def __init__(self, folder):
        if not os.access(CHROMIUM, os.X_OK):
            skip(f"{CHROMIUM} is missing (scripts/install-deps installs chromium)")
        profile = os.path.join(folder, "chromium-profile")
        shutil.rmtree(profile, ignore_errors=True)  # and the port file of an earlier chromium
        arguments = [CHROMIUM, "--headless=new", "--disable-gpu", "--no-first-run",
                     "--disable-dev-shm-usage",
                     "--remote-debugging-port=0", "--remote-allow-origins=*",
                     f"--user-data-dir={profile}", "--window-size=1400,1500", "about:blank"]
        # Chromium's sandbox refuses to run as root; the pages here are the test's own.
        if os.geteuid() == 0:
            arguments.insert(1, "--no-sandbox")
        self.process = subprocess.Popen(arguments, stdout=subprocess.DEVNULL,
                                        stderr=open(os.path.join(folder, "chromium.log"), "w"))
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + DEADLINE_S
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                skip("chromium did not start: " +
                     open(os.path.join(folder, "chromium.log")).read()[-500:])
            time.sleep(0.05)
        port = open(port_file).read().split()[0]
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list") as answer:
            page = next(t for t in json.load(answer) if t["type"] == "page")
        self.socket = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=DEADLINE_S)
        self.next_id = 0
        self.events = []
        for domain in ("Page", "Runtime", "Network", "Log"):
            self.call(f"{domain}.enable")

    def call(self, method, **params):
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message["result"]
            self.events.append(message)

    def open(self, url):
        self.events.clear()
        self.call("Page.navigate", url=url)
        deadline = time.monotonic() + DEADLINE_S
        while not any(e.get("method") == "Page.loadEventFired" for e in self.events):
            if time.monotonic() > deadline:
                raise AssertionError(f"{url} did not load")
            self.evaluate("1")

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def screenshot(self, path):
        # The window made as tall as the page, and a redraw awaited, so that every chart is drawn
        # at the size it is shown.
        height = self.evaluate("document.documentElement.scrollHeight")
        self.call("Emulation.setDeviceMetricsOverride", width=1400, height=height,
                  deviceScaleFactor=1, mobile=False)
        time.sleep(1.5)
        shot = self.call("Page.captureScreenshot", format="png")
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def check_page_was_clean(page, origin):
    """No script error, no error logged, and every request for the page's own origin."""
    problems = []
    for e in page.events:
        method, params = e.get("method"), e.get("params", {})
        if method == "Runtime.exceptionThrown":
            problems.append(f"script error: {params['exceptionDetails']}")
        elif method == "Runtime.consoleAPICalled" and params.get("type") == "error":
            problems.append(f"console error: {params.get('args')}")
        elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
            problems.append(f"logged error: {params['entry'].get('text')}")
        elif method == "Network.requestWillBeSent":
            url = params["request"]["url"]
            if not (url.startswith(origin) or url.split(":")[0] in ("data", "about", "blob")):
                problems.append(f"a request for another origin: {url}")
    assert not problems, "\n".join(problems)


def leaves(value, path):
    """Each plain value of a JSON summary with the id the page gives its cell."""
    if isinstance(value, dict):
        for key, inner in value.items():
            yield from leaves(inner, f"{path}.{key}")
    elif isinstance(value, list):
        if value and all(isinstance(v, dict) for v in value):
            for index, inner in enumerate(value):
                yield from leaves(inner, f"{path}.{index}")
    else:
        yield path, value


def as_page_shows(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return "" if value is None else str(value)


def shown_cells(page):
    return page.evaluate("Object.fromEntries([...document.querySelectorAll('td[id]')]"
                         ".map((td) => [td.id, td.textContent]))")


def summary_differences(page, summary, moving=()):
    """Where the page's tables differ from the summary (its series is drawn, not tabled), but for
    the figures that move with the clock alone."""
    cells = shown_cells(page)
    wanted = {k: v for k, v in summary.items() if k != "series" and k not in moving}
    differences = []
    for cell, value in leaves(wanted, "summary"):
        if cells.get(cell) != as_page_shows(value):
            differences.append(f"{cell}: the page shows {cells.get(cell)!r}, the summary {value!r}")
    return differences


def chart_lines(page):
    return page.evaluate("Object.fromEntries([...document.querySelectorAll('canvas[data-title]')]"
                         ".flatMap((c) => Chart.getChart(c).data.datasets"
                         ".map((d) => [d.label, d.data])))")


def check_report(page, path, summary, round_trip_line=None):
    page.open("file://" + path)
    check_page_was_clean(page, "file://" + path)
    differences = summary_differences(page, summary)
    assert not differences, "\n".join(differences)
    # Each column's line, point by point, is what the summary's series holds, per second.
    lines = chart_lines(page)
    series = summary["series"]
    for k, column in enumerate(series["columns"]):
        expected = [p[2][k] / p[1] for p in series["points"]]
        drawn = lines.get(column["name"])
        assert drawn is not None and len(drawn) == len(expected), (column["name"], drawn)
        assert all(abs(a - b) < 1e-9 for a, b in zip(drawn, expected)), (column["name"], drawn)
    # Every request of the run is in some second of the series.
    if "requests" in summary:
        spans = [p[1] for p in series["points"]]
        assert round(sum(r * s for r, s in zip(lines["requests"], spans))) == summary["requests"]
    if round_trip_line:
        cells = shown_cells(page)
        for name, value in re.findall(r"(p50|p99|max) ([0-9.]+) us", round_trip_line):
            assert float(cells[f"round_trip.{name}_us"]) == float(value), (name, cells)
    assert page.evaluate("document.getElementById('metrics').hidden") is True


class run:
    """rtupoll, and rtufleet's devices polled by it, on loopback in a folder of the test's."""

    def __init__(self, folder, rtupoll, rtufleet, devices, polls, interval_ms, faults=None):
        self.folder = folder
        self.rtupoll = subprocess.Popen(
            [rtupoll, "--port", "0", "--quiet", "--auth", CODE, "--polls", str(polls),
             "--interval-ms", str(interval_ms), "--metrics", "127.0.0.1:0", "--summary-json",
             self.file("rtupoll.json"), "--report", self.file("rtupoll.html")],
            stdout=open(self.file("rtupoll.out"), "w"), stderr=subprocess.STDOUT)
        self.port = self.wait_for_line(r"rtupoll listening on [0-9.]+:(\d+)")
        self.metrics = self.wait_for_line(r"metrics on (http://[0-9.:]+)/")
        self.fleet = subprocess.Popen(
            [rtufleet, "--port", self.port, "--devices", str(devices), "--no-reconnect",
             "--connect-rate", "0", "--summary-json", self.file("rtufleet.json"), "--report",
             self.file("rtufleet.html"), *(["--fault", faults] if faults else [])],
            env={**os.environ, "RTUFLEET_AUTH": CODE},
            stdout=subprocess.DEVNULL, stderr=open(self.file("rtufleet.err"), "w"))

    def file(self, name):
        return os.path.join(self.folder, name)

    def wait_for_line(self, pattern):
        deadline = time.monotonic() + DEADLINE_S
        while time.monotonic() < deadline:
            found = re.search(pattern, open(self.file("rtupoll.out")).read())
            if found:
                return found.group(1)
            if self.rtupoll.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"rtupoll wrote no {pattern!r}: " + open(self.file("rtupoll.out")).read())

    def snapshot(self):
        path = self.file("rtupoll.json")
        if os.path.exists(path):
            os.remove(path)
        self.rtupoll.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + DEADLINE_S
        while not os.path.exists(path):
            assert time.monotonic() < deadline, "no snapshot"
            time.sleep(0.05)
        return json.load(open(path))

    def end(self):
        self.fleet.wait(timeout=DEADLINE_S)
        self.rtupoll.send_signal(signal.SIGINT)
        self.rtupoll.wait(timeout=DEADLINE_S)

    def kill(self):
        for p in (self.fleet, self.rtupoll):
            if p.poll() is None:
                p.kill()
                p.wait()


def check_fleet_live(folder, rtupoll, rtufleet, page, devices=5):
    """rtufleet's live page while its devices are polled: every device's login shows, the
    answers grow in the charts, and the page stays clean."""
    poll_out = os.path.join(folder, "fleet-poll.out")
    server = subprocess.Popen([rtupoll, "--port", "0", "--quiet", "--interval-ms", "50"],
                              stdout=open(poll_out, "w"), stderr=subprocess.STDOUT)
    fleet_err = os.path.join(folder, "fleet.err")
    fleet = None
    try:
        deadline = time.monotonic() + DEADLINE_S
        while not re.search(r"listening on [0-9.]+:(\d+)", open(poll_out).read()):
            assert time.monotonic() < deadline, "rtupoll did not listen"
            time.sleep(0.05)
        port = re.search(r"listening on [0-9.]+:(\d+)", open(poll_out).read()).group(1)
        fleet = subprocess.Popen(
            [rtufleet, "--port", port, "--devices", str(devices), "--duration", "20",
             "--metrics", "127.0.0.1:0"], env={**os.environ, "RTUFLEET_AUTH": CODE},
            stdout=subprocess.DEVNULL, stderr=open(fleet_err, "w"))
        while not re.search(r"metrics on (http://[0-9.:]+)/", open(fleet_err).read()):
            assert time.monotonic() < deadline, "rtufleet serves no metrics"
            time.sleep(0.05)
        origin = re.search(r"metrics on (http://[0-9.:]+)/", open(fleet_err).read()).group(1)
        page.open(origin + "/")

        def problems():
            cells = shown_cells(page)
            answers = sum(chart_lines(page).get("answers", []))
            if cells.get("summary.devices") != str(devices) or cells.get(
                    "summary.logins") != str(devices) or answers == 0:
                return [f"devices {cells.get('summary.devices')}, logins "
                        f"{cells.get('summary.logins')}, answers in the charts {answers}"]
            return []
        wait_until(problems, "rtufleet's live page does not show its devices at work")
        check_page_was_clean(page, origin)
    finally:
        for p in (fleet, server):
            if p and p.poll() is None:
                p.kill()
                p.wait()


def wait_until(check, what):
    deadline = time.monotonic() + DEADLINE_S
    while True:
        problems = check()
        if not problems:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}:\n" + "\n".join(problems))
        time.sleep(0.2)


def main(rtupoll, rtufleet, screenshot=None):
    folder = tempfile.mkdtemp(prefix="rtusim-dashboard-")
    page = browser(folder)
    devices, polls = (60, 400) if screenshot else (8, 30)
    runs = []
    try:
        # rtupoll closes each device after its polls, and rtufleet's devices do not dial again, so
        # the figures stand still once every device had its polls.
        r = run(folder, rtupoll, rtufleet, devices, polls, 50,
                "drop=0.01,crc=0.005,delay=2ms~1ms" if screenshot else None)
        runs.append(r)
        page.open(r.metrics + "/")
        if screenshot:
            time.sleep(15)
            page.screenshot(screenshot)

        def ended(cells):
            return int(cells.get("summary.devices_completed", 0)) + int(
                cells.get("summary.devices_failed", 0)) == devices
        wait_until(lambda: [] if ended(shown_cells(page)) else ["not every device done"],
                   "the live page never showed the run's end")
        snapshot = r.snapshot()
        wait_until(lambda: summary_differences(page, snapshot, moving=("duration_s",)),
                   "the live page does not show the snapshot's figures")
        # Every request is in some second of the chart once the next sample has come.
        wait_until(lambda: [] if sum(chart_lines(page).get("requests", [])) == snapshot["requests"]
                   else [f"the chart's requests: {chart_lines(page).get('requests')}"],
                   "the live chart does not hold every request")
        assert page.evaluate("document.getElementById('metrics').hidden") is False
        check_page_was_clean(page, r.metrics)
        r.end()

        out = open(r.file("rtupoll.out")).read()
        round_trips = re.search(r"round trip: .*", out).group(0)
        summary = json.load(open(r.file("rtupoll.json")))
        if not screenshot:
            assert summary["requests"] == devices * polls, summary["requests"]
        assert summary["settings"]["--polls"] == str(polls)
        assert summary["settings"]["--auth"] == "(given, not shown)"
        for name in ("rtupoll.json", "rtupoll.html", "rtufleet.json", "rtufleet.html"):
            assert CODE not in open(r.file(name)).read(), f"the code is in {name}"
        check_report(page, r.file("rtupoll.html"), summary, round_trips)
        check_report(page, r.file("rtufleet.html"), json.load(open(r.file("rtufleet.json"))))

        # Two shards' summaries merged: one report of the figures of both.
        merged = subprocess.run(
            [rtupoll, "merge", r.file("rtupoll.json"), r.file("rtupoll.json"), "--summary-json",
             r.file("merged.json"), "--report", r.file("merged.html")],
            capture_output=True, text=True)
        assert merged.returncode == (1 if screenshot else 0), merged.stderr
        merged_summary = json.load(open(r.file("merged.json")))
        assert merged_summary["requests"] == 2 * summary["requests"]
        assert [s["file"] for s in merged_summary["settings"]] == [r.file("rtupoll.json")] * 2
        check_report(page, r.file("merged.html"), merged_summary,
                     re.search(r"round trip: .*", merged.stdout).group(0))
        if not screenshot:
            check_fleet_live(folder, rtupoll, rtufleet, page)
    finally:
        for r in runs:
            r.kill()
        page.close()
        shutil.rmtree(folder, ignore_errors=True)
    print("the live page and the reports show the summaries' figures")


if __name__ == "__main__":
    arguments = sys.argv[1:]
    shot = None
    if "--screenshot" in arguments:
        at = arguments.index("--screenshot")
        shot = os.path.abspath(arguments[at + 1])
        del arguments[at:at + 2]
    main(*arguments, screenshot=shot)
