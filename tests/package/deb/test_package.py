#!/usr/bin/python3
"""The Debian package, from build to purge, on this host (root):

  test_package.py <build dir> <source dir>

builds realtime-server_<v>.deb (and a later version of it) with cpack, checks its dependencies
(every library the binary links comes from a package it depends on), the stripped and hardened
binary and its split-off symbols, lintian's verdict (no error or warning; an override only with its
reason), the maintainer scripts' start decisions (run against stand-ins for systemd's helpers),
installs it with apt-get, runs the installed binary with the example
configuration against a real Redis Sentinel setup as the package's system user (in a private mount
namespace over the configuration directory), upgrades it keeping an edited conffile and the
operator's config.yaml, removes it (conffile kept, state "rc") and purges it (conffile and enable
links gone, the operator's config.yaml and the system user kept).

Exit status 77 (skipped) without root, without dpkg/apt-get/cpack, or when realtime-server is
already installed here: the test never touches a real installation. What it created (the system
user, the operator files) it removes at the end."""
import fcntl
import glob
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
BUILD, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import harness  # noqa: E402

PKG = "realtime-server"
USER = "realtime-server"
CONFIG_DIR = "/opt/corvane/palendrix/microservices/realtime/configs"
EXAMPLE = "/etc/realtime-server/config.yaml.example"
EXAMPLE_LINK = CONFIG_DIR + "/config.yaml.example"
MANPAGE = "/usr/share/man/man8/realtime-server.8.gz"
DOC = "/usr/share/doc/realtime-server/"
BINARY = "/usr/bin/realtime-server"
UNIT = "/usr/lib/systemd/system/realtime-server.service"
WANTS = "/etc/systemd/system/multi-user.target.wants/realtime-server.service"
MASK = "/etc/systemd/system/realtime-server.service"
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600", "-o", "Dpkg::Options::=--force-confold"]
PYTHON = "/usr/bin/python3"


def skip(why):
    print("SKIPPED: " + why)
    sys.exit(SKIP)


def run(*argv, check=True, env=None):
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env)
    if check and proc.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(argv), proc.returncode, proc.stdout, proc.stderr))
    return proc


def status():
    """dpkg's state of the package: e.g. "ii", "rc", or "" when dpkg knows nothing of it."""
    proc = run("dpkg-query", "-W", "-f=${db:Status-Abbrev}", PKG, check=False)
    return proc.stdout.strip() if proc.returncode == 0 else ""


def field(deb, name):
    return run("dpkg-deb", "-f", deb, name).stdout.strip()


def build_packages(work):
    """The package as built, and the same one as a later version (to upgrade to)."""
    debs = []
    for tag, extra in (("v1", []), ("v2", ["-D", "CPACK_PACKAGE_VERSION=%s+1" % cpack_version()])):
        out = os.path.join(work, tag)
        run("cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake"), *extra)
        deb = glob.glob(os.path.join(out, PKG + "_*.deb"))
        ddeb = glob.glob(os.path.join(out, PKG + "-dbgsym_*.ddeb"))
        assert len(deb) == 1 and len(ddeb) == 1, os.listdir(out)
        debs.append((deb[0], ddeb[0]))
    return debs


def cpack_version():
    text = open(os.path.join(BUILD, "CPackConfig.cmake")).read()
    return re.search(r'set\(CPACK_PACKAGE_VERSION "([^"]+)"\)', text).group(1)


