#!/usr/bin/python3
"""Logs in to the operator console in headless Chromium, checks the page
like every other page, waits until it shows the extensions named, then
prints "ready" and waits until the first of them shows a call; prints
"changed AT" with the monotonic clock's time (the same clock as the
caller's) and the states shown.

    console_browser.py BASE_URL ACCOUNT PASSWORD PAGE EXTENSION...

Prints "FAIL: ..." per finding and "passed" at the end when there is none.
Exit 0 when passed, 1 when not, 3 when selenium is missing.
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import browser_check  # noqa: E402
from browser_check import fail, note  # noqa: E402

DEADLINE = 80
WAIT = 30

STATES = """
var out = {};
document.querySelectorAll('#extensions tbody tr').forEach(function (tr) {
    out[tr.getAttribute('data-account')] = tr.querySelector('td.state').textContent;
});
return out;
"""


def run(base, account, password, page, shown):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import Select, WebDriverWait

    driver = browser_check.start_browser()
    try:
        if page != "usr_monitor.htm":
            # The page the login lands on must not poll: a second console
            # of the same session would take the changes meant for this one.
            driver.execute_cdp_cmd("Network.enable", {})
            driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*monitor_wac.js*"]})
        driver.get(base + "/login.htm")
        WebDriverWait(driver, WAIT).until(expected_conditions.presence_of_element_located((By.NAME, "login_account")))
        driver.find_element(By.NAME, "login_account").send_keys(account)
        driver.find_element(By.NAME, "login_password").send_keys(password)
        Select(driver.find_element(By.NAME, "login_type")).select_by_value("console")
        Select(driver.find_element(By.NAME, "lang")).select_by_value("en")
        driver.find_element(By.CSS_SELECTOR, "form [type=submit]").click()
        WebDriverWait(driver, WAIT).until(lambda d: d.current_url.split("?")[0].endswith("/usr_monitor.htm"))
        if page != "usr_monitor.htm":
            driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": []})
            # What the blocked script left in the logs is not this page's.
            driver.get_log("performance")
            driver.get_log("browser")
            driver.get(base + "/" + page)
        try:
            WebDriverWait(driver, WAIT, poll_frequency=0.05).until(
                lambda d: sorted(d.execute_script(STATES).keys()) == sorted(shown))
        except Exception:
            fail("%s did not show the extensions %s: it shows %s" % (page, shown, driver.execute_script(STATES)))
            return
        browser_check.check_page(driver, page, page)
        browser_check.check_fits(driver, page.split(".")[0], "")
        note("states: %s" % driver.execute_script(STATES))
        print("ready", flush=True)
        watched = shown[0]
        try:
            WebDriverWait(driver, WAIT, poll_frequency=0.02).until(
                lambda d: d.execute_script(STATES).get(watched, "").startswith("in call"))
        except Exception:
            fail("%s: %s never showed a call: %s" % (page, watched, driver.execute_script(STATES)))
            return
        at = time.monotonic()
        print("changed %.3f" % at, flush=True)
        note("states: %s" % driver.execute_script(STATES))
        note("calls: %s" % driver.execute_script("return document.querySelector('#calls tbody').innerText"))
    finally:
        driver.quit()


def main(argv):
    code = browser_check.begin(len(argv) >= 6, __doc__, DEADLINE)
    if code is not None:
        return code
    try:
        run(argv[1].rstrip("/"), argv[2], argv[3], argv[4], argv[5:])
    except browser_check.Timeout as e:
        fail(str(e))
    except Exception as e:
        text = getattr(e, "msg", None) or str(e)
        fail("%s: %s" % (type(e).__name__, text.strip().splitlines()[0] if text.strip() else "?"))
    finally:
        signal.alarm(0)
    if not browser_check.failures:
        note("passed")
    return 1 if browser_check.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
