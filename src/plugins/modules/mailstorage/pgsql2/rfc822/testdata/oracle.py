"""Walks each message with Python's email package and prints, as JSON, the
header rows a stored message must have: for every MIME part in preorder its
section path and its fields as [name, raw value, decoded value].

The raw value is the field's value as written, trimmed, with line ends made
CR LF and invalid UTF-8 replaced; the decoded value has the encoded words in
UTF-8, ISO-8859-1 and US-ASCII decoded (a word in another charset keeps the
whole value undecoded). Encapsulated messages are not entered.

Usage: oracle.py FILE...  ->  {"FILE base name": [{"path": [...], "items": [...]}, ...]}
"""
import email
import email.header
import email.policy
import json
import os
import re
import sys

DECODED_CHARSETS = {"utf-8", "iso-8859-1", "us-ascii"}
WORD = re.compile(r"=\?([^?]*)\?[bBqQ]\?[^?]*\?=")


def text(s):
    return s.encode("ascii", "surrogateescape").decode("utf-8", "replace")


def crlf(s):
    return re.sub(r"(?<!\r)\n", "\r\n", s)


def decoded(raw):
    charsets = {m.group(1).lower() for m in WORD.finditer(raw)}
    if not charsets or not charsets <= DECODED_CHARSETS:
        return raw
    return str(email.header.make_header(email.header.decode_header(raw)))


def walk(part, path, out):
    items = []
    for name, value in part._headers:
        raw = crlf(text(value).strip(" \t\r\n"))
        items.append([text(name).strip(), raw, decoded(raw)])
    out.append({"path": path, "items": items})
    if part.get_content_maintype() == "multipart" and isinstance(part.get_payload(), list):
        for i, child in enumerate(part.get_payload(), 1):
            walk(child, path + [i], out)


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
