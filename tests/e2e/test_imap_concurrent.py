# Four IMAP clients (imaplib) on one folder at once for STRESS_SECONDS: APPEND,
# STORE, EXPUNGE and FETCH by number and by UID, two clients on the same
# messages. Each client keeps the folder's numbering from the EXISTS and
# EXPUNGE responses in the order they come; every FETCH answer must agree with
# it and name the message its UID was first seen with; at the end every view
# equals a fresh session's UID SEARCH ALL and no message is lost that was not
# expunged.
import collections
import imaplib
import random
import re
import threading
import time
import traceback

import pytest

from conftest import RealServer, add_test_user

USER, PASSWORD = "stress@example.org", "stress-pw"
STRESS_SECONDS = 60
CLIENTS = 4
# Clients 0 and 1 flag and delete the messages either of them appended; 2 and
# 3 only their own.
GROUP = {0: "ab", 1: "ab", 2: "c", 3: "d"}
MAX_FOLDER = 120  # above this count a client deletes instead of appending


def message_id(client, n):
    return "<c%d-%d@stress.test>" % (client, n)


def body_of(mid):
    return "ident %s\r\n" % mid


def message(client, n):
    mid = message_id(client, n)
    return ("From: c%d@example.net\r\nTo: %s\r\nSubject: stress %d/%d\r\nMessage-ID: %s\r\n\r\n%s"
            % (client, USER, client, n, mid, body_of(mid))).encode()


class Violation(AssertionError):
    pass


class Book:
    """What all clients learn together: the Message-ID each UID names (fixed
    once seen), the messages whose APPEND was sent or answered OK, and those
    marked \\Deleted."""

    def __init__(self):
        self.mu = threading.Lock()
        self.uid_mid, self.mid_uid = {}, {}
        self.sent, self.appended, self.deleted = set(), set(), set()

    def saw(self, uid, mid):
        with self.mu:
            if mid not in self.sent:
                raise Violation("UID %d names %s, which no client appended" % (uid, mid))
            if self.uid_mid.setdefault(uid, mid) != mid:
                raise Violation("UID %d named %s before, now %s" % (uid, self.uid_mid[uid], mid))
            if self.mid_uid.setdefault(mid, uid) != uid:
                raise Violation("%s had UID %d before, now UID %d" % (mid, self.mid_uid[mid], uid))

    def mid(self, uid):
        with self.mu:
            return self.uid_mid.get(uid)


ITEM_LITERAL = re.compile(rb"(BODY\[[^\]]*\]) \{\d+\}$")


class Fetched:
    """One untagged FETCH response, its literals by section name."""

    def __init__(self, parts):
        text, self.literals = b"", {}
        for p in parts:
            if isinstance(p, tuple):
                m = ITEM_LITERAL.search(p[0])
                if m:
                    self.literals[m.group(1).upper()] = p[1]
                p = p[0]
            text += p
        self.seq = int(text.split(b" ", 1)[0])
        m = re.search(rb"\bUID (\d+)", text)
        self.uid = int(m.group(1)) if m else None
        m = re.search(rb"\bFLAGS \(([^)]*)\)", text)
        self.flags = m.group(1).split() if m else None

    def section(self, prefix):
        return next((v for k, v in self.literals.items() if k.startswith(prefix)), None)


