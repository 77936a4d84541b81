"""A console session over plain HTTP for the end-to-end tests: logs in as the INI administrator or as a mail user
and posts console actions with the session's token, as the pages' own forms do."""
import html
import re
import urllib.parse

from test_console_browser import request

ERROR_PAGE = "ошибка сервера"  # the alert of the console's error page


class Console:
    """One logged-in session: user "admin" (the INI administrator) posts to /ctl, a mail user to /user_ctl (or to
    base when given)."""

    def __init__(self, port, password, user="admin", base=None):
        self.port = port
        self.base = base or ("/ctl" if user == "admin" else "/user_ctl")
        _, headers, _ = request(port, "POST", "/login", urllib.parse.urlencode(
            {"username": user, "password": password, "rurl": "/"}))
        self.cookie = headers.get("set-cookie", "").split(";")[0]
        assert self.cookie, headers
        status, _, body = request(port, "GET", self.base, cookie=self.cookie)
        assert status == 200, status
        meta = next(m for m in re.findall(r"<meta[^>]*>", body.decode()) if 'name="csrf-token"' in m)
        self.token = re.search(r'content="([^"]+)"', meta).group(1)

    def send(self, action, **fields):
        """status, headers and page text of the action posted."""
        body = urllib.parse.urlencode(dict(fields, action=action, csrf_token=self.token))
        status, headers, page = request(self.port, "POST", self.base, body, cookie=self.cookie)
        return status, headers, page.decode()

    def post(self, action, **fields):
        status, _, page = self.send(action, **fields)
        assert status == 200, (action, status)
        return page


def alerts(page, kind="danger"):
    """The texts of the page's alerts of that kind ("danger", "success", ...), unescaped."""
    return [html.unescape(re.sub(r"<[^>]+>", "", t)).strip()
            for t in re.findall(r'<div class="alert alert-%s"[^>]*>(.*?)</div>' % kind, page, re.S)]


def field_value(page, name):
    """The value of the page's input named name, unescaped; None without one."""
    for tag in re.findall(r"<input[^>]*>", page):
        if re.search(r'name="%s"' % re.escape(name), tag):
            m = re.search(r'value="([^"]*)"', tag)
            return html.unescape(m.group(1)) if m else ""
    return None
