#!/usr/bin/env python3
"""The dashboard's login in headless Chromium, driven over its DevTools pipe.

usage: CollectLogin.py ZKE SCRATCH

Starts zke serve with a token file on a free loopback port, then in one browser: the login
page for a browser without a session, the dashboard after the token is typed into the form,
the login page again after logging out (also when the old cookie is set back), and with a
forged cookie. Every wait is bounded."""

import fcntl
import json
import os
import select
import re
import shutil
import subprocess
import sys
import time

TOKEN = "0123456789abcdef-login-test"
DEADLINE = 60  # seconds for any one step on a loaded machine


class Browser:
    """Chromium with --remote-debugging-pipe: JSON messages ended by NUL on fds 3 and 4."""

    def __init__(self, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        # The browser's ends go to fds 3 and 4 through bash (dash takes no fd above 9), from fds above both.
        ends = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (to_browser_r, from_browser_w)]
        os.close(to_browser_r)
        os.close(from_browser_w)
        command = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
                   "--no-first-run", "--user-data-dir=" + profile, "about:blank"]
        self.proc = subprocess.Popen(
            ["bash", "-c", 'exec "$@" 3<&%d 4>&%d %d<&- %d>&-' % (ends[0], ends[1], ends[0], ends[1]), "bash"] + command,
            pass_fds=ends, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for fd in ends:
            os.close(fd)
        self.next_id = 0
        self.buffer = b""
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.page("Page.enable")
        self.page("Network.enable")

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                answer = json.loads(raw)
                if answer.get("id") == self.next_id:
                    if "error" in answer:
                        raise RuntimeError(method + ": " + json.dumps(answer["error"]))
                    return answer["result"]
            ready, _, _ = select.select([self.from_browser], [], [], 1)
            if ready:
                block = os.read(self.from_browser, 65536)
                if not block:
                    raise RuntimeError("the browser ended")
                self.buffer += block
        raise RuntimeError(method + ": no answer in %d s" % DEADLINE)

    def page(self, method, params=None):
        return self.call(method, params, self.session)

    def evaluate(self, expression):
        return self.page("Runtime.evaluate", {"expression": expression, "returnByValue": True})["result"].get("value")

    def wait_for(self, expression):
        """Until expression is true in the page, or DEADLINE."""
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            try:
                if self.evaluate(expression):
                    return True
            except RuntimeError:
                pass  # the page is between two documents
            time.sleep(0.1)
        return False

    def open(self, url):
        self.page("Page.navigate", {"url": url})
        return self.wait_for("document.readyState === 'complete' && location.href === %s" % json.dumps(url))

    def close(self):
        try:
            self.call("Browser.close")
        except RuntimeError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def server_base(server, err):
    """The base URL of a zke serve started with its stderr in err, once it listens."""
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end and server.poll() is None:
        err.seek(0)
        found = re.search(r"listening on 127\.0\.0\.1:(\d+) ", err.read())
        if found:
            return "http://127.0.0.1:%s" % found.group(1)
        time.sleep(0.1)
    err.seek(0)
    raise RuntimeError("zke serve did not start: " + err.read())


def main():
    zke, scratch = sys.argv[1], sys.argv[2]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    with open(os.path.join(scratch, "token"), "w") as f:
        f.write(TOKEN + "\n")
    err = open(os.path.join(scratch, "serve.err"), "w+")
    server = subprocess.Popen([zke, "serve", "--listen", "127.0.0.1:0", "--db", "sqlite:" + scratch + "/c.db",
                               "--token-file", scratch + "/token"], stderr=err, stdin=subprocess.DEVNULL)
    browser = None
    failures = []

    def check(what, ok):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    try:
        base = server_base(server, err)
        browser = Browser(os.path.join(scratch, "profile"))

        login_form = "!!document.querySelector('form.login input[type=password][name=password]')"
        dashboard = "document.querySelector('h1') && document.querySelector('h1').textContent === 'Crash reports' " \
                    "&& !!document.querySelector('table#buckets')"

        check("the page opens", browser.open(base + "/"))
        check("a browser without a session gets the login form", browser.evaluate(login_form))
        check("...and not the dashboard", not browser.evaluate(dashboard))

        browser.evaluate("document.querySelector('input[name=password]').value = 'wrong-token-wrong-token'; "
                         "document.querySelector('form.login').submit()")
        check("a wrong token is told so",
              browser.wait_for("document.querySelector('.reason') && "
                               "document.querySelector('.reason').textContent === 'Wrong token.'"))

        browser.evaluate("document.querySelector('input[name=password]').value = %s; "
                         "document.querySelector('form.login').submit()" % json.dumps(TOKEN))
        check("the dashboard is seen after logging in", browser.wait_for(dashboard))
        cookies = [c for c in browser.page("Network.getCookies", {"urls": [base + "/"]})["cookies"]
                   if c["name"] == "zke_session"]
        check("the session cookie is HttpOnly, SameSite=Strict and expires",
              len(cookies) == 1 and cookies[0]["httpOnly"] and cookies[0].get("sameSite") == "Strict"
              and not cookies[0]["session"] and cookies[0]["expires"] > time.time())
        check("the page's script cannot read it", "zke_session" not in (browser.evaluate("document.cookie") or ""))
        old = cookies[0]["value"] if cookies else ""

        check("the logout page opens", browser.open(base + "/logout"))
        browser.evaluate("document.querySelector('form.logout').submit()")
        check("logging out leads to the login form", browser.wait_for(login_form))
        check("the dashboard is refused after logout", browser.open(base + "/") and browser.evaluate(login_form)
              and not browser.evaluate(dashboard))

        for name, value in (("the logged-out session's cookie", old), ("a forged cookie", "ab" * 32)):
            browser.page("Network.setCookie", {"name": "zke_session", "value": value, "url": base + "/",
                                               "httpOnly": True, "sameSite": "Strict"})
            check("the dashboard is refused with " + name,
                  browser.open(base + "/") and browser.evaluate(login_form) and not browser.evaluate(dashboard))
    finally:
        if browser:
            browser.close()
        server.terminate()
        server.wait(30)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
