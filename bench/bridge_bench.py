#!/usr/bin/env python3
"""Window and bridge benchmark for the real window, reported as ratios against references.

The application is bench_voxtrell: the window `voxtrell` builds, with the measuring points that
only the bench programs carry. Start-up and memory, the application against bench_bridge_reference (the same page in a bare
WebKitGTK window of the same size, without the bridge), both started directly (no WebDriver, no
automation mode), a warm-up start of each first, then interleaved pairs:
- exec -> first map of the window and exec -> the view's load-finished, from the monotonic
  timestamps both programs print;
- idle memory: PSS summed over the UI, web and network processes, SETTLE seconds after
  load-finished (and per process).

In-page, the application under WebDriver (only to start the page scripts; each figure is taken
inside the page by its own clock), pairs interleaved within the same view:
- invoke round trip (page -> shell -> dispatcher -> page, an unknown command so no command work
  is timed) against a bare postMessage round trip through a channel that answers at once;
- events emitted by the page and coming back to a listener through the bridge, against the same
  number of events dispatched to a listener by a tight in-page dispatchEvent loop;
- events from a task (segments of a transcription by the whisper-cli stand-in, so they only cross
  shell -> page): the run with N segments less the same run with none, against the same loop.

Every line gives min / median / max over the pairs and the ratio per pair.

Usage: bench/bridge_bench.py BUILD_DIR [PAIRS=6] [SETTLE=3]   (runs its own Xvfb; needs WebKitWebDriver)
"""
import json
import os
import signal
import socket
import statistics
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

