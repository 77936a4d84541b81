# What FETCH and SEARCH answer of the MIME structure of messages on every mail
# storage: forwarded messages in message/rfc822 parts whose Content-Type has
# parameters (and odd case and spacing), nested two levels deep, a multipart
# inside a multipart, and ENVELOPE of address lists with groups in every
# address field. Every answer is compared byte for byte.
from email import message_from_bytes
from email.policy import compat32

import pytest

from imapwire import wire_server  # noqa: F401 (fixture)

FOLDER = "mime"


def crlf(text):
    return text.replace("\n", "\r\n").encode()


def lit(b):
    return b"{%d}\r\n" % len(b) + b


# A forward as mail clients write it (the part's type carries a name), whose
# message holds another forward typed in odd case and spacing.
DEEP_HEAD = "From: Deep <deep@example.net>\nSubject: innermost\nMessage-ID: <deep@mime.test>\n\n"
DEEP_BODY = "deep text quokka"
MID_HEAD = ("From: Mid <mid@example.net>\nTo: outer@example.net\nSubject: middle\n"
            "Message-ID: <mid@mime.test>\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"mid\"\n\n")
MID_PART1_MIME = "Content-Type: Message/RFC822 ;name=x\n\n"
MID_PART2_MIME = "Content-Type: text/plain; charset=us-ascii\n\n"
MID_BODY = ("--mid\n" + MID_PART1_MIME + DEEP_HEAD + DEEP_BODY + "\n--mid\n" + MID_PART2_MIME
            + "middle text wombat\n--mid--")
FWD_PART1_MIME = "Content-Type: message/rfc822; name=\"fwd.eml\"\nContent-Disposition: attachment; filename=\"fwd.eml\"\n\n"
FORWARD = crlf(
    "From: Outer <outer@example.net>\nTo: wire@example.org\nSubject: fwd with name\n"
    "Message-ID: <fwd@mime.test>\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"out\"\n\n"
    "--out\n" + FWD_PART1_MIME + MID_HEAD + MID_BODY + "\n--out\nContent-Type: text/plain\n\nouter note\n--out--\n")

# multipart/mixed whose part 2 is a multipart/alternative.
ALT_PLAIN_MIME = "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 7bit\n\n"
ALT_HTML_MIME = "Content-Type: text/html\n\n"
ALT_BODY = "preamble of the alternatives\n--b\n" + ALT_PLAIN_MIME + "plain alt\n--b\n" + ALT_HTML_MIME + "<p>html alt</p>\n--b--"
NESTED = crlf(
    "From: a@example.net\nTo: wire@example.org\nSubject: nested\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"a\"\n\nThis is a multi-part message in MIME format.\n"
    "--a\nContent-Type: text/plain\n\nfirst\n--a\nContent-Type: multipart/alternative; boundary=\"b\"\n\n"
    + ALT_BODY + "\n--a--\n")

# Section -> the bytes it must answer, for the messages in their order.
SECTIONS = [
    (1, "1.MIME", FWD_PART1_MIME),
    (1, "1.HEADER", MID_HEAD),
    (1, "1.HEADER.FIELDS (SUBJECT MESSAGE-ID)", "Subject: middle\nMessage-ID: <mid@mime.test>\n\n"),
    (1, "1.HEADER.FIELDS.NOT (FROM TO SUBJECT MIME-VERSION CONTENT-TYPE)", "Message-ID: <mid@mime.test>\n\n"),
    (1, "1.TEXT", MID_BODY),
    (1, "1.1.MIME", MID_PART1_MIME),
    (1, "1.2.MIME", MID_PART2_MIME),
    (1, "1.2", "middle text wombat"),
    (1, "1.1.HEADER", DEEP_HEAD),
    (1, "1.1.HEADER.FIELDS (SUBJECT)", "Subject: innermost\n\n"),
    (1, "1.1.TEXT", DEEP_BODY),
    (1, "1.1.1", DEEP_BODY),
    (1, "2", "outer note"),
    (2, "2.MIME", "Content-Type: multipart/alternative; boundary=\"b\"\n\n"),
    (2, "2.1.MIME", ALT_PLAIN_MIME),
    (2, "2.2.MIME", ALT_HTML_MIME),
    (2, "2.1", "plain alt"),
    (2, "2.2", "<p>html alt</p>"),
]

