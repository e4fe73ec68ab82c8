#!/usr/bin/python3
"""The demo dashboard, driven in headless Chromium over the DevTools protocol, and the demo command.

  test_dashboard.py browser <server binary> <source dir>
      the page shows the snapshot, follows live events, escapes what it shows, reconnects after
      the service goes away (taking a fresh snapshot), sends its filters, says which key pattern
      its view watches (the one the platform API gives the service), fits every column at 1400 px
      and scrolls the table in its box when narrower, and shows a refused login as such.
  test_dashboard.py demo <server binary> <source dir>
      scripts/demo.sh prints the page's address, serves it, and leaves nothing behind on Ctrl-C.

Exit status 77 (skipped) without root or without Chromium (PATH or $CHROMIUM)."""
import asyncio
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

SKIP = 77
MODE, SERVER, SOURCE = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.join(SOURCE, "demo"))
import api  # noqa: E402
import environment  # noqa: E402
import publisher  # noqa: E402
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
            pattern: document.getElementById('pattern').textContent,
            selects: document.getElementById('selects').textContent,
            views: [...document.querySelectorAll('#view-list li')].map(li =>
                [li.dataset.view, li.querySelector('code').textContent]),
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


def getJson(url, headers=None):
    """(status, body) of a GET; an error status is an answer too."""
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=5) as r:
            return r.status, json.load(r)
    except urllib.error.HTTPError as e:
        return e.code, json.load(e)


def criteriaAgree(env):
    """What the page is told it watches is what the platform API answers the service for that login:
    the token's role at its base, with the filters the service forwards (none for company admins)."""
    base = env.pageUrl.rstrip("/")
    cases = [  # role, filters, expected pattern, words the sentence must hold
        ("ROLE_SUPER_ADMIN", {}, api.ALL_CALLS, "every call"),
        ("ROLE_SUPER_ADMIN", {"b": "2"}, "trunks:2:*", "brand 2"),
        ("ROLE_BRAND_ADMIN", {}, "trunks:*", "user calls are not shown"),
        ("ROLE_BRAND_ADMIN", {"b": "1"}, "trunks:1:*", "user calls (users:<company>:*) name no brand"),
        ("ROLE_BRAND_ADMIN", {"b": "1*", "cr": "x"}, "trunks:1\\*:*", "ignores the cr filter"),
        ("ROLE_COMPANY_ADMIN", {}, "users:*", "trunk calls are not shown"),
        ("ROLE_COMPANY_ADMIN", {"b": "1"}, "users:*", "the b filter changes nothing"),
        ("ROLE_NOBODY", {}, None, "refuses the login"),
    ]
    for role, filters, pattern, words in cases:
        status, told = getJson(base + "/demo/criteria?" + urllib.parse.urlencode(dict(filters, role=role)))
        assert status == 200 and told["criteria"] == pattern and words in told["selects"], (role, filters, told)
        token = getJson(base + "/demo/token?role=" + role)[1]["token"]
        forwarded = {} if role == "ROLE_COMPANY_ADMIN" else filters
        status, served = getJson("%s%s%s?%s" % (base, api.ROLE_BASES.get(role, "/platform"), api.FILTER_PATH,
                                                urllib.parse.urlencode(forwarded)),
                                 {"Authorization": "Bearer " + token})
        if pattern is None:
            assert status == 403, (role, status, served)
        else:
            assert status == 200 and served["criteria"] == pattern, (role, filters, status, served)
    status, told = getJson(base + "/demo/criteria?role=lower")
    assert status == 400 and "capitals" in told["error"], (status, told)


def publishDemoCalls(store, now):
    """Calls as the demo publisher makes them, one with the widest value of every column; their keys."""
    rng = random.Random(7)
    factory = publisher.CallFactory(rng)
    calls = [factory.make() for _ in range(6)]
    widest = calls[0]
    widest.update(kind="trunks", Direction="outbound", Caller=publisher.number(rng),
                  Callee=publisher.number(rng), Party=publisher.number(rng),
                  Carrier=max(publisher.CARRIERS, key=len), DdiProvider=max(publisher.DDI_PROVIDERS, key=len))
    for call in calls:
        store.command("PUBLISH", publisher.channelOf(call), publisher.record("Trying", call, now))
        store.command("PUBLISH", publisher.channelOf(call), publisher.record("Answered", call, now))
    return [call["Call-ID"] for call in calls]


