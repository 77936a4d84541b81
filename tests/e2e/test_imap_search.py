"""SEARCH by the header keys (FROM, TO, CC, BCC, SUBJECT, HEADER) on every
mail storage: the key's string is found as a substring of the field, in any
case, after the field's encoded words are decoded; an address field also by
what its addresses say. The storages agree on each case."""
import random
import re

import pytest

from imapwire import wire_server  # noqa: F401

_rnd = random.Random(7)
LONG_SUBJECT = " ".join("".join(_rnd.choice("bcdfghjklmnqsvwxz") for _ in range(8)) for _ in range(450)) + " zzlast"

MESSAGES = [
    # 1
    "From: Alice Example <alice@example.org>\r\n"
    "To: bob@example.net\r\n"
    'Cc: "Carol, C." <carol@corp.example>\r\n'
    "Subject: Quarterly report\r\n"
    "X-Custom: Alpha-Beta_42%\r\n"
    "\r\n"
    "The numbers.\r\n",
    # 2
    "From: =?UTF-8?B?w4VzYSBTdHLDtm0=?= <asa@exempel.se>\r\n"
    "To: alice@example.org\r\n"
    "Bcc: hidden@bcc.example\r\n"
    "Subject: =?UTF-8?Q?R=C3=A9sum=C3=A9?= attached\r\n"
    "\r\n"
    "See it.\r\n",
    # 3
    "From: bob@example.net\r\n"
    "To: Team <team@example.org>\r\n"
    "Subject: lunch\r\n"
    "X-Custom: alphaXbeta 42 c:\\dir\r\n"
    "\r\n"
    "Noon?\r\n",
    # 4: no Subject field at all
    "From: nobody@example.net\r\n"
    "To: team@example.org\r\n"
    "\r\n"
    "Empty.\r\n",
    # 5: a Subject longer than an index entry of the database may be (of
    # letters that neither compress well nor make a word of the other cases),
    # folded at its blanks
    "Subject: " + "\r\n ".join(" ".join(LONG_SUBJECT.split(" ")[k:k + 8]) for k in range(0, 451, 8))
    + "\r\n\r\nLong.\r\n",
    # 6: every field folded, some at a run of blanks, one twice; the display
    # name folded inside its quotes
    'From: "Dana\r\n Folded" <dana@fold.example>\r\n'
    "To: first@fold.example,\r\n second@fold.example\r\n"
    "Cc: Erin Cole\r\n\t<erin@fold.example>\r\n"
    "Bcc: hidden@fold.example,  \r\n  other@fold.example\r\n"
    "Subject: Budget\r\n planning\r\n\tmeeting =?UTF-8?Q?caf=C3=A9?=\r\n au lait\r\n"
    "X-Folded: one\r\n two\r\n"
    "\r\n"
    "Folded.\r\n",
    # 7: comments inside and around the addresses, which are no part of them
    "From: <user-from (comment)@ (comment) domain.org>\r\n"
    "To: Tom <tom (x) @ cats.example>, (lead) jerry@ (y) mice.example\r\n"
    "Cc: Cee <cee@(c)cc.example (trailing)>\r\n"
    "Bcc: bee(b)@bcc.example (Bee Name)\r\n"
    "Subject: comments\r\n"
    "\r\n"
    "Comments.\r\n",
]

