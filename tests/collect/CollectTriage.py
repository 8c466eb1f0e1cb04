#!/usr/bin/env python3
"""Triage on the dashboard in headless Chromium, and the same changes through the API.

usage: CollectTriage.py ZKE CORPUS_LOGS SCRATCH

Starts zke serve with a users file and a token file, sends copies of three corpus crashes (the
main module's version set per copy), then in one browser logged in as a user: resolves a bucket
in 1.0, sends a 1.1 report of it and sees it regressed on the front page; ignores another and
finds it counted and behind the link; merges the third into the first and undoes it. The API's
refusals (no such bucket, a body that is not the JSON, a merge into itself or in a circle, a
form without the session's CSRF token) leave every count as it was. Every wait is bounded."""

import json
import os
import re
import shutil
import subprocess
import sys
import urllib.error
import urllib.request

from CollectLogin import DEADLINE, Browser, server_base

TOKEN = "0123456789abcdef-triage-test"
USER, PASSWORD = "alice", "correct horse battery"
SEPARATOR = b"\r\n\r\n=========================\r\n"


def corpus_report(logs, name):
    """The first report of a corpus log, without its time stamp line."""
    log = open(os.path.join(logs, name), "rb").read()
    body = log[log.index(SEPARATOR) + len(SEPARATOR):]
    return body[body.index(b"\r\n") + 2:]


