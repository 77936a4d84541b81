"""Reads each message with Python's email package and prints, as JSON, the
ENVELOPE and body-structure fields an IMAP server must report for it.

Header values are taken raw and unfolded; sizes and line counts are those of
the bodies as stored (what FETCH sends for a part). The size and line count of a message/rfc822 part are
left out (null): the package keeps no stored bytes of an encapsulated message
(it parses every message/* part as one).

Usage: oracle.py FILE...  ->  {"FILE base name": {"envelope": ..., "body": ...}}
"""
import email
import email.policy
import email.utils
import json
import os
import re
import sys


def unfold(value):
    if value is None:
        return None
    return re.sub(r"[ \t]*\r?\n[ \t]+", " ", str(value)).strip(" \t\r\n")


def present(msg, name):
    v = unfold(msg.get(name))
    return v if v else None


def raw_bytes(s):
    return s.encode("ascii", "surrogateescape")


def name_of(name):
    name = name.strip(" \"'\\")
    return name.replace('"', " ") or None


def addresses(msg, name):
    v = present(msg, name)
    if v is None:
        return None
    out = []
    for n, addr in email.utils.getaddresses([v]):
        if not addr:
            continue
        local, _, host = addr.partition("@")
        out.append([name_of(n), local.strip(), host.split("@")[0].strip() if "@" in addr else None])
    return out or None


def envelope(msg):
    frm = addresses(msg, "from")
    return {
        "date": present(msg, "date"),
        "subject": present(msg, "subject"),
        "from": frm,
        "sender": addresses(msg, "sender") if present(msg, "sender") else frm,
        "reply-to": addresses(msg, "reply-to") if present(msg, "reply-to") else frm,
        "to": addresses(msg, "to"),
        "cc": addresses(msg, "cc"),
        "bcc": addresses(msg, "bcc"),
        "in-reply-to": present(msg, "in-reply-to"),
        "message-id": present(msg, "message-id"),
    }


def params(msg, header):
    if present(msg, header) is None:
        return None
    got = msg.get_params(header=header, failobj=None)
    if not got:
        return None
    out = {}
    for k, v in got[1:]:
        v = email.utils.collapse_rfc2231_value(v)
        if v:
            out[k.lower()] = v
    return got[0][0].lower(), out or None


def languages(msg):
    pieces = []
    for k, v in msg.items():
        if k.lower().endswith("-language"):
            pieces += re.split(r"[,|;]", unfold(v))
    return pieces or None




def structure(part):
    raw = unfold(part.get("content-type")) or ""
    ctype = raw if "/" in raw else "text/plain"
    typ, _, sub = ctype.split(";")[0].partition("/")
    typ, sub = typ.strip(), sub.split("/")[0].strip()
    p = params(part, "content-type")
    disp = params(part, "content-disposition")
    node = {
        "type": typ,
        "subtype": sub,
        "params": p[1] if p else None,
        "disposition": [disp[0], disp[1]] if disp else None,
        "language": languages(part),
        "location": present(part, "content-location"),
    }
    if part.get_content_maintype() == "multipart":
        payload = part.get_payload()
        node["parts"] = [structure(c) for c in payload] if isinstance(payload, list) else []
        return node
    node.update({"id": present(part, "content-id"), "description": present(part, "content-description"),
                 "encoding": present(part, "content-transfer-encoding") or "7bit"})
    if part.get_content_type() == "message/rfc822":
        inner = part.get_payload()[0]
        node.update({"size": None, "lines": None, "envelope": envelope(inner), "inner": structure(inner)})
        return node
    # The stored payload: get_payload() would convert an 8-bit body to its charset.
    payload = part._payload
    if not isinstance(payload, str):  # any message/* type parsed as a message
        node.update({"size": None, "lines": None})
        return node
    body = raw_bytes(payload)
    node["size"] = len(body)
    node["lines"] = body.count(b"\n") if typ.lower() == "text" else None
    return node


def main():
    out = {}
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            # From bytes: reading a file object would translate CR LF to LF.
            msg = email.message_from_bytes(f.read(), policy=email.policy.compat32)
        out[os.path.basename(path)] = {"envelope": envelope(msg), "body": structure(msg)}
    json.dump(out, sys.stdout, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
