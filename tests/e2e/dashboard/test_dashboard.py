#!/usr/bin/python3
"""The demo dashboard, driven in headless Chromium over the DevTools protocol, and the demo command.

  test_dashboard.py browser <server binary> <source dir>
      the page shows the snapshot, follows live events, escapes what it shows, reconnects after
      the service goes away (taking a fresh snapshot), sends its filters, and shows a refused
      login as such.
  test_dashboard.py demo <server binary> <source dir>
      scripts/demo.sh prints the page's address, serves it, and leaves nothing behind on Ctrl-C.

Exit status 77 (skipped) without root or without Chromium (PATH or $CHROMIUM)."""
import asyncio
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
MODE, SERVER, SOURCE = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.join(SOURCE, "demo"))
import environment  # noqa: E402
from resp import Resp  # noqa: E402

import websockets  # noqa: E402

WAIT = 30  # seconds for any one expected state


def skip(why):
    print("SKIPPED: " + why)
    sys.exit(SKIP)


def freePorts():
    # Distinct, below the outgoing-connection range, and held by this process while it runs.
    return {name: environment.freePort() for name in environment.DEFAULT_PORTS}


def until(what, check, timeout=WAIT):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = check()
        if last:
            return last
        time.sleep(0.1)
    raise AssertionError("timed out waiting for %s" % what)


class Store:
    """Publishes events and reads the call-state store on the demo's Redis master."""

    def __init__(self, port):
        self.port_ = port

    def command(self, *args):
        with Resp("127.0.0.1", self.port_) as r:
            return r.command(*args)

    def publish(self, channel, event, callId, when, **fields):
        rec = {"Event": event, "Time": when, "ID": callId, "Call-ID": callId, "Brand": "1",
               "Company": "11", "Direction": "inbound"}
        rec.update(fields)
        self.command("PUBLISH", channel, json.dumps(rec))

    def get(self, key):
        value = self.command("GET", key)
        return None if value is None else json.loads(value)

    def patterns(self):
        return self.command("PUBSUB", "NUMPAT")


class Page:
    """One page of a headless Chromium, reached over its DevTools WebSocket."""

    def __init__(self, url, alive=lambda: None):
        self.alive_ = alive
        self.profile_ = tempfile.mkdtemp(prefix="dashboard-chromium-")
        argv = [chromium(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--user-data-dir=" + self.profile_,
                "--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1"]
        if os.geteuid() == 0:
            argv.append("--no-sandbox")
        self.log_ = open(os.path.join(self.profile_, "chromium.log"), "wb")
        # Chromium's crash database and caches go to $HOME and XDG folders: keep them in the profile.
        env = dict(os.environ, HOME=self.profile_, XDG_CONFIG_HOME=self.profile_, XDG_CACHE_HOME=self.profile_)
        self.proc_ = subprocess.Popen(argv + [url], stdin=subprocess.DEVNULL, stdout=self.log_,
                                      stderr=subprocess.STDOUT, start_new_session=True, env=env)
        self.ws_ = self.loop_ = None
        try:
            self.attach()
        except BaseException:
            self.close()
            raise

    def attach(self):
        portFile = os.path.join(self.profile_, "DevToolsActivePort")
        until("Chromium's DevTools port", lambda: os.path.exists(portFile) and open(portFile).read().count("\n") >= 1)
        port = int(open(portFile).read().split()[0])

        def pageTarget():
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=5) as r:
                return next((t for t in json.load(r) if t.get("type") == "page"), None)
        self.wsUrl_ = until("a page target", pageTarget)["webSocketDebuggerUrl"]
        self.loop_ = asyncio.new_event_loop()
        asyncio.set_event_loop(self.loop_)
        self.ws_ = self.loop_.run_until_complete(self.connectAsync())
        self.id_ = 0

    async def connectAsync(self):
        return await websockets.connect(self.wsUrl_, max_size=None)

    async def callAsync(self, method, params):
        self.id_ += 1
        mine = self.id_
        await self.ws_.send(json.dumps({"id": mine, "method": method, "params": params}))
        while True:
            msg = json.loads(await asyncio.wait_for(self.ws_.recv(), 10))
            if msg.get("id") == mine:
                if "error" in msg:
                    raise AssertionError("%s failed: %s" % (method, msg["error"]))
                return msg["result"]

    def call(self, method, **params):
        return self.loop_.run_until_complete(self.callAsync(method, params))

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError("page script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def view(self):
        """What a person sees: the connection state and the table's rows, cell by cell."""
        return self.evaluate("""(() => !document.getElementById('state') ? 'null' : JSON.stringify({
            state: document.getElementById('state').dataset.state,
            detail: document.getElementById('detail').textContent,
            images: document.querySelectorAll('#calls img').length,
            rows: [...document.querySelectorAll('#rows tr')].map(tr => {
                const row = {key: tr.dataset.key};
                for (const td of tr.children) row[td.dataset.field] = td.textContent;
                return row;
            })}))()""")

    def waitView(self, what, check):
        seen = {}

        def probe():
            self.alive_()
            seen["view"] = json.loads(self.view())
            return seen["view"] if seen["view"] and check(seen["view"]) else None
        try:
            return until(what, probe)
        except AssertionError:
            raise AssertionError("timed out waiting for %s; page shows %s" % (what, seen.get("view")))

    def close(self):
        if self.ws_ is not None:
            try:
                self.loop_.run_until_complete(self.ws_.close())
            except Exception:
                pass
        if self.loop_ is not None:
            self.loop_.close()
        if self.proc_.poll() is None:
            os.killpg(self.proc_.pid, signal.SIGTERM)
            try:
                self.proc_.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc_.pid, signal.SIGKILL)
                self.proc_.wait()
        self.log_.close()
        shutil.rmtree(self.profile_, ignore_errors=True)