def check_contents(deb, ddeb, work):
    """Dependencies cover every linked library; the binary is stripped; its symbols are in the
    -dbgsym package under its build id."""
    tree = os.path.join(work, "tree")
    run("dpkg-deb", "-x", deb, tree)
    binary = tree + BINARY
    depends = {d.strip().split()[0] for d in field(deb, "Depends").split(",")}
    assert "adduser" in depends, depends
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", binary).stdout)
    assert needed, "the binary links no library?"
    for lib in needed:
        path = next((p for d in ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib")
                     for p in [os.path.join(d, lib)] if os.path.exists(p)), None)
        assert path, "library %s not found" % lib
        owner = run("dpkg-query", "-S", os.path.realpath(path), check=False).stdout.split(":")[0]
        owner = owner or run("dpkg-query", "-S", path).stdout.split(":")[0]
        assert owner in depends, "%s comes from %s, which is not in Depends: %s" % (lib, owner, sorted(depends))
    sections = run("readelf", "-S", "-W", binary).stdout
    assert ".debug_info" not in sections and ".symtab" not in sections, "binary not stripped"
    build_id = re.search(r"Build ID: ([0-9a-f]+)", run("readelf", "-n", binary).stdout).group(1)
    listing = run("dpkg-deb", "-c", ddeb).stdout
    assert "./usr/lib/debug/.build-id/%s/%s.debug" % (build_id[:2], build_id[2:]) in listing, listing
    assert field(ddeb, "Depends") == "%s (= %s)" % (PKG, field(deb, "Version")), field(ddeb, "Depends")
    assert run("dpkg-deb", "-I", deb, "conffiles").stdout.split() == [EXAMPLE]
    assert os.readlink(tree + EXAMPLE_LINK) == EXAMPLE
    for path in (MANPAGE, DOC + "copyright", DOC + "changelog.gz"):
        assert os.path.isfile(tree + path), path
    assert "<realtime-server@example.org>" in field(deb, "Maintainer"), field(deb, "Maintainer")
    # Hardened: position independent, relro with immediate binding, stack protector and fortify.
    assert "DYN (Position-Independent Executable" in run("readelf", "-h", binary).stdout
    assert "GNU_RELRO" in run("readelf", "-l", "-W", binary).stdout
    assert re.search(r"\(FLAGS_1\).*\bNOW\b", run("readelf", "-d", binary).stdout), "no BIND_NOW"
    symbols = run("readelf", "--dyn-syms", "-W", binary).stdout
    assert "__stack_chk_fail" in symbols and re.search(r"__\w+_chk\b", symbols.replace("__stack_chk_fail", ""))
    print("contents: Depends %s; stripped and hardened; symbols in %s" % (field(deb, "Depends"), os.path.basename(ddeb)))


def check_lintian(deb):
    """No error or warning (the information-level hardening tags too), and every override with the
    comment that gives its reason."""
    if not shutil.which("lintian"):
        raise AssertionError("lintian not found (scripts/setup.sh installs it)")
    out = run("lintian", "--display-info", "--show-overrides", deb, check=False).stdout
    tags = [line for line in out.splitlines() if re.match(r"[A-Z]: ", line)]
    bad = [t for t in tags if t[0] in "EW" or " hardening-" in t]
    assert not bad, "lintian:\n" + "\n".join(bad)
    overridden = {t.split()[2] for t in tags if t.startswith("O: ")}
    assert overridden, "the fixed directory under /opt is no longer reported?\n" + out
    text = extract(deb, "./usr/share/lintian/overrides/realtime-server")
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line and not line.startswith("#"):
            assert i > 0 and lines[i - 1].startswith("#"), "override without its reason: " + line
    print("lintian: no error or warning; overridden with their reason: %s" % ", ".join(sorted(overridden)))


def extract(deb, member):
    return subprocess.run("dpkg-deb --fsys-tarfile '%s' | tar -xO '%s'" % (deb, member), shell=True,
                          check=True, capture_output=True, text=True).stdout


# The maintainer scripts' decision on installs, upgrades and an install after a removal: which
# deb-systemd-invoke actions they ask for, with systemd "running" (/run/systemd/system in a private
# /run) and the helpers replaced by stand-ins that record their calls.
SCRIPT_CASES = [
    # name, scripts with their arguments, config.yaml there, expected invoke actions
    ("first install, no configuration", [("preinst", "install"), ("postinst", "configure")], False, []),
    ("first install, configured", [("preinst", "install"), ("postinst", "configure")], True, ["start"]),
    ("upgrade", [("preinst", "upgrade", "1.0.0"), ("postinst", "configure", "1.0.0")], True, ["try-restart"]),
    ("install after a removal, configured", [("preinst", "install", "1.0.0"), ("postinst", "configure", "1.0.0")],
     True, ["start"]),
    ("install after a removal, no configuration",
     [("preinst", "install", "1.0.0"), ("postinst", "configure", "1.0.0")], False, []),
    ("upgrade after an install after a removal",
     [("preinst", "install", "1.0.0"), ("postinst", "configure", "1.0.0"), ("preinst", "upgrade", "1.0.0"),
      ("postinst", "configure", "1.0.0")], True, ["start", "try-restart"]),
    ("remove", [("prerm", "remove")], True, ["stop"]),
]