# (criteria after "UID SEARCH"; a list puts each bytes piece after the first
# in a literal), the numbers (1-6 above) of the messages found.
CASES = [
    # Part of a local part, of a domain, the display name, the address with
    # its angle bracket, another case.
    ("FROM ali", {1}),
    ("FROM ample.or", {1}),
    ('FROM "Alice Example"', {1}),
    ('FROM "<alice@"', {1}),
    ("FROM ALICE@EXAMPLE", {1}),
    ("FROM example", {1, 3, 4, 6}),
    ("FROM zzz", set()),
    ("TO alice", {2}),
    ("TO example.org", {2, 3, 4}),
    ('TO "team <team@"', {3}),
    # The display name as the address says it, without its quotes.
    ('CC "carol, c. <carol@"', {1}),
    ("CC corp", {1}),
    ("BCC hidden@bcc", {2}),
    # An encoded-word display name and subject, decoded; non-ASCII in any case.
    ([b"CHARSET UTF-8 FROM ", "åsa".encode()], {2}),
    ([b"CHARSET UTF-8 FROM ", "ÅSA STRÖM".encode()], {2}),
    ([b"CHARSET UTF-8 SUBJECT ", "RÉSUMÉ att".encode()], {2}),
    ("FROM =?UTF-8?B?", set()),
    # Part of a word.
    ("SUBJECT port", {1}),
    ("SUBJECT QUARTERLY", {1}),
    ("HEADER X-Custom a-beta", {1}),
    ("HEADER x-custom ALPHA", {1, 3}),
    # LIKE's wildcards and its escape character stand for themselves.
    ('HEADER X-Custom "a_4"', {1}),
    ('HEADER X-Custom "2%"', {1}),
    ('HEADER X-Custom "c:\\\\d"', {3}),
    ('HEADER X-Custom "%"', {1}),
    # An empty string: every message that has the field.
    ('HEADER Subject ""', {1, 2, 3, 5, 6, 7}),
    ('HEADER X-Custom ""', {1, 3}),
    ('HEADER X-None ""', set()),
    # Combined with the other keys.
    ("OR FROM ali TO team", {1, 3, 4}),
    ("NOT FROM example", {2, 5, 7}),
    # A folded field is searched unfolded (its line breaks and the blanks
    # around them one blank), and the address texts of its addresses.
    ('SUBJECT "budget planning meeting"', {6}),
    ([b"CHARSET UTF-8 SUBJECT ", "MEETING CAFÉ AU".encode()], {6}),
    ('FROM "dana folded <dana@"', {6}),
    ('FROM "dana folded"', {6}),
    ('TO "fold.example, second@"', {6}),
    ('CC "cole <erin@"', {6}),
    ('BCC "example, other@"', {6}),
    ('HEADER X-Folded "one two"', {6}),
    # The addresses of message 7 without their comments, in every address field.
    ("FROM user-from@domain.org", {7}),
    ("TO tom@cats.example", {7}),
    ("TO jerry@mice.example", {7}),
    ('CC "cee <cee@cc.example>"', {7}),
    ("BCC bee@bcc.example", {7}),
    ('BCC "bee name <bee@bcc.example>"', {7}),
    # Within the long field, and its end.
    ('SUBJECT "%s"' % LONG_SUBJECT[10:50].upper(), {5}),
    ("SUBJECT ZZLAST", {5}),
    ('SUBJECT "%s"' % LONG_SUBJECT[50:100].upper(), {5}),
]


def uids_of(reply):
    (line,) = reply.lines("SEARCH")
    return {int(n) for n in re.findall(rb"\d+", line)}


def test_header_keys_match_substrings(wire_server):
    w = wire_server.wire()
    for m in MESSAGES:
        w.cmd([b"APPEND INBOX ", m.encode()]).ok()
    w.cmd("SELECT INBOX").ok()
    uids = sorted(uids_of(w.cmd("UID SEARCH ALL").ok()))
    assert len(uids) == len(MESSAGES), uids
    failed = []
    for criteria, want in CASES:
        pieces = criteria if isinstance(criteria, list) else [criteria]
        reply = w.cmd([b"UID SEARCH " + (p.encode() if isinstance(p, str) else p) if i == 0 else p
                       for i, p in enumerate(pieces)])
        got = uids_of(reply.ok()) if reply.status == "OK" else reply.tagged
        if got != {uids[n - 1] for n in want}:
            failed.append((criteria, sorted(want), got))
    w.close()
    assert not failed, "\n".join(map(repr, failed))