class TrackingIMAP(imaplib.IMAP4):
    """imaplib session that keeps the selected folder's numbering as RFC 3501
    has a client keep it: uids[n-1] is the UID of message n, None until an
    answer names it. Each EXPUNGE removes its number, each EXISTS extends the
    list; every FETCH answer is checked against the list and the Book."""

    def __init__(self, port, name, book):
        self.name, self.book = name, book
        self.uids = []
        self.fetched = []  # the FETCH responses of the running command
        self.no_expunge = False  # FETCH, STORE and SEARCH by number: no EXPUNGE may come
        self.wire = []  # the last lines each way, for the failure message
        self._parts = None
        super().__init__("127.0.0.1", port, timeout=30)

    def _get_line(self):
        line = super()._get_line()
        self.wire = (self.wire + [b"S: " + line[:150]])[-WIRE_LINES:]
        return line

    def send(self, data):
        self.wire = (self.wire + [b"C: " + data[:150]])[-WIRE_LINES:]
        super().send(data)

    def _append_untagged(self, typ, dat):
        super()._append_untagged(typ, dat)
        if typ == "EXPUNGE":
            n = int(dat)
            if self.no_expunge:
                raise Violation("EXPUNGE %d during a command by message number" % n)
            if not 1 <= n <= len(self.uids):
                raise Violation("EXPUNGE %d of %d messages" % (n, len(self.uids)))
            del self.uids[n - 1]
        elif typ == "EXISTS":
            n = int(dat)
            if n < len(self.uids):
                raise Violation("EXISTS %d after %d messages without EXPUNGE" % (n, len(self.uids)))
            self.uids.extend([None] * (n - len(self.uids)))
        elif typ == "FETCH":
            # imaplib hands a response with literals over in pieces: (text,
            # literal) tuples, then the rest of the line.
            if isinstance(dat, tuple):
                self._parts = (self._parts or []) + [dat]
                return
            parts, self._parts = (self._parts or []) + [dat], None
            self._check(Fetched(parts))

    def _check(self, f):
        if not 1 <= f.seq <= len(self.uids):
            raise Violation("FETCH of message %d of %d" % (f.seq, len(self.uids)))
        if f.uid is not None:
            known = self.uids[f.seq - 1]
            if known is None:
                before = [u for u in self.uids[:f.seq - 1] if u is not None]
                after = [u for u in self.uids[f.seq:] if u is not None]
                if (before and before[-1] >= f.uid) or (after and after[0] <= f.uid):
                    raise Violation("message %d has UID %d, out of order among %s" % (f.seq, f.uid, self.uids))
                self.uids[f.seq - 1] = f.uid
            elif known != f.uid:
                raise Violation("message %d has UID %d, the session knows it as UID %d" % (f.seq, f.uid, known))
        header = f.section(b"BODY[HEADER")
        if header is not None:
            m = re.search(rb"Message-ID: (<[^>]*>)", header, re.I)
            if not m or f.uid is None:
                raise Violation("FETCH %d: no UID or Message-ID in %r" % (f.seq, header))
            mid = m.group(1).decode()
            self.book.saw(f.uid, mid)
            text = f.section(b"BODY[TEXT]")
            if text is not None and text.decode() != body_of(mid):
                raise Violation("UID %d: header of %s, text %r" % (f.uid, mid, text))
        self.fetched.append(f)

    def run(self, *args, by_number=False):
        """One command (its words as for _simple_command), its tagged answer;
        FETCH responses in self.fetched."""
        self.fetched = []
        self.untagged_responses.clear()
        self.no_expunge = by_number
        try:
            typ, data = self._simple_command(*args)
        finally:
            self.no_expunge = False
        if typ == "NO" and data and b"UNAVAILABLE" in (data[0] or b""):
            raise Violation("%s answered %s %r" % (args[0], typ, data))
        return typ

    def select_inbox(self):
        self.uids = []
        typ, data = self.select("INBOX")
        assert typ == "OK", data

    def append_msg(self, msg):
        self.fetched = []
        self.untagged_responses.clear()
        typ, data = super().append("INBOX", None, None, msg)
        return typ

    def learn_uids(self, all_known=False):
        """Asks for the UIDs the session does not know yet (new messages at
        the end). A message another session expunged meanwhile may stay
        unknown until its EXPUNGE comes; all_known: none may (nothing changes
        the folder any more)."""
        if None in self.uids:
            first = self.uids.index(None) + 1
            self.run("FETCH", "%d:*" % first, "(UID)", by_number=True)
            if all_known and None in self.uids:
                raise Violation("FETCH %d:* (UID) left UIDs unknown: %s" % (first, self.uids))


WIRE_LINES = 80
FETCH_ITEMS = "(UID FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)] BODY.PEEK[TEXT])"