def chromium():
    return os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")


def keys(view):
    return [r["key"] for r in view["rows"]]


def byKey(view):
    return {r["key"]: r for r in view["rows"]}


def demoAlive(env):
    gone = env.exited()
    if gone:
        raise AssertionError("%s exited with status %s" % gone)


def browserTest():
    state = tempfile.mkdtemp(prefix="dashboard-demo-")
    env = environment.Environment(os.path.join(state, "run"), SERVER, freePorts(), rate=0)
    page = None
    try:
        env.start()
        store = Store(env.ports["redis"])
        until("the service's control subscription", lambda: store.patterns() >= 2)
        now = int(time.time())
        hostile = "<img src=x onerror=\"document.title='owned'\">"
        # Before the page loads: two calls in the store, one already gone.
        store.publish("trunks:1:snap-a", "Trying", "snap-a", now - 30, Caller=hostile)
        store.publish("trunks:1:snap-a", "UpdateCLID", "snap-a", now, Party="P-A2")
        store.publish("users:11:snap-b", "Trying", "snap-b", now - 20)
        store.publish("users:11:snap-b", "Answered", "snap-b", now)
        store.publish("trunks:2:gone", "Trying", "gone", now - 25)
        store.publish("trunks:2:gone", "Terminated", "gone", now)
        until("the store to hold the snapshot calls", lambda: (
            (store.get("trunks:1:snap-a") or {}).get("Party") == "P-A2"
            and (store.get("users:11:snap-b") or {}).get("Event") == "Answered"
            and store.get("trunks:2:gone") is None))
        baseline = store.patterns()

        page = Page(env.pageUrl + "?role=ROLE_SUPER_ADMIN", alive=lambda: demoAlive(env))
        view = page.waitView("the snapshot", lambda v: v["state"] == "live" and keys(v) == ["snap-a", "snap-b"])
        rows = byKey(view)
        assert rows["snap-a"]["Party"] == "P-A2", rows
        assert rows["snap-a"]["Caller"] == hostile, rows
        assert rows["snap-b"]["Event"] == "Answered", rows
        assert view["images"] == 0 and page.evaluate("document.title") != "owned", view

        # Live: a new call, its caller-ID change, an event on an old call, an old call's end.
        until("the page's live subscription", lambda: store.patterns() > baseline)
        store.publish("trunks:2:live-c", "Trying", "live-c", now + 1, Caller="101")
        store.publish("trunks:2:live-c", "UpdateCLID", "live-c", now + 2, Party="P-C2")
        store.publish("users:11:snap-b", "Ringing", "snap-b", now + 3)
        store.publish("trunks:1:snap-a", "Terminated", "snap-a", now + 4)
        view = page.waitView("the live events", lambda v: keys(v) == ["snap-b", "live-c"]
                             and byKey(v)["live-c"]["Party"] == "P-C2"
                             and byKey(v)["snap-b"]["Event"] == "Ringing")
        assert byKey(view)["live-c"]["Caller"] == "101", view

        # The service goes away: the table empties; it comes back: a fresh snapshot fills it.
        env.stopServer()
        page.waitView("the page to notice the close", lambda v: v["state"] in ("reconnecting", "connecting")
                      and not v["rows"])
        store.command("DEL", "users:11:snap-b")
        store.command("SETEX", "users:12:while-away", 600, json.dumps(
            {"Event": "Answered", "Time": now + 5, "Call-ID": "while-away", "Caller": "202"}))
        env.startServer()
        page.waitView("the fresh snapshot", lambda v: v["state"] == "live"
                      and keys(v) == ["live-c", "while-away"])

        # The filter inputs travel in the credentials message: brand 2's trunks only.
        page.call("Page.navigate", url=env.pageUrl + "?role=ROLE_BRAND_ADMIN&b=2")
        page.waitView("brand 2's calls", lambda v: v["state"] == "live" and keys(v) == ["live-c"])

        # A role the platform does not serve: the service answers "Challenge" and closes.
        page.call("Page.navigate", url=env.pageUrl + "?role=ROLE_NOBODY")
        view = page.waitView("the refused login", lambda v: v["state"] == "auth-error")
        assert "refused" in view["detail"] and not view["rows"], view
    except BaseException:
        for name in ("server", "api"):
            print("--- %s log:\n%s" % (name, env.tail(name, 40)), file=sys.stderr)
        raise
    finally:
        if page:
            page.close()
        env.stop()
        shutil.rmtree(state, ignore_errors=True)
    left = [name for name, proc in env.procs if proc.poll() is None]
    assert not left, left
    print("browser: snapshot, live events, escaping, reconnect, filters and refused login shown")


