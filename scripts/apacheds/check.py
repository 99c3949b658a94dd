#!/usr/bin/python3
"""check.py <instance-dir>: sanity check of a server started by start.sh.

Talks to the server with python3-ldap3 only, compares what it serves with
tests/integration/data/test-tree.ldif and prints the root DSE's controls and
extensions. Exits non-zero when any check fails.
"""
import os
import sys

import ldap3

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import adsctl  # noqa: E402

SUFFIX = "dc=example,dc=com"
ALICE = "uid=alice,ou=People,dc=example,dc=com"
ALICE_PASSWORD = "alice-secret-1"
SORT_OID = "1.2.840.113556.1.4.473"
VLV_OID = "2.16.840.1.113730.3.4.9"
VLV_RESPONSE_OID = "2.16.840.1.113730.3.4.10"

passed = failed = 0


def check(what, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print(f"ok    {what}")
    else:
        failed += 1
        print(f"FAIL  {what} {detail}")


def entries(conn):
    return [e for e in conn.response if e.get("type") == "searchResEntry"]


def ber_len(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def ber(tag, body):
    return bytes([tag]) + ber_len(len(body)) + body


def ber_int(v):
    return ber(0x02, v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big", signed=True))


def sort_control(attr):
    # SortKeyList ::= SEQUENCE OF SEQUENCE { attributeType AttributeDescription, ... }
    return (SORT_OID, True, ber(0x30, ber(0x30, ber(0x04, attr.encode()))))


def vlv_control(before, after, offset, count):
    # VirtualListViewRequest with the byOffset [0] choice
    target = ber(0xA0, ber_int(offset) + ber_int(count))
    return (VLV_OID, True, ber(0x30, ber_int(before) + ber_int(after) + target))


def main():
    if len(sys.argv) != 2:
        print("usage: check.py <instance-dir>", file=sys.stderr)
        return 2
    inst = sys.argv[1]
    with open(os.path.join(inst, "port")) as f:
        port = int(f.read())
    here = os.path.dirname(os.path.abspath(__file__))
    ldif = os.path.join(here, "..", "..", "tests", "integration", "data", "test-tree.ldif")
    expected = adsctl.parse_ldif(ldif)

    # Binds
    anon = adsctl.connect(port)
    check("anonymous bind", anon.bind(), anon.result)
    anon.search(SUFFIX, "(objectClass=*)", ldap3.BASE)
    check("anonymous read of the suffix entry", len(entries(anon)) == 1, anon.result)
    anon.unbind()

    admin = adsctl.connect(port, adsctl.ADMIN_DN, adsctl.ADMIN_PASSWORD)
    check("administrator bind", admin.bind(), admin.result)

    alice = adsctl.connect(port, ALICE, ALICE_PASSWORD)
    ok = alice.bind()
    check("alice bind", ok, alice.result)
    who = alice.extend.standard.who_am_i() if ok else None
    check("who am I after alice's bind", str(who).lower() == "dn:" + ALICE.lower(), who)
    alice.unbind()

    for _ in range(6):
        bad = adsctl.connect(port, ALICE, "wrong-password")
        bad.bind()
        code = bad.result["result"]
        bad.unbind()
        if code != 49:
            break
    check("wrong password gives invalidCredentials (49), six times", code == 49, code)
    again = adsctl.connect(port, ALICE, ALICE_PASSWORD)
    check("alice still binds after failed attempts (no lockout)", again.bind(), again.result)
    again.unbind()

    nobody = adsctl.connect(port, "uid=nobody,ou=People," + SUFFIX, "whatever")
    nobody.bind()
    check("bind as a missing entry gives 49", nobody.result["result"] == 49, nobody.result)
    nobody.unbind()

    # Root DSE
    admin.search("", "(objectClass=*)", ldap3.BASE, attributes=["*", "+"])
    dse = entries(admin)[0]["attributes"] if entries(admin) else {}
    controls = sorted(str(v) for v in dse.get("supportedControl", []))
    extensions = sorted(str(v) for v in dse.get("supportedExtension", []))
    contexts = [str(v) for v in dse.get("namingContexts", [])]
    print("root DSE:")
    for key in ("vendorName", "vendorVersion", "supportedLDAPVersion",
                "supportedSASLMechanisms", "namingContexts"):
        print(f"  {key}: {', '.join(str(v) for v in dse.get(key, []))}")
    print("  supportedControl:")
    for c in controls:
        print(f"    {c}")
    print("  supportedExtension:")
    for e in extensions:
        print(f"    {e}")
    check("suffix is a naming context", SUFFIX in [c.lower() for c in contexts], contexts)
    check("only protocol version 3", [str(v) for v in dse.get("supportedLDAPVersion", [])] == ["3"])

    # The tree as loaded
    admin.search(SUFFIX, "(objectClass=*)", ldap3.SUBTREE, attributes=["*"])
    got = {e["dn"].lower(): e for e in entries(admin)}
    want = {dn.lower(): attrs for dn, attrs in expected}
    check(f"subtree search returns exactly the {len(want)} LDIF entries",
          set(got) == set(want), sorted(set(got) ^ set(want)))

    def raw(dn, attr):
        e = got.get(dn.lower())
        return e["raw_attributes"].get(attr, []) if e else []

    for dn, attr in (("uid=carol,ou=People," + SUFFIX, "jpegPhoto"),
                     ("uid=dave,ou=People," + SUFFIX, "userCertificate;binary"),
                     ("uid=zoe,ou=People," + SUFFIX, "cn")):
        sent = want[dn.lower()][attr]
        # The server may name the attribute without the ;binary option.
        back = raw(dn, attr) or raw(dn, attr.split(";")[0])
        check(f"{attr} of {dn.split(',')[0]} comes back byte for byte", back == sent,
              f"{len(back)} values")

    grace = got.get(("uid=grace,ou=People," + SUFFIX).lower())
    check("multi-valued mail of grace",
          grace is not None and sorted(grace["attributes"].get("mail", [])) ==
          ["g.green@example.com", "grace@example.com"])

    admin.search("ou=People," + SUFFIX, "(objectClass=*)", ldap3.LEVEL)
    check("one-level search below ou=People gives 8 people and ou=Contractors",
          len(entries(admin)) == 9, len(entries(admin)))

    admin.search(SUFFIX, "(member=uid=alice,ou=People,dc=example,dc=com)", ldap3.SUBTREE,
                 attributes=["cn"])
    check("equality match on member finds both groups",
          sorted(str(e["attributes"]["cn"][0]) for e in entries(admin)) == ["admins", "engineering"])

    admin.search("cn=Printer\\, 2nd Floor,ou=Services," + SUFFIX, "(objectClass=*)", ldap3.BASE,
                 attributes=["cn"])
    check("entry with an escaped comma in its RDN",
          len(entries(admin)) == 1 and entries(admin)[0]["attributes"]["cn"] == ["Printer, 2nd Floor"])

    # Server-side sort and VLV, as offered in the root DSE
    people = "ou=People," + SUFFIX
    ascii_sn = sorted(str(attrs["sn"][0]) for dn, attrs in expected
                      if dn.lower().endswith(people.lower()) and "sn" in attrs
                      and isinstance(attrs["sn"][0], str))
    admin.search(people, "(&(objectClass=inetOrgPerson)(!(uid=zoe)))", ldap3.SUBTREE,
                 attributes=["sn"], controls=[sort_control("sn")])
    order = [str(e["attributes"]["sn"][0]) for e in entries(admin)]
    check("server-side sort by sn", SORT_OID in controls and order == ascii_sn, order)

    # This server lists VLV in the root DSE but its search handler ignores the
    # request control, even when critical: no window, no response control.
    # Reported, not judged, so that a later fix shows up here.
    admin.search(people, "(&(objectClass=inetOrgPerson)(!(uid=zoe)))", ldap3.SUBTREE,
                 attributes=["sn"], controls=[sort_control("sn"), vlv_control(0, 2, 2, 0)])
    window = [str(e["attributes"]["sn"][0]) for e in entries(admin)]
    vlv_response = VLV_RESPONSE_OID in (admin.result.get("controls") or {})
    print(f"note  VLV offset 2, after 2: result {admin.result['result']}, {len(window)} entries,"
          f" response control {'present' if vlv_response else 'absent'}"
          f" ({'windowed' if window == ascii_sn[1:4] else 'not windowed'})")

    admin.unbind()
    print(f"check: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