class Worker(threading.Thread):
    def __init__(self, k, port, book, end, errors):
        super().__init__(name="imap-client-%d" % k)
        self.k, self.port, self.book, self.end, self.errors = k, port, book, end, errors
        self.rnd = random.Random(7919 * (k + 1))
        self.c = None
        self.ops = {}
        self.n = 0

    def mine(self, uid):
        """Whether this client may flag or delete the message of uid."""
        mid = self.book.mid(uid)
        return mid is not None and GROUP[int(mid[2:mid.index("-")])] == GROUP[self.k]

    def run(self):
        try:
            self.c = TrackingIMAP(self.port, self.name, self.book)
            self.c.login(USER, PASSWORD)
            self.c.select_inbox()
            while time.time() < self.end:
                self.step()
        except Exception:
            wire = b"\n    ".join(self.c.wire if self.c else []).decode(errors="replace")
            self.errors.append("%s:\n%s  last lines:\n    %s" % (self.name, traceback.format_exc(), wire))

    def gone(self, uid, deleted=None):
        """Whether another session may have expunged the message of uid (None:
        not known to this session yet): someone marked it \\Deleted."""
        mid = self.book.mid(uid) if uid is not None else None
        return mid is None or mid in (self.book.deleted if deleted is None else deleted)

    def expect_ok(self, typ, uids, command, deleted=None):
        """A command on the messages of uids may be refused with NO only when
        one of them may be gone: the session still numbers a message another
        one expunged, and may answer NO for it."""
        if typ != "OK" and not any(self.gone(u, deleted) for u in uids):
            raise Violation("%s answered %s" % (command, typ))

    def fetch_by_number(self, lo, hi):
        """FETCH lo:hi: every message of the range that nobody marked \\Deleted
        is answered (one expunged by another session meanwhile may be left
        out, or the command answered with NO)."""
        c = self.c
        want = {n: c.uids[n - 1] for n in range(lo, hi + 1)}
        typ = c.run("FETCH", "%d:%d" % (lo, hi), FETCH_ITEMS, by_number=True)
        self.expect_ok(typ, want.values(), "FETCH %d:%d" % (lo, hi))
        if typ != "OK":
            return
        got = {f.seq for f in c.fetched if f.uid is not None}
        for n, uid in want.items():
            if n not in got and not self.gone(uid):
                raise Violation("FETCH %d:%d answered OK without message %d (UID %d)" % (lo, hi, n, uid))

    def step(self):
        c, rnd = self.c, self.rnd
        c.learn_uids()
        known = [u for u in c.uids if u is not None]
        targets = [u for u in known if self.mine(u)]
        op = rnd.choices(["append", "fetch_seq", "fetch_range", "fetch_uid", "store_seq", "store_uid",
                          "delete", "noop"], weights=[18, 20, 6, 16, 10, 10, 16, 4])[0]
        if op == "append" and len(c.uids) > MAX_FOLDER:
            op = "delete"
        if op in ("store_seq", "store_uid", "delete") and not targets:
            op = "append"
        self.ops[op] = self.ops.get(op, 0) + 1
        if op == "append":
            self.n += 1
            mid = message_id(self.k, self.n)
            with self.book.mu:
                self.book.sent.add(mid)
            typ = c.append_msg(message(self.k, self.n))
            if typ != "OK":
                raise Violation("APPEND answered %s" % typ)
            with self.book.mu:
                self.book.appended.add(mid)
        elif op == "fetch_seq" and c.uids:
            n = rnd.randint(1, len(c.uids))
            self.fetch_by_number(n, n)
        elif op == "fetch_range" and c.uids:
            lo = rnd.randint(1, len(c.uids))
            self.fetch_by_number(lo, min(len(c.uids), lo + 9))
        elif op == "fetch_uid" and known:
            uid = rnd.choice(known)
            self.expect_ok(c.run("UID", "FETCH", str(uid), FETCH_ITEMS), [uid], "UID FETCH %d" % uid)
        elif op == "store_seq":
            seqs = [i + 1 for i, u in enumerate(c.uids) if u in targets]
            n = rnd.choice(seqs)
            flag = rnd.choice([r"\Flagged", r"\Seen", r"\Answered"])
            typ = c.run("STORE", str(n), rnd.choice("+-") + "FLAGS", "(%s)" % flag, by_number=True)
            self.expect_ok(typ, [c.uids[n - 1]], "STORE %d" % n)
        elif op == "store_uid":
            uid = rnd.choice(targets)
            flag = rnd.choice([r"\Flagged", r"\Seen", r"\Answered"])
            typ = c.run("UID", "STORE", str(uid), rnd.choice("+-") + "FLAGS", "(%s)" % flag)
            self.expect_ok(typ, [uid], "UID STORE %d" % uid)
        elif op == "delete":
            uid = rnd.choice(targets)
            # Booked before it is sent: another client may expunge the
            # message before this STORE is answered.
            with self.book.mu:
                before = set(self.book.deleted)
                self.book.deleted.add(self.book.uid_mid[uid])
            typ = c.run("UID", "STORE", str(uid), "+FLAGS.SILENT", r"(\Deleted)")
            self.expect_ok(typ, [uid], "UID STORE %d +FLAGS (\\Deleted)" % uid, before)
            if rnd.random() < 0.6:
                if c.run("EXPUNGE") != "OK":
                    raise Violation("EXPUNGE was refused")
        else:
            if c.run("NOOP") != "OK":
                raise Violation("NOOP was refused")