DEEP_ENV = b'(NIL "innermost" (("Deep" NIL "deep" "example.net")) (("Deep" NIL "deep" "example.net")) ' \
    b'(("Deep" NIL "deep" "example.net")) NIL NIL NIL NIL "<deep@mime.test>")'
MID_FROM = b'(("Mid" NIL "mid" "example.net"))'
MID_ENV = b'(NIL "middle" ' + MID_FROM + b" " + MID_FROM + b" " + MID_FROM + \
    b' ((NIL NIL "outer" "example.net")) NIL NIL NIL "<mid@mime.test>")'
FORWARD_BODYSTRUCTURE = (
    b'(("message" "rfc822" ("name" "fwd.eml") NIL NIL "7bit" 394 ' + MID_ENV
    + b' (("Message" "RFC822" ("name" "x") NIL NIL "7bit" 99 ' + DEEP_ENV
    + b' ("text" "plain" NIL NIL NIL "7bit" 16 0 NIL NIL NIL NIL) 4 NIL NIL NIL NIL)'
    b'("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 18 0 NIL NIL NIL NIL) "mixed" ("boundary" "mid") NIL NIL NIL)'
    b' 19 NIL ("attachment" ("filename" "fwd.eml")) NIL NIL)'
    b'("text" "plain" NIL NIL NIL "7bit" 10 0 NIL NIL NIL NIL) "mixed" ("boundary" "out") NIL NIL NIL)')
FORWARD_BODY = (
    b'(("message" "rfc822" ("name" "fwd.eml") NIL NIL "7bit" 394 ' + MID_ENV
    + b' (("Message" "RFC822" ("name" "x") NIL NIL "7bit" 99 ' + DEEP_ENV
    + b' ("text" "plain" NIL NIL NIL "7bit" 16 0) 4)("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 18 0) "mixed")'
    b' 19)("text" "plain" NIL NIL NIL "7bit" 10 0) "mixed")')


def fetch_one(w, n, item):
    r = w.cmd("FETCH %d (%s)" % (n, item)).ok()
    (line,) = r.lines("FETCH")
    return line


def test_sections_of_forwarded_and_nested_parts(wire_server, storage):
    w = wire_server.wire()
    w.cmd("CREATE %s" % FOLDER).ok()
    for m in (FORWARD, NESTED):
        w.cmd(["APPEND %s () " % FOLDER, m]).ok()
    w.cmd("SELECT %s" % FOLDER).ok()

    wrong = []
    for n, section, text in SECTIONS:
        want = b"* %d FETCH (BODY[%s] " % (n, section.encode()) + lit(crlf(text)) + b")"
        got = fetch_one(w, n, "BODY.PEEK[%s]" % section)
        if got != want:
            wrong.append(("%d BODY[%s]" % (n, section), got))

    for item, want in [("BODYSTRUCTURE", FORWARD_BODYSTRUCTURE), ("BODY", FORWARD_BODY)]:
        got = fetch_one(w, 1, item)
        if got != b"* 1 FETCH (%s %s)" % (item.encode(), want):
            wrong.append(("1 " + item, got))

    # Text of the forwarded message and of the one inside it.
    for key, want in [("BODY wombat", b"* SEARCH 1"), ("BODY quokka", b"* SEARCH 1"), ("TEXT quokka", b"* SEARCH 1"),
                      ("BODY \"html alt\"", b"* SEARCH 2")]:
        (got,) = w.cmd("SEARCH " + key).ok().lines("SEARCH")
        if got != want:
            wrong.append(("SEARCH " + key, got))
    assert not wrong, "\n".join("%s: %r" % c for c in wrong)