MARK = "voxtrell-bench: "


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def descendants(root):
    """root and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def memory_mib(pid):
    """(PSS, private dirty) of a process. Shared library pages count in PSS by the number of processes
    on the machine that use them, so PSS also moves with what else runs; private dirty memory (heaps,
    JavaScript, buffers) does not."""
    got = {"Pss:": 0, "Private_Dirty:": 0}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key = line.split(maxsplit=1)[0]
                if key in got:
                    got[key] = int(line.split()[1]) / 1024
    except OSError:
        pass
    return got["Pss:"], got["Private_Dirty:"]


def process_kind(pid, root):
    if pid == root:
        return "ui"
    try:
        with open(f"/proc/{pid}/comm") as f:
            comm = f.read().strip()
    except OSError:
        return "gone"
    return {"WebKitWebProces": "web", "WebKitNetworkPr": "network"}.get(comm, comm)


class Start:
    """One direct start of a window program; the times are seconds from just before exec."""

    def __init__(self, binary, settle, limit=60):
        self.log = tempfile.TemporaryFile(mode="w+")
        t0 = time.monotonic()
        self.proc = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=self.log, start_new_session=True)
        marks = {}
        deadline = t0 + limit
        while len(marks) < 2:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                output = self.output()
                self.stop()
                raise RuntimeError(f"{binary} gave no start-up marks (exit status {self.proc.returncode}): {output}")
            time.sleep(0.01)
            for line in self.output().splitlines():
                if line.startswith(MARK):
                    what, at, cpu = line[len(MARK):].split()
                    marks[what] = (float(at) - t0, float(cpu))
        (self.mapped, self.cpu_mapped), (self.loaded, self.cpu_loaded) = marks["map"], marks["load-finished"]
        time.sleep(settle)
        self.pss, self.dirty = {}, {}
        for pid in descendants(self.proc.pid):
            kind = process_kind(pid, self.proc.pid)
            pss, dirty = memory_mib(pid)
            self.pss[kind] = self.pss.get(kind, 0) + pss
            self.dirty[kind] = self.dirty.get(kind, 0) + dirty
        self.stop()

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        pids = descendants(self.proc.pid)
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.proc.wait()
        self.log.close()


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

    def close(self):
        try:
            self.request("DELETE", f"/session/{self.id}")
        except OSError:
            pass
        self.driver.terminate()
        self.driver.wait()


# Each returns [bridge, reference] for one pair; the order within the pair alternates with `flip`.
ROUND_TRIP = """
  const n = %d, flip = %s;
  // The page clock is coarse (1 ms): each figure is the mean of n sequential calls, in microseconds.
  const echo = window.webkit.messageHandlers.voxtrellEcho;
  const bridge = async () => { for (let i = 0; i < n; ++i) await voxtrell.invoke('no_such_command').catch(() => {}); };
  const bare = async () => { for (let i = 0; i < n; ++i) await echo.postMessage('{"kind":"invoke"}'); };
  const timed = async (f) => { const t = performance.now(); await f(); return (performance.now() - t) * 1000 / n; };
  (async () => {
    const r = {};
    for (const [name, f] of flip ? [['bare', bare], ['bridge', bridge]] : [['bridge', bridge], ['bare', bare]])
      r[name] = await timed(f);
    done([r.bridge, r.bare]);
  })();"""

EVENTS = """
  const n = %d, flip = %s;
  const bridge = () => new Promise((resolve) => {
    let got = 0;
    const t = performance.now();
    const stop = voxtrell.listen('bench', () => {
      if (++got === n) { stop(); resolve(n / ((performance.now() - t) / 1000)); }
    });
    for (let i = 0; i < n; ++i) voxtrell.emit('bench', {i, stage: 'transcribing', percent: i / n});
  });
  const local = () => {
    const target = new EventTarget();
    let got = 0;
    target.addEventListener('bench', () => ++got);
    const t = performance.now();
    for (let i = 0; i < n; ++i)
      target.dispatchEvent(new CustomEvent('bench', {detail: {i, stage: 'transcribing', percent: i / n}}));
    if (got !== n) throw new Error('lost events');
    return Promise.resolve(n / ((performance.now() - t) / 1000));
  };
  (async () => {
    const r = {};
    for (const [name, f] of flip ? [['local', local], ['bridge', bridge]] : [['bridge', bridge], ['local', local]])
      r[name] = await f();
    done([r.bridge, r.local]);
  })();"""

LOCAL_EVENTS = """
  const n = %d, target = new EventTarget();
  let got = 0;
  target.addEventListener('bench', () => ++got);
  const t = performance.now();
  for (let i = 0; i < n; ++i)
    target.dispatchEvent(new CustomEvent('bench', {detail: {i, stage: 'transcribing', percent: i / n}}));
  done(n / ((performance.now() - t) / 1000));"""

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
    os.environ["XDG_CONFIG_HOME"] = os.path.join(root, "config")
    os.environ["VOXTRELL_FAKE_ENGINE_SCRIPT"] = os.path.join(root, "engine.json")
    return audio, os.environ["VOXTRELL_FAKE_ENGINE_SCRIPT"]


def task_event_pair(session, audio, script, n, flip):
    """[n / (time with n segments - time with none), in-page dispatchEvent rate]."""
    times = []
    for count in (0, n):
        with open(script, "w") as f:
            json.dump({"segments": [f"s{i}" for i in range(count)]}, f)
        ok, got, ms = session.run(TASK % json.dumps(audio))
        assert ok and got == count, (ok, got, count)
        times.append(ms)
    task = n / ((times[1] - times[0]) / 1000)
    local = session.run(LOCAL_EVENTS % n)
    return [task, local]


def desktop():
    """A display and a session bus of their own, as a desktop session has (without a bus, GLib would
    try to start one for every program)."""
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):  # the server ends if it cannot write the whole line
        chunk = os.read(read, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(read)
    os.environ["DISPLAY"] = ":" + number.decode().strip()
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                           stdout=subprocess.PIPE, text=True)
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    return xvfb, bus


def spread(values):
    v = sorted(values)
    return v[0], statistics.median(v), v[-1]


def line(label, unit, pairs, fmt="{:,.0f}", names=("app", "reference")):
    if not all(isinstance(p, (list, tuple)) and len(p) == 2 for p in pairs):
        raise RuntimeError(f"{label}: the page answered {pairs}")
    a, b = zip(*pairs)
    ratios = [x / y for x, y in pairs]
    show = lambda vs: "/".join(fmt.format(x) for x in spread(vs))
    print(f"{label} (min/median/max of {len(pairs)} pairs, {unit}): {names[0]} {show(a)}; {names[1]} {show(b)}; "
          f"ratio {'/'.join(f'{r:.2f}' for r in spread(ratios))}")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    pairs = max(5, int(sys.argv[2]) if len(sys.argv) > 2 else 6)
    settle = float(sys.argv[3]) if len(sys.argv) > 3 else 3.0
    app, reference = os.path.join(build, "bench", "bench_voxtrell"), os.path.join(build, "bench", "bench_bridge_reference")
    scratch = tempfile.mkdtemp(prefix="bridge-bench-")
    audio, engine_script = task_home(build, scratch)
    xvfb, bus = desktop()
    try:
        Start(app, 0), Start(reference, 0)  # warm-up: libraries, fonts and caches come into memory
        starts = []
        for i in range(pairs):  # alternated, so that drift hits both alike
            order = (app, reference) if i % 2 == 0 else (reference, app)
            got = {b: Start(b, settle) for b in order}
            starts.append((got[app], got[reference]))
        s = Session(app)
        s.run("setTimeout(done, 1000);")  # the page's own start-up calls settle
        invoke = [s.run(ROUND_TRIP % (500, "true" if i % 2 else "false")) for i in range(pairs)]
        events = [s.run(EVENTS % (20000, "true" if i % 2 else "false")) for i in range(pairs)]
        task_events = [task_event_pair(s, audio, engine_script, 20000, i % 2) for i in range(pairs)]
        s.close()
    finally:
        for p in (xvfb, bus):
            p.terminate()
            p.wait()
        shutil.rmtree(scratch, ignore_errors=True)
    line("exec -> window mapped", "ms", [(a.mapped * 1000, r.mapped * 1000) for a, r in starts])
    line("exec -> page load-finished", "ms", [(a.loaded * 1000, r.loaded * 1000) for a, r in starts])
    # CPU time is what the other programs on the machine leave alone.
    line("  CPU time of the UI process until mapped", "ms", [(a.cpu_mapped * 1000, r.cpu_mapped * 1000) for a, r in starts])
    line("  CPU time of the UI process until load-finished", "ms",
         [(a.cpu_loaded * 1000, r.cpu_loaded * 1000) for a, r in starts])
    for label, field in (("idle PSS", "pss"), ("idle private dirty memory", "dirty")):
        m = lambda start, kind=None: (sum(getattr(start, field).values()) if kind is None
                                      else getattr(start, field).get(kind, 0))
        line(f"{label}, UI + web + network processes, {settle:g} s after load", "MiB",
             [(m(a), m(r)) for a, r in starts], "{:.1f}")
        for kind in ("ui", "web", "network"):
            line(f"  of which {kind} process", "MiB", [(m(a, kind), m(r, kind)) for a, r in starts], "{:.1f}")
    line("invoke round trip against a bare postMessage round trip", "us per call", invoke,
         names=("bridge", "bare"))
    line("events through the bridge against an in-page dispatchEvent loop", "events/s", events,
         names=("bridge", "in-page"))
    line("events from a task against an in-page dispatchEvent loop", "events/s", task_events,
         names=("task", "in-page"))


if __name__ == "__main__":
    main()