def copy_of(report, version, n):
    """A distinct copy (its own time stamp) whose main module, the first of Modules, is of version."""
    first = report.index(b"\r\nModules:\r\n") + len(b"\r\nModules:\r\n")
    after = report.index(b"\r\n", first) + 2  # past the main module's line
    if report.startswith(b"    Version ", after):
        after = report.index(b"\r\n", after) + 2
    changed = report[:report.index(b"\r\n", first) + 2] + b"    Version " + version + b"\r\n" + report[after:]
    return SEPARATOR + b"12/%d/2026 10:%02d:%02d:000\r\n" % (1 + n % 20, n // 60 % 60, n % 60) + changed


def main():
    zke, logs, scratch = sys.argv[1:4]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    with open(os.path.join(scratch, "token"), "w") as f:
        f.write(TOKEN + "\n")
    users = os.path.join(scratch, "users")
    subprocess.run([zke, "serve", "--add-user", USER, "--users-file", users], input=PASSWORD + "\n",
                   text=True, check=True, timeout=DEADLINE)
    err = open(os.path.join(scratch, "serve.err"), "w+")
    server = subprocess.Popen([zke, "serve", "--listen", "127.0.0.1:0", "--db", "sqlite:" + scratch + "/t.db",
                               "--token-file", scratch + "/token", "--users-file", users],
                              stderr=err, stdin=subprocess.DEVNULL)
    browser = None
    failures = []

    def check(what, ok):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    def request(path, body=None, token=True, headers=None):
        """(status, parsed JSON or text) of a request to the server."""
        req = urllib.request.Request(base + path, data=body, headers=headers or {})
        if token:
            req.add_header("Authorization", "Bearer " + TOKEN)
        try:
            with urllib.request.urlopen(req, timeout=DEADLINE) as answer:
                status, text = answer.status, answer.read()
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read()
        try:
            return status, json.loads(text)
        except ValueError:
            return status, text.decode("utf-8", "replace")

    def send(report):
        status, answer = request("/api/reports", report, token=False, headers={"Content-Type": "text/plain"})
        if status not in (200, 201):
            raise RuntimeError("the report was not taken: %d %s" % (status, answer))
        return answer

    def counts():
        """Every bucket's count and state by the API."""
        status, answer = request("/api/buckets")
        if status != 200:
            raise RuntimeError("/api/buckets: %d" % status)
        return {b["id"]: (b["count"], b["state"]) for b in answer["buckets"]}

    try:
        base = server_base(server, err)

        crashes = [corpus_report(logs, name) for name in
                   ("Cause-CauseHost-vector-at.ZKE", "Cause-CauseHost-pure-call.ZKE", "Cause-CauseHost-assert.ZKE")]
        n = 0
        ids = []
        for crash, copies in zip(crashes, (3, 2, 4)):
            for _ in range(copies):
                n += 1
                bucket = send(copy_of(crash, b"1.0.0.0", n))["bucket"]
            ids.append(bucket)
        a, b, c = ids
        check("three buckets of 3, 2 and 4 reports, open",
              len({a, b, c}) == 3 and counts() == {a: (3, "open"), b: (2, "open"), c: (4, "open")})

        browser = Browser(os.path.join(scratch, "profile"))
        check("the login page opens", browser.open(base + "/login"))
        browser.evaluate("document.querySelector('input[name=user]').value = %s;"
                         "document.querySelector('input[name=password]').value = %s;"
                         "document.querySelector('form.login').submit()" % (json.dumps(USER), json.dumps(PASSWORD)))
        check("logged in", browser.wait_for("!!document.querySelector('table#buckets')"))

        def submit(bucket, form, fields):
            """Fills and submits a form of the bucket's page."""
            browser.open(base + "/buckets/" + bucket)
            script = "".join("document.querySelector('form.%s [name=%s]').value = %s;" % (form, k, json.dumps(v))
                             for k, v in fields.items())
            browser.evaluate(script + "document.querySelector('form.%s').submit()" % form)

        def front_row(bucket):
            """The front page's row of the bucket: its state, its class and its text; None when not shown."""
            browser.open(base + "/")
            return browser.evaluate("(r => r && [r.dataset.state, r.className, r.textContent])"
                                    "(document.querySelector('tr[data-bucket=\"%s\"]'))" % bucket)

        # Resolve in 1.0; a 1.0 report leaves it resolved, a 1.1 report makes it regressed.
        submit(a, "resolve", {"version": "1.0"})
        check("the bucket's page says resolved in 1.0",
              browser.wait_for("location.pathname === '/buckets/%s' && "
                               "(document.querySelector('h1 .state.resolved') || {}).textContent === "
                               "'resolved in 1.0'" % a))
        send(copy_of(crashes[0], b"1.0.0.0", 200))
        check("a report of the version resolved in leaves it resolved", counts()[a] == (4, "resolved"))
        send(copy_of(crashes[0], b"1.1.0.0", 201))
        row = front_row(a)
        check("a 1.1 report: the front page shows it regressed",
              row is not None and row[0] == "regressed" and "regressed" in row[1] and "regressed" in row[2])
        check("...and the API says so", counts()[a] == (5, "regressed"))
        err.seek(0)
        check("the server's log says it regressed", "bucket %s regressed" % a in err.read())
        check("the front page's row names the exception and the top frame",
              row is not None and re.search(r"40000015 in CauseHost\.exe!VectorAt", row[2]) is not None)

        # Ignore: hidden from the list, counted, behind the link.
        submit(b, "ignore", {})
        check("ignored on its page", browser.wait_for("!!document.querySelector('h1 .state.ignored')"))
        check("an ignored bucket is not on the front page", front_row(b) is None)
        check("...it is counted with a link",
              browser.evaluate("(document.querySelector('a.ignored') || {}).textContent") == "1 ignored")
        browser.evaluate("document.querySelector('a.ignored').click()")
        check("the link lists it",
              browser.wait_for("!!document.querySelector('tr[data-bucket=\"%s\"][data-state=ignored]')" % b))

        # Merge the third into the first, then undo it.
        submit(c, "merge", {"into": a})
        check("a merge leads to its target's page",
              browser.wait_for("location.pathname === '/buckets/%s'" % a))
        check("the target counts the merged bucket's reports", counts() == {a: (9, "regressed"), b: (2, "ignored")})
        check("the merged bucket is gone from the front page", front_row(c) is None)
        send(copy_of(crashes[2], b"1.0.0.0", 300))
        check("a later report of it lands in the target", counts()[a] == (10, "regressed"))
        browser.open(base + "/buckets/" + c)
        browser.evaluate("document.querySelector('form.unmerge').submit()")
        check("undone, the bucket's page lists its reports again",
              browser.wait_for("location.pathname === '/buckets/%s' && "
                               "document.querySelectorAll('tr[data-report]').length === 5" % c))
        check("...and both count their own", counts() == {a: (5, "regressed"), b: (2, "ignored"), c: (5, "open")})
        check("the front page shows it again", front_row(c) is not None)

        # A form of the dashboard that fails says why, and changes nothing.
        submit(c, "merge", {"into": c})
        check("a merge into itself: 400 with the reason",
              browser.wait_for("(document.querySelector('.reason') || {}).textContent === "
                               "'a bucket cannot be merged into itself'"))
        cookie = [k for k in browser.page("Network.getCookies", {"urls": [base + "/"]})["cookies"]
                  if k["name"] == "zke_session"][0]["value"]
        status, _ = request("/buckets/%s/state" % c, b"state=resolved", token=False,
                            headers={"Cookie": "zke_session=" + cookie})
        check("a form without the session's CSRF token: 403", status == 403)

        # The API: the same changes by the token, and its refusals.
        before = counts()
        missing = "00000000000000ff"
        for what, path, body, want in (
                ("no such bucket", "/api/buckets/%s/state" % missing, b'{"state": "open"}', 404),
                ("not JSON", "/api/buckets/%s/state" % c, b"state=resolved", 400),
                ("no state", "/api/buckets/%s/state" % c, b'{"version": "1.0"}', 400),
                ("regressed is not set by hand", "/api/buckets/%s/state" % c, b'{"state": "regressed"}', 400),
                ("a version that is no version", "/api/buckets/%s/state" % c,
                 b'{"state": "resolved", "version": "1.0 beta"}', 400),
                ("a date that is no date", "/api/buckets/%s/state" % c, b'{"state": "ignored", "until": "2027-02-30"}', 400),
                ("a date past", "/api/buckets/%s/state" % c, b'{"state": "ignored", "until": "2000-01-01"}', 400),
                ("no reports", "/api/buckets/%s/state" % c, b'{"state": "ignored", "reports": 0}', 400),
                ("a merge into itself", "/api/buckets/%s/merge" % c, b'{"into": "%s"}' % c.encode(), 400),
                ("a merge into no bucket", "/api/buckets/%s/merge" % c, b'{"into": "%s"}' % missing.encode(), 404),
                ("a merge without into", "/api/buckets/%s/merge" % c, b'{}', 400),
                ("an undo of no merge", "/api/buckets/%s/unmerge" % c, b'', 400)):
            status, answer = request(path, body)
            check("API, %s: %d with the reason" % (what, want),
                  status == want and isinstance(answer, dict) and answer.get("error"))
        check("...nothing changed", counts() == before)
        status, answer = request("/api/buckets/%s/merge" % c, b'{"into": "%s"}' % b.encode())
        check("API: a merge", status == 200 and answer.get("merged_into") == b)
        status, answer = request("/api/buckets/%s/merge" % b, b'{"into": "%s"}' % c.encode())
        check("API: a merge in a circle: 400", status == 400 and "circle" in answer.get("error", ""))
        status, answer = request("/api/buckets/%s/unmerge" % c, b"")
        check("API: the merge undone", status == 200 and "merged_into" not in answer and answer["count"] == 5)
        status, answer = request("/api/buckets/%s/state" % c, b'{"state": "ignored", "reports": 2}')
        check("API: ignored for two more reports",
              status == 200 and answer["state"] == "ignored" and answer["ignore_reports"] == 2)
        send(copy_of(crashes[2], b"1.0.0.0", 301))
        send(copy_of(crashes[2], b"1.0.0.0", 302))
        check("...open again after them", counts()[c] == (7, "open"))
        status, answer = request("/api/buckets/%s/state" % c, b'{"state": "resolved"}')
        check("API: resolved without a version", status == 200 and answer["state"] == "resolved")
        send(copy_of(crashes[2], b"0.9.0.0", 303))
        check("...a report after it, of any version, makes it regressed", counts()[c] == (8, "regressed"))
    finally:
        if browser:
            browser.close()
        server.terminate()
        server.wait(30)

    # Without a token or users file any loopback client changes a bucket: a form another site's
    # page posts (its Origin another) is refused, the server's own pages' forms are not.
    err.seek(0)
    err.truncate()
    server = subprocess.Popen([zke, "serve", "--listen", "127.0.0.1:0", "--db", "sqlite:" + scratch + "/t.db"],
                              stderr=err, stdin=subprocess.DEVNULL)
    try:
        base = server_base(server, err)
        before = counts()
        status, _ = request("/buckets/%s/state" % b, b"state=open", token=False,
                            headers={"Origin": "http://elsewhere.example"})
        check("open reading: a form from another site's page is refused", status == 403 and counts() == before)
        status, _ = request("/buckets/%s/state" % b, b"state=open", token=False, headers={"Origin": base})
        check("...one from the server's own page is taken", status == 200 and counts()[b] == (before[b][0], "open"))
    finally:
        server.terminate()
        server.wait(30)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