# Where the table's columns end against the viewport and the table's own box, as a person would
# see them: a column past either edge is cut off.
LAYOUT = """(() => {
    const box = document.getElementById('table-box'), ths = [...document.querySelectorAll('#head th')];
    const boxRect = box.getBoundingClientRect();
    const natural = () => {  // the table's width with no line wrapped
        const table = document.getElementById('calls');
        table.style.width = 'max-content';
        const w = table.getBoundingClientRect().width;
        table.style.width = '';
        return Math.round(w);
    };
    return JSON.stringify({
        viewport: document.documentElement.clientWidth, pageWidth: document.documentElement.scrollWidth,
        boxRight: boxRect.right, boxScroll: box.scrollWidth, boxClient: box.clientWidth, natural: natural(),
        lastRight: ths[ths.length - 1].getBoundingClientRect().right, lastTitle: ths[ths.length - 1].textContent,
        rowHeights: [...new Set([...document.querySelectorAll('#rows tr')].map(tr => Math.round(tr.offsetHeight)))],
        clipped: [...document.querySelectorAll('#rows td')].filter(td => td.dataset.field !== 'Call-ID'
            && td.scrollWidth > td.clientWidth + 1).map(td => td.dataset.field + '=' + td.textContent)});
})()"""


def layoutAt(page, width):
    page.call("Emulation.setDeviceMetricsOverride", width=width, height=900, deviceScaleFactor=1, mobile=False)
    # The renderer takes the new size after the call has returned: measure once it has.
    until("a %d px viewport" % width, lambda: page.evaluate("window.innerWidth") == width)
    page.evaluate("document.getElementById('table-box').scrollLeft = 0")
    return json.loads(page.evaluate(LAYOUT))


def checkLayout(page, callIds):
    page.waitView("the demo calls", lambda v: v["state"] == "live" and set(callIds) <= set(keys(v)))
    wide = layoutAt(page, 1400)
    # Every column in view without scrolling, each row one line, no cell's text overflowing it.
    assert wide["pageWidth"] <= wide["viewport"] and wide["boxScroll"] <= wide["boxClient"], wide
    assert wide["lastTitle"] == "Age" and wide["lastRight"] <= min(wide["viewport"], wide["boxRight"]), wide
    assert len(wide["rowHeights"]) == 1 and not wide["clipped"], wide
    # Narrower, the page itself stays put and the table scrolls in its box to its last column.
    narrow = layoutAt(page, 800)
    assert narrow["pageWidth"] <= narrow["viewport"] and narrow["boxScroll"] > narrow["boxClient"], narrow
    page.evaluate("document.getElementById('table-box').scrollLeft = 1e6")
    scrolled = json.loads(page.evaluate(LAYOUT))
    assert scrolled["lastRight"] <= scrolled["boxRight"] + 1, scrolled
    page.call("Emulation.clearDeviceMetricsOverride")
    return wide, narrow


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
        criteriaAgree(env)

        page = Page(env.pageUrl + "?role=ROLE_SUPER_ADMIN", alive=lambda: demoAlive(env))
        view = page.waitView("the snapshot", lambda v: v["state"] == "live" and keys(v) == ["snap-a", "snap-b"])
        # What the full view watches, and the narrower views listed with theirs.
        view = page.waitView("the pattern line", lambda v: v["pattern"] == api.ALL_CALLS
                             and len(v["views"]) == 4 and all(p not in ("", "?") for _, p in v["views"]))
        assert "every call" in view["selects"], view
        assert ["ROLE_BRAND_ADMIN, b=1", "trunks:1:*"] in view["views"], view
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
        view = page.waitView("brand 2's calls", lambda v: v["state"] == "live" and keys(v) == ["live-c"]
                             and v["pattern"] == "trunks:2:*")
        assert "trunk calls of brand 2" in view["selects"] and "users:" in view["selects"], view

        # Calls as the demo shows them, in the full view: at 1400 px every column fits.
        callIds = publishDemoCalls(store, now + 6)
        page.call("Page.navigate", url=env.pageUrl + "?role=ROLE_SUPER_ADMIN")
        wide, narrow = checkLayout(page, callIds)

        # A role the platform does not serve: the service answers "Challenge" and closes.
        page.call("Page.navigate", url=env.pageUrl + "?role=ROLE_NOBODY")
        view = page.waitView("the refused login", lambda v: v["state"] == "auth-error" and v["pattern"] == "no pattern")
        assert "refused" in view["detail"] and not view["rows"] and "refuses" in view["selects"], view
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
    print("browser: snapshot, live events, escaping, reconnect, filters, watched pattern and refused login shown;"
          " at 1400 px the table ends at %d of %d px (%d px unwrapped); at 800 px it scrolls in its box (%d of %d px)"
          % (wide["lastRight"], wide["viewport"], wide["natural"], narrow["boxScroll"], narrow["boxClient"]))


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