def check_maintainer_scripts(deb, work):
    control = os.path.join(work, "control")
    run("dpkg-deb", "-e", deb, control)
    stubs = os.path.join(work, "stubs")
    os.mkdir(stubs)
    for name in ("deb-systemd-invoke", "deb-systemd-helper", "systemctl", "adduser"):
        with open(os.path.join(stubs, name), "w") as f:
            f.write('#!/bin/sh\necho "%s $*" >>"$STUB_LOG"\n' % name)
        os.chmod(os.path.join(stubs, name), 0o755)
    for name, steps, configured, expected in SCRIPT_CASES:
        root = tempfile.mkdtemp(prefix="realtime-scripts-", dir=work)
        conf = os.path.join(root, os.path.relpath(CONFIG_DIR, "/opt"))
        os.makedirs(conf)
        os.symlink(EXAMPLE, os.path.join(conf, "config.yaml.example"))
        if configured:
            open(os.path.join(conf, "config.yaml"), "w").close()
        log = os.path.join(root, "calls")
        calls = "; ".join("sh %s %s" % (os.path.join(control, step[0]), " ".join(step[1:])) for step in steps)
        script = ('mount --bind "$1" /opt && mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && '
                  + calls + ' && ! ls /run/realtime-server.* 2>/dev/null')
        env = dict(os.environ, PATH=stubs + ":" + os.environ["PATH"], STUB_LOG=log)
        run("unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", root, env=env)
        invoked = []
        if os.path.exists(log):
            invoked = [line.split()[1] for line in open(log) if line.startswith("deb-systemd-invoke ")]
        assert invoked == expected, "%s: deb-systemd-invoke %s, expected %s" % (name, invoked, expected)
    print("maintainer scripts: %d cases of start, restart and stop as expected" % len(SCRIPT_CASES))


def check_installed(version):
    assert status() == "ii", status()
    assert run("dpkg-query", "-W", "-f=${Version}", PKG).stdout == version
    for path in (BINARY, UNIT, EXAMPLE, EXAMPLE_LINK, MANPAGE):
        assert os.path.isfile(path), path
    user = pwd.getpwnam(USER)
    assert user.pw_uid < 1000 and user.pw_shell.endswith("nologin"), user
    assert os.path.islink(WANTS), "unit not enabled"
    if shutil.which("systemd-analyze"):
        run("systemd-analyze", "verify", UNIT)


def example_config(port, sentinel_port, master, pem):
    """The shipped example with this test's addresses: it must read without a warning."""
    text = open(EXAMPLE).read()
    for key, value in (("listen", '"127.0.0.1:%d"' % port), ("jwt_public", pem),
                       ("sentinel_port", str(sentinel_port)), ("master", master)):
        text, n = re.subn(r"(?m)^(\s*)%s: .*$" % key, r"\g<1>%s: %s" % (key, value), text)
        assert n == 1, key
    return text


def run_installed():
    """The installed binary as the package's user, with the example configuration (made
    readable as the example says) in a private copy of the configuration directory."""
    work = tempfile.mkdtemp(prefix="realtime-package-")
    os.chmod(work, 0o755)
    conf = os.path.join(work, "configs")
    os.mkdir(conf)
    with harness.RedisCluster() as rc:
        port = harness.free_port()
        key = os.path.join(work, "key.pem")
        run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key)
        run("openssl", "pkey", "-in", key, "-pubout", "-out", os.path.join(conf, "jwt-public.pem"))
        with open(os.path.join(conf, "config.yaml"), "w") as f:
            f.write(example_config(port, rc.sentinel_ports[0], rc.master_name, CONFIG_DIR + "/jwt-public.pem"))
        gid = pwd.getpwnam(USER).pw_gid
        for name in ("config.yaml", "jwt-public.pem"):
            os.chown(os.path.join(conf, name), 0, gid)
            os.chmod(os.path.join(conf, name), 0o640)
        script = 'mount --bind "$1" "$2" && shift 2 && exec setpriv --reuid="$1" --regid="$1" --init-groups "$2"'
        proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                                 conf, CONFIG_DIR, USER, BINARY],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 20
            while rc.master("PUBSUB", "NUMPAT") < 2:
                assert proc.poll() is None, "server ended: %s" % proc.stderr.read().decode()
                assert time.monotonic() < deadline, "no control subscription"
                time.sleep(0.1)
            with open("/proc/%d/status" % proc.pid) as f:
                uid = next(l for l in f if l.startswith("Uid:")).split()[1]
            assert int(uid) == pwd.getpwnam(USER).pw_uid, uid
            # The control task, reached through the Sentinel, stores a published call.
            rc.master("PUBLISH", "trunks:1:pkg", json.dumps({"Event": "Trying", "Time": 1, "Call-ID": "pkg"}))
            deadline = time.monotonic() + 10
            while rc.master("GET", "trunks:1:pkg") is None:
                assert time.monotonic() < deadline, "published call not stored"
                time.sleep(0.1)
            # The WebSocket endpoint greets a client.
            greet = run(PYTHON, "-c", "import asyncio, websockets\n"
                        "async def main():\n"
                        "    async with websockets.connect('ws://127.0.0.1:%d/') as ws:\n"
                        "        print(await asyncio.wait_for(ws.recv(), 10))\n"
                        "asyncio.run(main())\n" % port).stdout.strip()
            assert greet == "Challenge", greet
        finally:
            proc.kill()
            stderr = proc.communicate(timeout=10)[1].decode(errors="replace")
            shutil.rmtree(work, ignore_errors=True)
    assert "Initializing websocket server on 127.0.0.1:%d..." % port in stderr, stderr
    assert "onfiguration key" not in stderr, stderr
    print("installed binary: served as %s with the example configuration" % USER)


