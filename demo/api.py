#!/usr/bin/python3
"""The demo's stand-in for the platform API, and the dashboard's web server.

  GET <base>/my/active_calls/realtime_filter?b=..   the key pattern for the bearer token's first role
  GET /demo/token?role=ROLE_SUPER_ADMIN              a demo token signed with the demo's private key
  GET /demo/criteria?role=ROLE_BRAND_ADMIN&b=1       the pattern that role and those filters get, and
                                                     in words what it selects (for the page's header)
  GET /demo/config.json                              where the dashboard finds the WebSocket endpoint
  GET /, /app.js, /style.css                         the dashboard

The bases <base> are /platform, /brand and /client, one per role, as the service's configuration
names them. Only loopback peers are served: the token endpoint hands out tokens to anyone asking.
"""
import argparse
import ipaddress
import json
import os
import re
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import jwt

FILTER_PATH = "/my/active_calls/realtime_filter"
# Which API base each role is sent to, and what that role may watch.
ROLE_BASES = {"ROLE_SUPER_ADMIN": "/platform", "ROLE_BRAND_ADMIN": "/brand", "ROLE_COMPANY_ADMIN": "/client"}
ROLE_NAME = re.compile(r"^[A-Z_]{1,64}$")
TOKEN_LIFETIME = 3600
STATIC = {"/": ("index.html", "text/html; charset=utf-8"),
          "/index.html": ("index.html", "text/html; charset=utf-8"),
          "/app.js": ("app.js", "text/javascript; charset=utf-8"),
          "/style.css": ("style.css", "text/css; charset=utf-8")}


def globEscape(text):
    """Makes a filter value match only itself inside a Redis glob pattern."""
    return re.sub(r"([*?\[\]\\])", r"\\\1", text)


# Every call channel and nothing else: a bare "*" would also match Redis's own channels (the
# Sentinel's "__sentinel__:hello"), whose messages are no call records and end a live view.
ALL_CALLS = "[tu][rs][ue][nr]*:*"


def criteriaFor(role, query):
    brand = query.get("b", [""])[0]
    if role == "ROLE_COMPANY_ADMIN":
        return "users:*"
    if role in ("ROLE_SUPER_ADMIN", "ROLE_BRAND_ADMIN"):
        if brand:
            return "trunks:%s:*" % globEscape(brand)
        return ALL_CALLS if role == "ROLE_SUPER_ADMIN" else "trunks:*"
    return None


def selects(role, query):
    """In words, what criteriaFor(role, query) selects: the page shows it beside the pattern, since
    a filter that looks like "brand 1" but selects only trunk channels surprises newcomers."""
    brand = query.get("b", [""])[0]
    ignored = [f for f in ("c", "dp", "cr") if query.get(f, [""])[0]]
    if role == "ROLE_COMPANY_ADMIN":
        text = "user calls of every company (users:*); trunk calls are not shown to this role"
        given = (["b"] if brand else []) + ignored
        if given:
            text += "; the service sends no filters for this role, so the %s filter%s nothing" % (
                ", ".join(given), "s change" if len(given) > 1 else " changes")
        return text
    if role not in ("ROLE_SUPER_ADMIN", "ROLE_BRAND_ADMIN"):
        return "nothing: no platform API base serves %s, so the service refuses the login" % role
    if brand:
        text = ("trunk calls of brand %s: the b filter selects the trunk channels trunks:%s:*; user calls "
                "(users:<company>:*) name no brand, so none is shown, even one whose Brand is %s"
                % (brand, brand, brand))
    elif role == "ROLE_SUPER_ADMIN":
        text = "every call: trunk channels trunks:<brand>:* and user channels users:<company>:*"
    else:
        text = "trunk calls of every brand (trunks:*); user calls are not shown to this role"
    if ignored:
        text += "; the demo API ignores the %s filter%s" % (", ".join(ignored), "s" if len(ignored) > 1 else "")
    return text


class Handler(BaseHTTPRequestHandler):
    server_version = "demo-api"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        # The request line carries filters only; tokens travel in a header and are never logged.
        sys.stderr.write("api: %s\n" % (fmt % args))

    def answer(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if not ipaddress.ip_address(self.client_address[0]).is_loopback:
            return self.answer(403, {"error": "loopback only"})
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        if url.path.endswith(FILTER_PATH):
            return self.filter(url.path[: -len(FILTER_PATH)], query)
        if url.path == "/demo/token":
            return self.token(query.get("role", ["ROLE_SUPER_ADMIN"])[0])
        if url.path == "/demo/criteria":
            return self.criteria(query)
        if url.path == "/demo/config.json":
            return self.answer(200, {"ws": self.server.wsUrl, "roles": sorted(ROLE_BASES)})
        if url.path in STATIC:
            name, ctype = STATIC[url.path]
            with open(os.path.join(self.server.staticDir, name), "rb") as f:
                return self.answer(200, f.read(), ctype)
        return self.answer(404, {"error": "not found"})

    def filter(self, base, query):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return self.answer(401, {"error": "bearer token required"})
        try:
            claims = jwt.decode(auth[len("Bearer "):], self.server.publicKey,
                                algorithms=["RS256", "RS384", "RS512", "PS256", "PS384", "PS512"])
        except jwt.PyJWTError as e:
            return self.answer(401, {"error": "token refused: %s" % e})
        roles = claims.get("roles")
        role = roles[0] if isinstance(roles, list) and roles else None
        if ROLE_BASES.get(role) != base:
            return self.answer(403, {"error": "role not served at this base"})
        return self.answer(200, {"criteria": criteriaFor(role, query)})

    def criteria(self, query):
        # The pattern realtime_filter gives a token of that role with these filters (a role it serves),
        # asked without a token, so that the page shows it whatever becomes of its login.
        role = query.get("role", [""])[0]
        if not ROLE_NAME.match(role):
            return self.answer(400, {"error": "role must be capitals and underscores"})
        return self.answer(200, {"role": role, "criteria": criteriaFor(role, query), "selects": selects(role, query)})

    def token(self, role):
        if not ROLE_NAME.match(role):
            return self.answer(400, {"error": "role must be capitals and underscores"})
        now = int(time.time())
        claims = {"username": "demo-" + role[len("ROLE_"):].lower() if role.startswith("ROLE_") else "demo",
                  "roles": [role], "iat": now, "exp": now + TOKEN_LIFETIME}
        token = jwt.encode(claims, self.server.privateKey, algorithm="RS256")
        return self.answer(200, {"token": token, "role": role, "exp": claims["exp"]})


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--listen", default="127.0.0.1:8380", help="host:port to serve on (loopback)")
    ap.add_argument("--keys", required=True, help="folder holding private.pem and public.pem")
    ap.add_argument("--ws-url", required=True, help="the service's WebSocket address for the dashboard")
    ap.add_argument("--static", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "dashboard"))
    args = ap.parse_args()
    host, _, port = args.listen.rpartition(":")
    httpd = ThreadingHTTPServer((host, int(port)), Handler)
    httpd.daemon_threads = True
    with open(os.path.join(args.keys, "private.pem"), "rb") as f:
        httpd.privateKey = f.read()
    with open(os.path.join(args.keys, "public.pem"), "rb") as f:
        httpd.publicKey = f.read()
    httpd.wsUrl = args.ws_url
    httpd.staticDir = args.static
    print("api: serving on http://%s:%s/" % (host, port), file=sys.stderr, flush=True)
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
