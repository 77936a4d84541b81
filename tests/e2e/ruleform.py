"""The rule form of the console's rule pages as a browser posts it, for tests that drive the pages over HTTP: the
fields of the form a page shows, its row inputs found by the row description their names carry, and the names a
list page shows."""
import base64
import html
import json
import re
from html.parser import HTMLParser

COND_OPERATOR, COND_VALUE, ACT_VALUE = 2, 3, 5


class _Fields(HTMLParser):
    """Named inputs of the form "rule_form" (and those outside it that name it): a radio button only when checked,
    no submit button; each select with its marked option or else its first; each text area with its text."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.fields, self.inside, self.select, self.options, self.area = {}, False, None, [], None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.inside = a.get("id") == "rule_form"
            return
        if not self.inside and a.get("form") != "rule_form":
            return
        if tag == "input" and a.get("name") and a.get("type") != "submit":
            if a.get("type") != "radio" or "checked" in a:
                self.fields[a["name"]] = a.get("value") or ""
        elif tag == "select":
            self.select, self.options = a.get("name"), []
        elif tag == "option" and self.select:
            self.options.append((a.get("value") or "", "selected" in a))
        elif tag == "textarea" and a.get("name"):
            self.area = a["name"]
            self.fields[self.area] = ""

    def handle_endtag(self, tag):
        if tag == "form":
            self.inside = False
        elif tag == "select" and self.select:
            marked = [v for v, chosen in self.options if chosen] or [v for v, _ in self.options[:1]]
            if marked:
                self.fields[self.select] = marked[0]
            self.select = None
        elif tag == "textarea":
            self.area = None

    def handle_data(self, data):
        if self.area:
            self.fields[self.area] += data


def form_fields(page):
    """The fields a browser posts for the rule form of page (its "action" among them)."""
    p = _Fields()
    p.feed(page)
    assert "cond_op" in p.fields, page
    return p.fields


def row_desc(name):
    """The row description a field name carries ({"type", "idx", "kw"}), None for other fields."""
    try:
        d = json.loads(base64.urlsafe_b64decode(name.encode()))
    except ValueError:
        return None
    return d if isinstance(d, dict) and "type" in d else None


def set_row_input(fields, kind, idx, value):
    """Sets the input of type kind (COND_OPERATOR, COND_VALUE, ACT_VALUE) of row idx."""
    names = [n for n in fields if (row_desc(n) or {}).get("type") == kind and row_desc(n).get("idx") == idx]
    assert len(names) == 1, (kind, idx, fields)
    fields[names[0]] = value


def submit(con, page, rows=None, service=None, **values):
    """Posts the rule form of page again: rows a dict (kind, idx) -> value of row inputs and values (rule_name,
    rule_disabled) set first; service the service field pressed ({name: value}), none for the save."""
    fields = form_fields(page)
    action = fields.pop("action")
    for (kind, idx), value in (rows or {}).items():
        set_row_input(fields, kind, idx, value)
    fields.update(values)
    return con.post(action, **fields, **(service or {}))


def listed_names(page):
    """The rule names of a list page, in order."""
    return [html.unescape(v) for v in
            re.findall(r'<td style="min-width: 400px">.*?<input[^>]*type="submit"[^>]*value="([^"]*)"', page, re.S)]