@pytest.fixture
def server(tmpdir_path, storage):
    srv = RealServer(tmpdir_path, configure_env=storage)
    add_test_user(srv, USER, PASSWORD)
    srv.start(wait_for=srv.ports["imap"])
    yield srv
    code = srv.stop()
    assert code == 0, srv.output()[-4000:]


@pytest.mark.parametrize("storage", ["pg", "maildir"], indirect=True)
def test_four_clients_keep_one_folder_consistent(server):
    book, errors = Book(), []
    end = time.time() + STRESS_SECONDS
    workers = [Worker(k, server.ports["imap"], book, end, errors) for k in range(CLIENTS)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=STRESS_SECONDS + 120)
    assert not any(w.is_alive() for w in workers), "a client hangs"
    assert not errors, "\n".join(errors) + "\nserver log:\n" + server.output()[-3000:]
    ops = {}
    for w in workers:
        for op, n in w.ops.items():
            ops[op] = ops.get(op, 0) + n
    # The run did the work it is meant to: every kind of command, many times.
    assert all(ops.get(op, 0) >= 20 for op in ("append", "fetch_seq", "fetch_uid", "store_seq", "delete")), ops

    # What is still marked \Deleted goes; then every session hears of it.
    clients = [w.c for w in workers]
    assert clients[0].run("EXPUNGE") == "OK"
    for c in clients:
        assert c.run("NOOP") == "OK"
        c.learn_uids(all_known=True)

    fresh = TrackingIMAP(server.ports["imap"], "fresh", book)
    try:
        fresh.login(USER, PASSWORD)
        fresh.select_inbox()
        typ, data = fresh.uid("SEARCH", None, "ALL")
        assert typ == "OK", data
        listed = [int(u) for u in data[0].split()]
        for c in clients:
            assert c.uids == listed, (c.name, c.uids, listed)
        if listed:
            assert fresh.run("FETCH", "1:*", FETCH_ITEMS, by_number=True) == "OK"
        assert fresh.uids == listed
        present = {book.mid(u) for u in listed}
        assert len(present) == len(listed)
        lost = book.appended - book.deleted - present
        assert not lost, "appended, never deleted, gone: %s" % sorted(lost)
        kept = present & book.deleted
        assert not kept, "marked \\Deleted and expunged, still there: %s" % sorted(kept)
        assert len(listed) > 0 and len(book.deleted) > 0
    finally:
        fresh.logout()
        for c in clients:
            c.logout()


COUNTED_FOLDERS = ["INBOX", "A", "B"]
COUNT_SECONDS = 15


class Ledger:
    """What the movers did, by Message-ID: the messages appended, how many
    copies of each a COPY answered OK made (as far as the session's FETCH of
    the set named them), and those a session marked \\Deleted."""

    def __init__(self):
        self.mu = threading.Lock()
        self.appended, self.copied = collections.Counter(), collections.Counter()
        self.deleted = set()


MESSAGE_ID = re.compile(rb"Message-ID: (<[^>]*>)", re.I)


def message_ids(data):
    """The Message-ID of each FETCH response (with its header literal) of imaplib's data."""
    return [MESSAGE_ID.search(item[1]).group(1).decode() for item in data if isinstance(item, tuple)]


