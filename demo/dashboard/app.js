// Live table of the calls in progress: takes a demo token, answers the service's "Challenge" with
// the credentials message, fills the table from the snapshot after "Subscribing" and follows the
// live events. Every text from the network reaches the page through textContent only.
"use strict";

(function () {
  const COLUMNS = [
    ["Call-ID", "Call-ID"], ["Event", "Event"], ["Direction", "Direction"], ["Caller", "Caller"],
    ["Callee", "Callee"], ["Party", "Party"], ["Brand", "Brand"], ["Company", "Company"],
    ["Carrier", "Carrier"], ["DdiProvider", "DDI provider"], ["Owner", "Owner"],
    ["Time", "Started"], ["Age", "Age"],
  ];
  const FILTERS = ["b", "c", "dp", "cr"];
  // The views a newcomer tries first, listed with what each selects.
  const VIEWS = [
    { role: "ROLE_SUPER_ADMIN", filters: {} },
    { role: "ROLE_BRAND_ADMIN", filters: {} },
    { role: "ROLE_BRAND_ADMIN", filters: { b: "1" } },
    { role: "ROLE_COMPANY_ADMIN", filters: {} },
  ];
  const BACKOFF_MIN_MS = 500;
  const BACKOFF_MAX_MS = 15000;
  // A refused credentials message will most likely be refused again: retry slowly.
  const AUTH_RETRY_MS = 30000;

  const $ = (id) => document.getElementById(id);
  const rows = new Map(); // call key -> { rec, tr, cells }
  let socket = null;
  let generation = 0;
  let attempt = 0;
  let retryTimer = null;
  let countdownTimer = null;
  let received = 0;
  let config = null;

  function setState(state, detail) {
    const badge = $("state");
    badge.dataset.state = state;
    badge.textContent = state;
    $("detail").textContent = detail || "";
  }

  function settings() {
    const filters = {};
    for (const f of FILTERS) {
      const v = $("f-" + f).value.trim();
      if (v) filters[f] = v;
    }
    return { role: $("role").value, filters };
  }

  // The page's own address may preselect a role and filters: ?role=ROLE_BRAND_ADMIN&b=1
  function readQuery() {
    const q = new URLSearchParams(location.search);
    const role = q.get("role");
    if (role) {
      const select = $("role");
      if (![...select.options].some((o) => o.value === role)) {
        const opt = document.createElement("option");
        opt.value = role;
        opt.textContent = role;
        select.appendChild(opt);
      }
      select.value = role;
    }
    for (const f of FILTERS) if (q.get(f)) $("f-" + f).value = q.get(f);
  }

  // ---- table ----

  function text(v) {
    return v === undefined || v === null ? "" : String(v);
  }

  function keyOf(rec) {
    return text(rec["Call-ID"]) || text(rec.ID);
  }

  function timeMs(t) {
    const n = Number(t);
    if (!Number.isFinite(n) || n <= 0) return null;
    return n > 1e12 ? n : n * 1000; // seconds or milliseconds since 1970
  }

  function age(rec) {
    const ms = timeMs(rec.Time);
    if (ms === null) return "";
    const s = Math.max(0, Math.floor((Date.now() - ms) / 1000));
    const m = Math.floor(s / 60);
    return m + ":" + String(s % 60).padStart(2, "0");
  }

  function cellText(rec, field) {
    if (field === "Age") return age(rec);
    if (field === "Time") {
      const ms = timeMs(rec.Time);
      return ms === null ? text(rec.Time) : new Date(ms).toLocaleTimeString();
    }
    return text(rec[field]);
  }

  function render(row, changed) {
    for (const [field] of COLUMNS) row.cells[field].textContent = cellText(row.rec, field);
    row.cells["Call-ID"].title = text(row.rec["Call-ID"]); // the cell may be cut short
    if (changed) {
      row.tr.classList.remove("changed");
      void row.tr.offsetWidth; // restart the highlight
      row.tr.classList.add("changed");
    }
  }

  function updateCount() {
    $("count").textContent = String(rows.size);
    $("received").textContent = String(received);
    $("empty").hidden = rows.size > 0;
  }

  function insert(key, rec) {
    const tr = document.createElement("tr");
    tr.dataset.key = key;
    const cells = {};
    for (const [field] of COLUMNS) {
      const td = document.createElement("td");
      td.dataset.field = field;
      tr.appendChild(td);
      cells[field] = td;
    }
    const row = { rec, tr, cells };
    // Oldest first, as the snapshot comes.
    const t = Number(rec.Time) || 0;
    let before = null;
    for (const other of $("rows").children) {
      const o = rows.get(other.dataset.key);
      if (o && (Number(o.rec.Time) || 0) > t) {
        before = other;
        break;
      }
    }
    $("rows").insertBefore(tr, before);
    rows.set(key, row);
    render(row, true);
  }

  function clearTable() {
    rows.clear();
    $("rows").replaceChildren();
    updateCount();
  }

  // Mirrors what the service's store does with each event, so that a fresh snapshot after a
  // reconnect shows the same table: Trying stores the whole call, UpdateCLID changes its Party,
  // Terminated removes it, any other event changes its Event.
  function apply(rec) {
    const key = keyOf(rec);
    if (!key) return;
    const row = rows.get(key);
    const event = text(rec.Event);
    if (event === "Terminated") {
      if (row) {
        row.tr.remove();
        rows.delete(key);
      }
      return;
    }
    if (!row) {
      // A snapshot record, or a call whose Trying came before this subscription.
      insert(key, Object.assign({}, rec));
      return;
    }
    if (event === "Trying") row.rec = Object.assign({}, rec);
    else if (event === "UpdateCLID") row.rec.Party = text(rec.Party);
    else row.rec.Event = event;
    render(row, true);
  }

  // ---- what the view watches ----

  function criteriaUrl(role, filters) {
    return "demo/criteria?" + new URLSearchParams(Object.assign({ role }, filters)).toString();
  }

  function viewName(role, filters) {
    const f = Object.entries(filters).map(([k, v]) => k + "=" + v);
    return [role].concat(f).join(", ");
  }

  // The pattern comes from the demo API, which answers the service's own lookup the same way; the
  // line is a help for the reader only, so a failure shows as such and the view connects anyway.
  async function describe(gen, role, filters) {
    $("pattern").textContent = "…";
    $("selects").textContent = "";
    let answer;
    try {
      answer = await fetchJson(criteriaUrl(role, filters));
    } catch (e) {
      answer = { criteria: null, selects: "unknown (" + e.message + ")" };
    }
    if (gen !== generation) return;
    $("pattern").textContent = answer.criteria === null ? "no pattern" : text(answer.criteria);
    $("selects").textContent = text(answer.selects);
  }

  async function listViews() {
    const list = $("view-list");
    for (const view of VIEWS) {
      const li = document.createElement("li");
      const a = document.createElement("a");
      a.href = "?" + new URLSearchParams(Object.assign({ role: view.role }, view.filters)).toString();
      a.textContent = viewName(view.role, view.filters);
      const code = document.createElement("code");
      const what = document.createElement("span");
      li.append(a, " watches ", code, " — ", what);
      li.dataset.view = a.textContent;
      list.appendChild(li);
      try {
        const answer = await fetchJson(criteriaUrl(view.role, view.filters));
        code.textContent = answer.criteria === null ? "no pattern" : text(answer.criteria);
        what.textContent = text(answer.selects);
      } catch (e) {
        code.textContent = "?";
        what.textContent = "unknown (" + e.message + ")";
      }
    }
  }

  // ---- connection ----

  function stopTimers() {
    clearTimeout(retryTimer);
    clearInterval(countdownTimer);
    retryTimer = countdownTimer = null;
  }

  function scheduleReconnect(state, delayMs, why) {
    stopTimers();
    const due = Date.now() + delayMs;
    const show = () => {
      const left = Math.max(0, Math.ceil((due - Date.now()) / 1000));
      setState(state, why + "; retrying in " + left + " s");
    };
    show();
    countdownTimer = setInterval(show, 1000);
    retryTimer = setTimeout(connect, delayMs);
  }

  function backoff() {
    const base = Math.min(BACKOFF_MAX_MS, BACKOFF_MIN_MS * 2 ** attempt);
    attempt++;
    return Math.round(base * (0.8 + Math.random() * 0.4));
  }

  async function fetchJson(url) {
    const res = await fetch(url, { cache: "no-store" });
    if (!res.ok) throw new Error(url + " answered " + res.status);
    return res.json();
  }

  async function connect() {
    stopTimers();
    const gen = ++generation;
    if (socket) socket.close();
    socket = null;
    clearTable();
    const { role, filters } = settings();
    describe(gen, role, filters);
    setState("connecting", "getting a demo token for " + role);
    let token;
    try {
      if (!config) config = await fetchJson("demo/config.json");
      token = (await fetchJson("demo/token?role=" + encodeURIComponent(role))).token;
    } catch (e) {
      if (gen === generation) scheduleReconnect("reconnecting", backoff(), "demo API unreachable (" + e.message + ")");
      return;
    }
    if (gen !== generation) return;

    const ws = new WebSocket(config.ws);
    socket = ws;
    let sentCredentials = false;
    let refused = false;
    setState("connecting", config.ws);

    ws.onmessage = (ev) => {
      if (gen !== generation || typeof ev.data !== "string") return;
      if (ev.data === "Challenge") {
        if (sentCredentials) {
          refused = true;
          setState("auth-error", "the service refused the credentials for " + role);
          return;
        }
        const msg = { auth: token };
        if (Object.keys(filters).length) msg.register = { trunks: filters };
        ws.send(JSON.stringify(msg));
        sentCredentials = true;
        setState("authenticating", "credentials sent for " + role);
        return;
      }
      if (ev.data === "Subscribing") {
        attempt = 0;
        clearTable();
        setState("live", role + (Object.keys(filters).length ? " " + JSON.stringify(filters) : ""));
        return;
      }
      let rec;
      try {
        rec = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      if (rec === null || typeof rec !== "object" || Array.isArray(rec)) return;
      received++;
      apply(rec);
      updateCount();
    };

    ws.onclose = (ev) => {
      if (gen !== generation) return;
      socket = null;
      clearTable();
      if (refused) {
        scheduleReconnect("auth-error", AUTH_RETRY_MS, "the service refused the credentials for " + role);
      } else {
        scheduleReconnect("reconnecting", backoff(), "connection closed (code " + ev.code + ")");
      }
    };
  }

  function init() {
    const head = $("head");
    for (const [, title] of COLUMNS) {
      const th = document.createElement("th");
      th.textContent = title;
      head.appendChild(th);
    }
    readQuery();
    $("settings").addEventListener("submit", (ev) => {
      ev.preventDefault();
      attempt = 0;
      connect();
    });
    setInterval(() => {
      for (const row of rows.values()) row.cells.Age.textContent = age(row.rec);
    }, 1000);
    updateCount();
    connect();
    listViews();
  }

  init();
})();
