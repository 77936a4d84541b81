"""Walks each message with Python's email package and prints, as JSON, what a
message view must answer for every part: section path, media type and
parameters, header fields (canonical key, unfolded value), the undecoded body
of leaf parts (hex) and the decoded text of text parts.

Usage: oracle.py FILE...  ->  {"FILE base name": [node, ...], ...}
"""
import base64
import binascii
import email
import email.policy
import json
import os
import re
import sys


def canonical(key):
    return "-".join(w[:1].upper() + w[1:].lower() for w in key.split("-"))


def unfold(value):
    return re.sub(r"[ \t]*\r?\n[ \t]+", " ", value).strip(" \t\r\n")


def raw_bytes(s):
    return s.encode("ascii", "surrogateescape")


def decoded_text(part, body):
    charset = part.get_param("charset")
    charset = "us-ascii" if charset is None else charset
    ctes = part.get_all("content-transfer-encoding") or []
    cte = ctes[-1].strip().lower() if ctes else ""
    if cte == "base64":
        data = base64.b64decode(re.sub(rb"[^A-Za-z0-9+/=]", b"", body))
    elif cte == "quoted-printable":
        data = binascii.a2b_qp(body)
    else:
        data = body
    return data.decode(charset)


def walk(part, path, out):
    ctype = part.get_content_type()
    params = {k.lower(): v for k, v in (part.get_params() or [])[1:]}
    node = {
        "path": path,
        "type": ctype,
        "params": params,
        "fields": [[canonical(k), unfold(str(v))] for k, v in part.items()],
        "body": None,
        "text": None,
    }
    out.append(node)
    if part.get_content_maintype() == "multipart":
        if "boundary" in params and isinstance(part.get_payload(), list):
            for i, child in enumerate(part.get_payload(), 1):
                walk(child, path + [i], out)
        return
    if ctype == "message/rfc822":
        return
    # The stored payload: get_payload() would decode 8-bit text by its charset.
    body = raw_bytes(part._payload)
    node["body"] = body.hex()
    if part.get_content_maintype() == "text":
        node["text"] = decoded_text(part, body)


def main():
    result = {}
    for name in sys.argv[1:]:
        with open(name, "rb") as f:
            msg = email.message_from_bytes(f.read(), policy=email.policy.compat32)
        nodes = []
        walk(msg, [], nodes)
        result[os.path.basename(name)] = nodes
    json.dump(result, sys.stdout, ensure_ascii=False, indent=1)


main()