def main():
    if os.geteuid() != 0:
        skip("needs root (installs the package)")
    for tool in ("dpkg-deb", "dpkg-query", "apt-get", "cpack", "readelf", "unshare", "setpriv"):
        if not shutil.which(tool):
            skip("%s not found" % tool)
    # One package test per host at a time, whichever checkout it comes from.
    lock = open("/run/lock/realtime-package-test.lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    if status():
        skip("%s is installed here (%s); not touching it" % (PKG, status()))
    if os.path.exists(BINARY) or (os.path.isdir(CONFIG_DIR) and os.listdir(CONFIG_DIR)):
        skip("%s or a configuration in %s is here without the package; not touching it" % (BINARY, CONFIG_DIR))
    chain = [CONFIG_DIR]
    while os.path.dirname(chain[-1]) != "/opt":
        chain.append(os.path.dirname(chain[-1]))
    existed = {d for d in chain if os.path.exists(d)}
    had_user = bool(run("getent", "passwd", USER, check=False).stdout)
    work = tempfile.mkdtemp(prefix="realtime-package-build-")
    operator = os.path.join(CONFIG_DIR, "config.yaml")
    try:
        (v1, v1dbg), (v2, _) = build_packages(work)
        check_contents(v1, v1dbg, work)
        check_lintian(v1)
        check_maintainer_scripts(v1, work)

        run(*APT, "install", v1)
        check_installed(field(v1, "Version"))
        run_installed()

        # Upgrade: an edited conffile and the operator's own config.yaml stay as they are.
        with open(EXAMPLE, "a") as f:
            f.write("# edited by the operator\n")
        with open(operator, "w") as f:
            f.write("log:\n  level: 4\n")
        uid = pwd.getpwnam(USER).pw_uid
        run(*APT, "install", v2)
        check_installed(field(v2, "Version"))
        assert open(EXAMPLE).read().endswith("# edited by the operator\n"), "conffile overwritten on upgrade"
        assert open(operator).read() == "log:\n  level: 4\n"
        assert pwd.getpwnam(USER).pw_uid == uid
        print("upgrade: %s -> %s kept the edited conffile and config.yaml" % (field(v1, "Version"), field(v2, "Version")))

        run(*APT, "remove", PKG)
        assert status() == "rc", status()
        assert not os.path.exists(BINARY) and not os.path.exists(UNIT) and not os.path.lexists(EXAMPLE_LINK)
        assert os.path.isfile(EXAMPLE) and os.path.isfile(operator), "configuration gone on remove"
        assert run("getent", "passwd", USER, check=False).stdout, "user gone on remove"

        run(*APT, "purge", PKG)
        assert status() in ("", "un", "pn"), status()
        assert not os.path.exists(EXAMPLE), "conffile left after purge"
        for link in (WANTS, MASK):
            assert not os.path.lexists(link), link + " left after purge"
        assert os.path.isfile(operator), "the operator's config.yaml was removed"
        assert run("getent", "passwd", USER, check=False).stdout, "user gone on purge"
        print("remove: state rc, configuration kept; purge: conffile and unit links gone, "
              "config.yaml and user kept")
    finally:
        if status():
            run("dpkg", "--purge", PKG, check=False)
        if os.path.exists(operator):
            os.remove(operator)
        # Directories the package made and left because config.yaml was there.
        for d in chain:
            if d not in existed and os.path.isdir(d) and not os.listdir(d):
                os.rmdir(d)
        if not had_user and run("getent", "passwd", USER, check=False).stdout:
            run("deluser", "--system", "--quiet", USER, check=False)
            run("delgroup", "--system", "--quiet", USER, check=False)
        shutil.rmtree(work, ignore_errors=True)
    print("package: built, installed, served, upgraded, removed and purged")


if __name__ == "__main__":
    main()