class Mover(threading.Thread):
    """A client that appends to, copies and moves between and expunges in the
    counted folders at random; every command must be answered OK. Before it
    copies, moves or deletes, it reads the Message-IDs of the set; after a
    move or delete none of the set is left."""

    def __init__(self, k, port, end, errors, ledger):
        super().__init__(name="imap-mover-%d" % k)
        self.k, self.port, self.end, self.errors, self.ledger = k, port, end, errors, ledger
        self.rnd = random.Random(104729 * (k + 1))
        self.ops = {}

    def ok(self, what, typ, data):
        if typ != "OK":
            raise Violation("%s answered %s %s" % (what, typ, data))

    def named(self, c, some):
        """The Message-IDs of the messages of the UID set some, one per
        message the session's FETCH answers."""
        typ, data = c.uid("FETCH", some, "(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
        self.ok("UID FETCH", typ, data)
        return message_ids(data)

    def run(self):
        c = None
        try:
            c = imaplib.IMAP4("127.0.0.1", self.port)
            c.login(USER, PASSWORD)
            n = 0
            while time.time() < self.end:
                rnd = self.rnd
                folder = rnd.choice(COUNTED_FOLDERS)
                other = rnd.choice([f for f in COUNTED_FOLDERS if f != folder])
                self.ok("SELECT " + folder, *c.select(folder))
                typ, data = c.uid("SEARCH", None, "ALL")
                self.ok("UID SEARCH ALL", typ, data)
                uids = data[0].split()
                op = rnd.choice(["append", "copy", "move", "expunge"])
                if op != "expunge" and len(uids) > 40:
                    op = "expunge"
                if op != "append" and not uids:
                    op = "append"
                some = b",".join(rnd.sample(uids, min(len(uids), rnd.randint(1, 4)))).decode() if uids else ""
                self.ops[op] = self.ops.get(op, 0) + 1
                book = self.ledger
                if op == "append":
                    n += 1
                    self.ok("APPEND", *c.append(other, None, None, message(self.k, n)))
                    with book.mu:
                        book.appended[message_id(self.k, n)] += 1
                    continue
                mids = self.named(c, some)
                if op in ("copy", "move"):  # a move as a client moves without a MOVE command
                    self.ok("UID COPY", *c.uid("COPY", some, other))
                    with book.mu:
                        book.copied.update(mids)
                if op in ("move", "expunge"):
                    with book.mu:
                        book.deleted.update(mids)
                    self.ok("UID STORE", *c.uid("STORE", some, "+FLAGS.SILENT", r"(\Deleted)"))
                    self.ok("EXPUNGE", *c.expunge())
                    # Told of every change since, the session has none of them left.
                    self.ok("NOOP", *c.noop())
                    left = self.named(c, some)
                    if left:
                        raise Violation("%s of UIDs %s in %s left %s" % (op, some, folder, left))
            c.logout()
        except Exception:
            self.errors.append("%s:\n%s" % (self.name, traceback.format_exc()))


@pytest.mark.parametrize("storage", ["pg", "maildir"], indirect=True)
def test_folder_counts_follow_concurrent_appends_copies_moves_and_expunges(server):
    """Sessions that append, copy and move between three folders and expunge
    in them at once: afterwards each folder's STATUS MESSAGES and EXISTS are
    the number of messages a UID SEARCH ALL lists, and each message (by
    Message-ID) is there as often as its APPEND and the COPYs that named it
    made it, or (once marked \\Deleted) no more often: no COPY copied a
    message its session was not told of, and no move left one behind."""
    errors, ledger = [], Ledger()
    end = time.time() + COUNT_SECONDS
    c = imaplib.IMAP4("127.0.0.1", server.ports["imap"])
    c.login(USER, PASSWORD)
    for f in COUNTED_FOLDERS[1:]:
        assert c.create(f)[0] == "OK"
    movers = [Mover(k, server.ports["imap"], end, errors, ledger) for k in range(CLIENTS)]
    for m in movers:
        m.start()
    for m in movers:
        m.join(timeout=COUNT_SECONDS + 120)
    assert not any(m.is_alive() for m in movers), "a client hangs"
    assert not errors, "\n".join(errors) + "\nserver log:\n" + server.output()[-3000:]
    ops = {}
    for m in movers:
        for op, n in m.ops.items():
            ops[op] = ops.get(op, 0) + n
    assert all(ops.get(op, 0) >= 20 for op in ("append", "copy", "move", "expunge")), ops
    present = collections.Counter()
    try:
        for f in COUNTED_FOLDERS:
            typ, data = c.status(f, "(MESSAGES)")
            assert typ == "OK", data
            status = int(re.search(rb"MESSAGES (\d+)", data[0]).group(1))
            typ, data = c.select(f)
            assert typ == "OK", data
            exists = int(data[0])
            typ, data = c.uid("SEARCH", None, "ALL")
            assert typ == "OK", data
            listed = len(data[0].split())
            assert (status, exists) == (listed, listed), f
            if listed:
                typ, data = c.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
                assert typ == "OK", data
                mids = message_ids(data)
                assert len(mids) == listed, (f, mids)
                present.update(mids)
    finally:
        c.logout()
    made = ledger.appended + ledger.copied
    extra = {m: (n, made[m]) for m, n in present.items() if n > made[m]}
    assert not extra, "more copies than APPEND and COPY made (found, made): %s" % extra
    lost = {m: (present[m], n) for m, n in made.items() if m not in ledger.deleted and present[m] != n}
    assert not lost, "never deleted, fewer copies than made (found, made): %s" % lost