# Address lists with groups in every address field: a group first, in the
# middle and last, an empty group, a member without a domain, a route
# address, quoted names with escapes and encoded words kept as written.
# Sender and Reply-To default to From (groups included) when absent.
ENVELOPES = [
    (crlf("Date: Thu, 17 Dec 2026 10:00:00 +0000\nSubject: groups\n"
          "From: senders: \"Ann \\\"A\\\" Smith\" <ann@x.org>, bob@y.org;\n"
          "To: friends: a@x.org, \"B\" <b@y.org>;, carol@z.org\n"
          "Cc: carol@z.org, undisclosed-recipients:;, =?utf-8?q?Caf=C3=A9?= <cafe@x.org>\n"
          "Bcc: list: localonly, <@relay.net:dave@x.org>;\n"
          "Message-ID: <groups@mime.test>\n\nbody\n"),
     b'("Thu, 17 Dec 2026 10:00:00 +0000" "groups" '
     + (b'((NIL NIL "senders" NIL)("Ann \\"A\\" Smith" NIL "ann" "x.org")(NIL NIL "bob" "y.org")(NIL NIL NIL NIL)) ' * 3)
     + b'((NIL NIL "friends" NIL)(NIL NIL "a" "x.org")("B" NIL "b" "y.org")(NIL NIL NIL NIL)(NIL NIL "carol" "z.org")) '
     b'((NIL NIL "carol" "z.org")(NIL NIL "undisclosed-recipients" NIL)(NIL NIL NIL NIL)'
     b'("=?utf-8?q?Caf=C3=A9?=" NIL "cafe" "x.org")) '
     b'((NIL NIL "list" NIL)(NIL NIL "localonly" NIL)(NIL "@relay.net" "dave" "x.org")(NIL NIL NIL NIL)) '
     b'NIL "<groups@mime.test>")'),
    (crlf("From: Solo <solo@x.org>\nSender: office: s@x.org;\nReply-To: undisclosed-recipients:;\n"
          "To: wire@example.org\nCc: a: b@x.org;, c: d@y.org;\nSubject: sender groups\n\nbody\n"),
     b'(NIL "sender groups" (("Solo" NIL "solo" "x.org")) '
     b'((NIL NIL "office" NIL)(NIL NIL "s" "x.org")(NIL NIL NIL NIL)) '
     b'((NIL NIL "undisclosed-recipients" NIL)(NIL NIL NIL NIL)) '
     b'((NIL NIL "wire" "example.org")) '
     b'((NIL NIL "a" NIL)(NIL NIL "b" "x.org")(NIL NIL NIL NIL)(NIL NIL "c" NIL)(NIL NIL "d" "y.org")(NIL NIL NIL NIL)) '
     b'NIL NIL NIL)'),
]


def test_envelope_of_address_groups(wire_server, storage):
    w = wire_server.wire()
    w.cmd("CREATE %s" % FOLDER).ok()
    for m, _ in ENVELOPES:
        w.cmd(["APPEND %s () " % FOLDER, m]).ok()
    w.cmd("SELECT %s" % FOLDER).ok()
    wrong = []
    for n, (_, want) in enumerate(ENVELOPES, 1):
        got = fetch_one(w, n, "ENVELOPE")
        if got != b"* %d FETCH (ENVELOPE %s)" % (n, want):
            wrong.append((n, got, want))
    assert not wrong, "\n".join("%d:\n got  %r\n want %r" % c for c in wrong)



# Messages whose body is itself a message (Content-Type: message/rfc822 at
# the top): part 1 is the message it holds, whose header and text are 1.HEADER
# and 1.TEXT and whose parts go on at 1.1, 1.2...; once with a
# multipart/digest inside, once two levels deep.
WRAP_INNER = "From: Inner <inner@example.net>\nSubject: inner\nMessage-ID: <inner@mime.test>\n\ninner body koala\n"
DIGEST_BODY = ("--d\nContent-Type: message/rfc822\n\nSubject: one\nFrom: a@example.net\n\nfirst of digest\n"
               "--d\nContent-Type: message/rfc822\n\nSubject: two\nFrom: b@example.net\n\nsecond of digest\n--d--\n")
DIGEST_INNER = "Subject: digest\nMIME-Version: 1.0\nContent-Type: multipart/digest; boundary=\"d\"\n\n" + DIGEST_BODY
DEEP_PARTS = "--z\nContent-Type: text/plain\n\ndeep one\n--z\nContent-Type: text/html\n\n<b>deep two</b>\n--z--\n"
DEEP_TWO = "Subject: deep two\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"z\"\n\n" + DEEP_PARTS
MID_TWO = "Subject: mid two\nMIME-Version: 1.0\nContent-Type: message/rfc822\n\n" + DEEP_TWO


