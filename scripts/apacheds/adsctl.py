#!/usr/bin/python3
"""Helpers behind start.sh: pick a free port, wait for the server, load LDIF.

Run with Debian's /usr/bin/python3, which is where python3-ldap3 lives.
"""
import argparse
import base64
import os
import socket
import sys
import time

import ldap3
from ldap3.core.exceptions import LDAPException

ADMIN_DN = "uid=admin,ou=system"
ADMIN_PASSWORD = "secret"


def free_port():
    # The kernel hands out an unused ephemeral port; the server binds it a few
    # seconds later, which is a small window another process could take it in.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        # As the server does, so that connections of an earlier instance
        # still in TIME_WAIT do not count as a conflict; a listener does.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def listens_on(pid, port):
    """True when process pid holds a listening TCP socket on port.

    An administrator bind alone could be answered by some other server on
    the same port; this ties the answer to the process we started.
    """
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for row in f:
                    cols = row.split()
                    local, state, inode = cols[1], cols[3], cols[9]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        inodes.add(f"socket:[{inode}]")
        except OSError:
            continue
    if not inodes:
        return False
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") in inodes:
                return True
        except OSError:
            continue
    return False


def connect(port, user=None, password=None, timeout=5):
    server = ldap3.Server("127.0.0.1", port=port, get_info=ldap3.NONE,
                          connect_timeout=timeout)
    return ldap3.Connection(server, user=user, password=password,
                            version=3, receive_timeout=timeout,
                            raise_exceptions=False)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # A zombie still answers kill(0) but will never serve anything. A JVM
    # whose main thread exited first also shows Z while its other threads
    # run, so only a leader with no threads left counts as gone.
    try:
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                return True
        return len(os.listdir(f"/proc/{pid}/task")) > 1
    except OSError:
        return False


def wait_ready(port, pid, timeout):
    """Poll until the process listens on port and an administrator bind succeeds.

    Returns 0 when ready, 2 when the server process died, 3 on time-out.
    """
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not pid_alive(pid):
            return 2
        if not listens_on(pid, port):
            time.sleep(0.25)
            continue
        conn = connect(port, ADMIN_DN, ADMIN_PASSWORD, timeout=1)
        try:
            if conn.bind():
                return 0
        except LDAPException:
            pass
        finally:
            try:
                conn.unbind()
            except LDAPException:
                pass
        time.sleep(0.25)
    return 3


def parse_ldif(path):
    """Parse the content-record subset of LDIF that the test data uses.

    Returns a list of (dn, {attribute: [values]}) in file order. Values given
    with '::' are decoded to bytes; the rest stay str. Change records and
    URL values are refused rather than silently misread.
    """
    with open(path, "rb") as f:
        raw = f.read().decode("utf-8")

    # Unfold continuation lines first so that a folded line that happens to
    # begin with '#' or look like a blank separator is not misread.
    lines = []
    for line in raw.split("\n"):
        line = line.rstrip("\r")
        if line.startswith(" ") and lines:
            # A comment may be folded too; its continuations go with it.
            if lines[-1] is not None:
                lines[-1] += line[1:]
        elif line.startswith("#"):
            lines.append(None)
        else:
            lines.append(line)

    records, current = [], []
    for line in lines + [""]:
        if line is None:
            continue
        if line == "":
            if current:
                records.append(current)
                current = []
            continue
        current.append(line)

    entries = []
    for rec in records:
        if rec[0].lower().startswith("version:"):
            rec = rec[1:]
            if not rec:
                continue
        dn, attrs = None, {}
        for line in rec:
            name, sep, rest = line.partition(":")
            if not sep:
                raise ValueError(f"{path}: not an LDIF line: {line!r}")
            if rest.startswith(":"):
                value = base64.b64decode(rest[1:].strip(), validate=True)
            elif rest.startswith("<"):
                raise ValueError(f"{path}: URL values are not supported")
            else:
                value = rest.lstrip(" ")
            if dn is None:
                if name.lower() != "dn":
                    raise ValueError(f"{path}: record without dn: {line!r}")
                dn = value.decode("utf-8") if isinstance(value, bytes) else value
                continue
            if name.lower() == "changetype":
                raise ValueError(f"{path}: change records are not supported")
            attrs.setdefault(name, []).append(value)
        entries.append((dn, attrs))
    return entries


def load(port, path):
    entries = parse_ldif(path)
    conn = connect(port, ADMIN_DN, ADMIN_PASSWORD)
    if not conn.bind():
        print(f"load: administrator bind failed: {conn.result}", file=sys.stderr)
        return 1
    # The partition's context entry is created by the server itself; the LDIF
    # carries it too so that the file describes the whole tree.
    conn.search("", "(objectClass=*)", ldap3.BASE, attributes=["namingContexts"])
    contexts = {str(v).lower()
                for e in conn.response if e.get("type") == "searchResEntry"
                for v in e["attributes"].get("namingContexts", [])}
    added = 0
    for dn, attrs in entries:
        conn.add(dn, attributes=attrs)
        code = conn.result["result"]
        if code == 68 and dn.lower() in contexts:
            continue
        if code != 0:
            print(f"load: adding {dn} failed: {conn.result['description']} "
                  f"({code}) {conn.result['message']}", file=sys.stderr)
            conn.unbind()
            return 1
        added += 1
    conn.unbind()
    print(f"load: {added} entries added from {os.path.basename(path)}")
    return 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    sub.add_parser("free-port")
    pf = sub.add_parser("port-free")
    pf.add_argument("port", type=int)
    w = sub.add_parser("wait")
    w.add_argument("--port", type=int, required=True)
    w.add_argument("--pid", type=int, required=True)
    w.add_argument("--timeout", type=float, default=60)
    ld = sub.add_parser("load")
    ld.add_argument("--port", type=int, required=True)
    ld.add_argument("ldif")
    args = ap.parse_args()

    if args.cmd == "free-port":
        print(free_port())
        return 0
    if args.cmd == "port-free":
        return 0 if port_is_free(args.port) else 1
    if args.cmd == "wait":
        return wait_ready(args.port, args.pid, args.timeout)
    return load(args.port, args.ldif)


if __name__ == "__main__":
    sys.exit(main())