def demoTest():
    state = tempfile.mkdtemp(prefix="dashboard-demo-")
    ports = freePorts()
    envVars = dict(os.environ, DEMO_SKIP_SETUP="1", DEMO_SERVER=SERVER, DEMO_STATE=os.path.join(state, "run"),
                   DEMO_RATE="20", DEMO_CALLS="5",
                   **{"DEMO_%s_PORT" % name.upper(): str(port) for name, port in ports.items()})
    out = open(os.path.join(state, "demo.out"), "w+b")
    proc = subprocess.Popen([os.path.join(SOURCE, "scripts", "demo.sh")], stdin=subprocess.DEVNULL,
                            stdout=out, stderr=subprocess.STDOUT, env=envVars, start_new_session=True)

    def printed():
        out.seek(0)
        return out.read().decode(errors="replace")
    try:
        url = "http://127.0.0.1:%d/" % ports["http"]
        until("the page's address", lambda: ("Dashboard: " + url) in printed() or proc.poll() is not None, 60)
        assert proc.poll() is None, printed()
        with urllib.request.urlopen(url, timeout=5) as r:
            assert b"app.js" in r.read()
        store = Store(ports["redis"])
        until("published calls in the store", lambda: store.command("DBSIZE") > 0)
        os.kill(proc.pid, signal.SIGINT)
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        text = printed()
        out.close()
        shutil.rmtree(state, ignore_errors=True)
    assert proc.returncode == 0 and "everything stopped" in text, text
    listening = [name for name, port in ports.items() if environment.portTaken(port)]
    assert not listening, (listening, text)
    print("demo: printed %s, served it, stopped everything on Ctrl-C" % url)


def main():
    if os.geteuid() != 0:
        skip("needs root for the service's private mount namespace")
    if MODE == "browser":
        if not chromium():
            skip("no Chromium on PATH and no $CHROMIUM (Debian: apt-get install chromium)")
        browserTest()
    else:
        demoTest()


if __name__ == "__main__":
    main()