def wrapped(subject, inner):
    return crlf("From: Outer <outer@example.net>\nTo: wire@example.org\nSubject: %s\nMIME-Version: 1.0\n"
                "Content-Type: message/rfc822\n\n%s" % (subject, inner))


WRAPPED = [wrapped("plain", WRAP_INNER), wrapped("digest", DIGEST_INNER), wrapped("two deep", MID_TWO)]


def oracle(raw, path):
    """The entity at a section path as Python's email package parses the
    message, and whether the last number took a message's body (part 1 of a
    message that is not multipart). Numbers after a message/rfc822 entity go
    on in the message it holds."""
    cur, message, as_body = message_from_bytes(raw, policy=compat32), True, False
    for n in path:
        if not message and cur.get_content_type() == "message/rfc822":
            cur, message = cur.get_payload(0), True
        if cur.get_content_maintype() == "multipart":
            cur, as_body = cur.get_payload(n - 1), False
        else:
            assert message and n == 1, path
            as_body = True
        message = False
    return cur, as_body


def held(raw, path):
    """The message whose header and text the HEADER and TEXT sections at
    path name: the one a message/rfc822 entity holds."""
    ent, _ = oracle(raw, path)
    assert ent.get_content_type() == "message/rfc822", path
    return ent.get_payload(0)


def header_of(m, names=None):
    return "".join("%s: %s\r\n" % kv for kv in m.items() if names is None or kv[0].upper() in names) + "\r\n"


# (message, section, what it answers: the email package's view where it has
# the bytes, the text as written for whole messages and multipart bodies).
WRAPPED_SECTIONS = [
    (0, "1.HEADER", lambda r: header_of(held(r, [1]))),
    (0, "1.HEADER.FIELDS (SUBJECT)", lambda r: header_of(held(r, [1]), {"SUBJECT"})),
    (0, "1.TEXT", lambda r: held(r, [1]).get_payload()),
    (0, "1", crlf(WRAP_INNER).decode()),
    (0, "1.1", lambda r: oracle(r, [1, 1])[0].get_payload()),
    (1, "1.HEADER", lambda r: header_of(held(r, [1]))),
    (1, "1.TEXT", crlf(DIGEST_BODY).decode()),
    (1, "1.1.MIME", "Content-Type: message/rfc822\r\n\r\n"),
    (1, "1.1.HEADER", lambda r: header_of(held(r, [1, 1]))),
    (1, "1.2.HEADER.FIELDS.NOT (FROM)", lambda r: header_of(held(r, [1, 2]), {"SUBJECT"})),
    (1, "1.2.TEXT", lambda r: held(r, [1, 2]).get_payload()),
    (1, "1.2.1", lambda r: oracle(r, [1, 2, 1])[0].get_payload()),
    (2, "1.HEADER", lambda r: header_of(held(r, [1]))),
    (2, "1.TEXT", crlf(DEEP_TWO).decode()),
    (2, "1.1", crlf(DEEP_TWO).decode()),
    (2, "1.1.HEADER", lambda r: header_of(held(r, [1, 1]))),
    (2, "1.1.TEXT", crlf(DEEP_PARTS).decode()),
    (2, "1.1.1", lambda r: oracle(r, [1, 1, 1])[0].get_payload().rstrip("\r\n")),
    (2, "1.1.2", lambda r: oracle(r, [1, 1, 2])[0].get_payload().rstrip("\r\n")),
    (2, "1.1.2.MIME", "Content-Type: text/html\r\n\r\n"),
]


def test_sections_of_a_message_whose_body_is_a_message(wire_server, storage):
    w = wire_server.wire()
    w.cmd("CREATE %s" % FOLDER).ok()
    for m in WRAPPED:
        w.cmd(["APPEND %s () " % FOLDER, m]).ok()
    w.cmd("SELECT %s" % FOLDER).ok()
    wrong = []
    for i, section, want in WRAPPED_SECTIONS:
        text = (want(WRAPPED[i]) if callable(want) else want).encode()
        expect = b"* %d FETCH (BODY[%s] " % (i + 1, section.encode()) + lit(text) + b")"
        got = fetch_one(w, i + 1, "BODY.PEEK[%s]" % section)
        if got != expect:
            wrong.append(("%d BODY[%s]" % (i + 1, section), got, expect))
    assert not wrong, "\n".join("%s:\n got  %r\n want %r" % c for c in wrong)
