#!/usr/bin/python3
"""A login that the browser remembers, in headless Chromium: the login form
with "remember me", the user portal's AJAX requests (its state, the switch
of do-not-disturb, which posts with the page's form token) and its long
poll, then the logout, after which the browser is logged out and holds no
remembered login any more.

    browser_remember.py BASE_URL ACCOUNT PASSWORD

Prints one line per finding ("FAIL: ...") and exits 0 when there is none,
1 when there is, 3 when selenium is missing.
"""

import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import browser_check  # noqa: E402
from browser_check import fail, note  # noqa: E402

DEADLINE = 120
WAIT = 30


def ajax_statuses(driver):
    """The status of each AJAX answer so far, by action, in order."""
    found = []
    for entry in driver.get_log("performance"):
        try:
            message = json.loads(entry["message"])["message"]
        except (KeyError, ValueError):
            continue
        if message.get("method") != "Network.responseReceived":
            continue
        response = message.get("params", {}).get("response", {})
        url = response.get("url", "")
        if "/ajax.htm?" in url:
            action = url.split("action=", 1)[-1].split("&", 1)[0]
            found.append((action, response.get("status")))
    return found


def session_cookie(driver):
    c = driver.get_cookie("session")
    return c["value"] if c else ""


def run(base, account, password):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import Select, WebDriverWait

    driver = browser_check.start_browser()
    try:
        driver.get(base + "/login.htm")
        WebDriverWait(driver, WAIT).until(expected_conditions.presence_of_element_located((By.NAME, "login_account")))
        driver.find_element(By.NAME, "login_account").send_keys(account)
        driver.find_element(By.NAME, "login_password").send_keys(password)
        Select(driver.find_element(By.NAME, "login_type")).select_by_value("user")
        driver.find_element(By.NAME, "login_cookie").click()
        driver.find_element(By.CSS_SELECTOR, "form [type=submit]").click()
        try:
            WebDriverWait(driver, WAIT).until(lambda d: d.current_url.split("?")[0].endswith("/usr_index.htm"))
        except Exception:
            fail("the login did not reach usr_index.htm: at %s" % driver.current_url)
            return
        remembered = session_cookie(driver)
        if " " not in remembered.strip('"'):
            fail("the browser holds no remembered login: %r" % remembered)

        # The portal: its state by AJAX, the switch, and the long poll.
        driver.get(base + "/pac_user.htm")
        texts = None
        try:
            WebDriverWait(driver, WAIT).until(expected_conditions.presence_of_element_located((By.ID, "dnd_toggle")))
            texts = driver.execute_script("return Object.assign({}, document.getElementById('texts').dataset)")
        except Exception:
            fail("pac_user.htm did not load: at %s" % driver.current_url)
            return
        before = driver.find_element(By.ID, "me_dnd").text
        want = texts["on"] if before == texts["off"] else texts["off"]
        driver.find_element(By.ID, "dnd_toggle").click()
        try:
            WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "me_dnd").text == want)
        except Exception:
            fail("do-not-disturb did not switch from %r to %r; status %r" %
                 (before, want, driver.find_element(By.ID, "dnd_status").text))
        # The long poll answers at its time-out at the latest.
        seen = []
        end = time.monotonic() + WAIT
        while time.monotonic() < end and ("paccalls", 200) not in seen:
            seen += ajax_statuses(driver)
            time.sleep(0.2)
        for action in ("pacusers", "pacdnd", "paccalls"):
            if (action, 200) not in seen:
                fail("the AJAX action %s was not answered 200: %s" % (action, seen))
        for action, status in seen:
            if status != 200:
                fail("the AJAX action %s answered %s" % (action, status))
        for e in browser_check.severe_console_entries(driver):
            fail("pac_user.htm: console error: %s" % e.get("message"))

        # The logout ends the session and the remembered login with it.
        driver.get(base + "/logout.htm")
        try:
            WebDriverWait(driver, WAIT).until(expected_conditions.presence_of_element_located((By.NAME, "login_account")))
        except Exception:
            fail("logout.htm did not show the login form: at %s" % driver.current_url)
        after = session_cookie(driver)
        if " " in after.strip('"'):
            fail("the remembered login is still in the browser after the logout: %r" % after)
        driver.get(base + "/usr_index.htm")
        WebDriverWait(driver, WAIT).until(lambda d: d.execute_script("return document.readyState") == "complete")
        if not driver.find_elements(By.NAME, "login_account"):
            fail("after the logout usr_index.htm opens without a login: at %s" % driver.current_url)
        note("cookies: %d characters remembered, %d after the logout" % (len(remembered), len(after)))
    finally:
        driver.quit()


def main(argv):
    code = browser_check.begin(len(argv) == 4, __doc__, DEADLINE)
    if code is not None:
        return code
    try:
        run(argv[1].rstrip("/"), argv[2], argv[3])
    except browser_check.Timeout as e:
        fail(str(e))
    except Exception as e:  # the browser or its driver gave up
        text = getattr(e, "msg", None) or str(e)
        fail("%s: %s" % (type(e).__name__, text.strip().splitlines()[0] if text.strip() else "?"))
    finally:
        signal.alarm(0)
    if not browser_check.failures:
        note("passed")
    return 1 if browser_check.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
