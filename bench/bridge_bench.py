#!/usr/bin/env python3
"""Bridge and start-up benchmark for the real window, reported as ratios against references.

- invoke round trip: median (of 5 rounds of 500 sequential calls) of page -> shell -> dispatcher -> page calls (an unknown command, so
  no command work is timed), against a fetch() of a page file through the same page scheme;
- events per second reaching a page listener through the bridge (the page emits them, so each
  also crosses page -> shell once), against the same number of
  events dispatched inside the page (EventTarget), without the bridge;
- events per second from a task (segments of a transcription by the whisper-cli stand-in, so
  they only cross shell -> page): the run with N segments less the same run with none, against
  the same in-page reference;
- start-up to page loaded: the application against bench_bridge_reference (the same page in a bare
  WebKitGTK window, no bridge), both started by WebKitWebDriver.

Usage: bench/bridge_bench.py BUILD_DIR [RUNS]   (runs its own Xvfb; needs WebKitWebDriver)
"""
import json
import os
import socket
import statistics
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Session:
    def __init__(self, binary):
        self.port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                self.request("GET", "/status")
                break
            except OSError:
                time.sleep(0.05)
        self.started = time.time()
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        self.id = self.request("POST", "/session", caps)["value"]["sessionId"]

    def request(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            return json.loads(urllib.request.urlopen(req, timeout=120).read())
        except urllib.error.HTTPError as e:
            return json.loads(e.read())

    def run(self, script):
        """Runs an async page script; it calls done(value)."""
        body = {"script": "const done = arguments[arguments.length - 1];" + script, "args": []}
        return self.request("POST", f"/session/{self.id}/execute/async", body)["value"]

    def loaded_after(self):
        """Seconds from asking for the session to the page's load event."""
        end = self.run("""
          const nav = () => performance.getEntriesByType('navigation')[0];
          const check = () => document.readyState === 'complete' && nav() && nav().loadEventEnd > 0
            ? done(performance.timeOrigin + nav().loadEventEnd) : setTimeout(check, 5);
          check();""")
        return end / 1000.0 - self.started

    def close(self):
        try:
            self.request("DELETE", f"/session/{self.id}")
        except OSError:
            pass
        self.driver.terminate()
        self.driver.wait()


ROUND_TRIPS = """
  const n = %d, rounds = 5, bridge = [], scheme = [];
  // The page clock is coarse (1 ms); each sample is the mean of n sequential calls.
  (async () => {
    for (let r = 0; r < rounds; ++r) {
      let t = performance.now();
      for (let i = 0; i < n; ++i) await voxtrell.invoke('no_such_command').catch(() => {});
      bridge.push((performance.now() - t) / n);
      t = performance.now();
      for (let i = 0; i < n; ++i) await fetch('/styles.css').then((r) => r.text());
      scheme.push((performance.now() - t) / n);
    }
    const median = (a) => a.sort((x, y) => x - y)[a.length >> 1];
    done([median(bridge), median(scheme)]);
  })();"""

EVENTS = """
  const n = %d;
  (async () => {
    let got = 0, t = performance.now();
    await new Promise((resolve) => {
      voxtrell.listen('bench', () => { if (++got === n) resolve(); });
      for (let i = 0; i < n; ++i) voxtrell.emit('bench', {i, stage: 'transcribing', percent: i / n});
    });
    const bridge = n / ((performance.now() - t) / 1000);
    const target = new EventTarget();
    got = 0; t = performance.now();
    await new Promise((resolve) => {
      target.addEventListener('bench', () => { if (++got === n) resolve(); });
      for (let i = 0; i < n; ++i)
        setTimeout(() => target.dispatchEvent(new CustomEvent('bench', {detail: {i, stage: 'transcribing', percent: i / n}})));
    });
    done([bridge, n / ((performance.now() - t) / 1000)]);
  })();"""

TASK = """
  (async () => {
    let got = 0;
    const stop = voxtrell.listen('vx-segment', () => ++got);
    const t = performance.now();
    const results = await voxtrell.invoke('transcribe', {args: {files: [%s], language: 'en',
      model: 'ggml-tiny.bin', formats: ['txt'], prefer_gpu: false}});
    const ms = performance.now() - t;
    stop();
    done([results[0].ok, got, ms]);
  })();"""


def task_home(build, root):
    """A home with the engine stand-in, one model and 1 s of silence; returns (audio, engine script)."""
    engine = os.path.join(root, "home", "whisper.cpp", "build-cpu", "bin", "whisper-cli")
    os.makedirs(os.path.dirname(engine))
    shutil.copy(os.path.join(build, "tests", "fakes", "whisper-cli"), engine)
    os.makedirs(os.path.join(root, "home", "whisper.cpp", "models"))
    with open(os.path.join(root, "home", "whisper.cpp", "models", "ggml-tiny.bin"), "w") as f:
        f.write("lmgg" + "x" * 60)
    audio = os.path.join(root, "talk.wav")
    subprocess.run(["ffmpeg", "-v", "quiet", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "1", audio],
                   check=True)
    os.environ["VOXTRELL_HOME"] = os.path.join(root, "home")
    os.environ["XDG_DATA_HOME"] = os.path.join(root, "data")
    os.environ["VOXTRELL_FAKE_ENGINE_SCRIPT"] = os.path.join(root, "engine.json")
    return audio, os.environ["VOXTRELL_FAKE_ENGINE_SCRIPT"]


def task_events_per_second(session, audio, script, n, rounds=3):
    """Median over rounds of n / (time with n segments - time with none)."""
    rates = []
    for _ in range(rounds):
        times = []
        for count in (0, n):
            with open(script, "w") as f:
                json.dump({"segments": [f"s{i}" for i in range(count)]}, f)
            ok, got, ms = session.run(TASK % json.dumps(audio))
            assert ok and got == count, (ok, got, count)
            times.append(ms)
        rates.append(n / ((times[1] - times[0]) / 1000))
    return statistics.median(rates)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    app, reference = os.path.join(build, "voxtrell"), os.path.join(build, "bench", "bench_bridge_reference")
    scratch = tempfile.mkdtemp(prefix="bridge-bench-")
    audio, engine_script = task_home(build, scratch)
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    os.environ["DISPLAY"] = ":" + os.read(read, 16).decode().strip()
    try:
        starts = {"app": [], "reference": []}
        for _ in range(runs):  # alternated, so that drift hits both alike
            for name, binary in (("app", app), ("reference", reference)):
                s = Session(binary)
                starts[name].append(s.loaded_after())
                s.close()
        s = Session(app)
        s.loaded_after()
        s.run("setTimeout(done, 500);")  # let the page's own start-up calls settle
        invoke, fetch = s.run(ROUND_TRIPS % 500)
        events, local = s.run(EVENTS % 20000)
        task_events = task_events_per_second(s, audio, engine_script, 20000)
        s.close()
    finally:
        xvfb.terminate()
        shutil.rmtree(scratch, ignore_errors=True)
    app_ms, ref_ms = statistics.median(starts["app"]) * 1000, statistics.median(starts["reference"]) * 1000
    print(f"invoke round trip (median of 5 means of 500): {invoke * 1000:.0f} us; page-scheme fetch: {fetch * 1000:.0f} us; "
          f"ratio {invoke / fetch:.2f}")
    print(f"events to a page listener: {events:,.0f}/s; in-page EventTarget: {local:,.0f}/s; ratio {events / local:.2f}")
    print(f"events from a task to a page listener: {task_events:,.0f}/s; in-page EventTarget: {local:,.0f}/s; "
          f"ratio {task_events / local:.2f}")
    print(f"start-up to page loaded (median of {runs}): {app_ms:.0f} ms; bare WebKitGTK window: {ref_ms:.0f} ms; "
          f"ratio {app_ms / ref_ms:.2f}")


if __name__ == "__main__":
    main()
