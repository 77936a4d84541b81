# A raw IMAP client for the end-to-end tests: a command goes out as written
# and its answer comes back as the server sent it, untagged lines in order
# with their literals inlined, so that tests can check every response (FLAGS,
# EXISTS, EXPUNGE, RECENT) and its place. Also a server with one user on a
# storage of the `storage` fixture.
import re
import socket

import pytest

from conftest import RealServer, add_test_users

LITERAL = re.compile(rb"\{(\d+)\}\r\n$")


class Reply:
    """The answer to one command: untagged (list of bytes, each one response
    with its literals inlined, without the final CRLF) and tagged (the tagged
    line without CRLF)."""

    def __init__(self, untagged, tagged):
        self.untagged, self.tagged = untagged, tagged

    @property
    def status(self):
        return self.tagged.split(b" ", 2)[1].decode()

    def ok(self):
        assert self.status == "OK", (self.tagged, self.untagged)
        return self

    def lines(self, word):
        """The untagged responses whose first or second word is word
        (b"FLAGS", b"EXISTS", b"FETCH", ...)."""
        w = word.encode() if isinstance(word, str) else word
        out = []
        for u in self.untagged:
            parts = u.split(b" ", 3)
            if len(parts) > 1 and parts[1] == w or len(parts) > 2 and parts[2].split(b" ")[0] == w:
                out.append(u)
        return out


class Wire:
    """One connection. cmd() sends a command: a str (or bytes) line, or a list
    of pieces where each bytes piece after the first is sent as a
    synchronizing literal ({n}, waiting for the continuation)."""

    def __init__(self, port, user=None, password=None, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""
        self.n = 0
        self.greeting = self._line()
        if user is not None:
            self.cmd('LOGIN "%s" "%s"' % (user, password)).ok()

    def _line(self):
        while b"\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection closed; had %r" % self.buf[-200:])
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line + b"\r\n"

    def _exact(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("connection closed inside a literal")
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _response(self):
        """One response with its literals inlined, without the final CRLF."""
        out = b""
        line = self._line()
        while True:
            m = LITERAL.search(line)
            if not m:
                return out + line[:-2]
            out += line + self._exact(int(m.group(1)))
            line = self._line()

    def cmd(self, command):
        self.n += 1
        tag = b"w%d" % self.n
        pieces = command if isinstance(command, list) else [command]
        pieces = [p.encode() if isinstance(p, str) else p for p in pieces]
        head = tag + b" " + pieces[0]
        for lit in pieces[1:]:
            self.sock.sendall(head + b"{%d}\r\n" % len(lit))
            cont = self._response()
            assert cont.startswith(b"+"), cont
            head = lit
        self.sock.sendall(head + b"\r\n")
        untagged = []
        while True:
            r = self._response()
            if r.startswith(tag + b" "):
                return Reply(untagged, r)
            untagged.append(r)

    def close(self):
        try:
            self.cmd("LOGOUT")
        except (OSError, EOFError):
            pass
        self.sock.close()


class UserServer(RealServer):
    """RealServer on a storage of the `storage` fixture with the users given
    (one password for all)."""

    def __init__(self, root, storage, users=("wire@example.org",), password="wire-pw"):
        super().__init__(root, configure_env=storage)
        self.users, self.password = list(users), password
        add_test_users(self, self.users, password)

    def wire(self, user=None):
        return Wire(self.ports["imap"], user or self.users[0], self.password)


@pytest.fixture
def wire_server(tmpdir_path, storage):
    """A started UserServer with the user wire@example.org on each storage."""
    srv = UserServer(tmpdir_path, storage)
    srv.start(wait_for=srv.ports["imap"])
    yield srv
    code = srv.stop()
    assert code == 0, srv.output()[-4000:]
