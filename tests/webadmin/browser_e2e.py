#!/usr/bin/python3
"""A fresh installation set up end to end in headless Chromium by the system
administrator, with the set-up steps of browser_setup.py and
browser_trunks.py in one session: log in, create a domain, open it, add two
extensions with SIP passwords, add a trunk that registers at a provider and
a dial plan that sends numbers starting with 0 to it. Then it prints "ready"
and waits for the caller, who makes the calls, to write "records" into
GO_FIFO (a named pipe); in the same session it then reads the domain's
registered extensions and their registrations, follows the status page's
link to the call records and reads them, then the domain's call records
page.

    browser_e2e.py BASE_URL PASSWORD DOMAIN SHOT_DIR GO_FIFO REGISTRAR PROVIDER_ACCOUNT PROVIDER_PASSWORD NUMBER EXTENSION_CALLS TRUNK_CALLS NUMBER:SIP_PASSWORD...

The records pages are read again until they list at least EXTENSION_CALLS
calls of extensions and TRUNK_CALLS trunk calls (the records are written as
a call ends). The screenshots of the key steps go to SHOT_DIR as e2e-*.png.

Prints "FAIL: ..." per finding and "passed" when there is none; what the
pages show comes as "text: " and "tested: " lines, the rows of the records
pages as "extension call: " and "trunk call: " lines (cells joined by
" | "), those of the domain's page with "domain " before. Exit 0 when
passed, 1 when not, 3 when selenium is missing. The whole run, the caller's
calls included, stops itself after DEADLINE seconds.
"""

import os
import signal
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, here)
import browser_check  # noqa: E402
import browser_setup  # noqa: E402
import browser_trunks  # noqa: E402
from browser_check import fail, note  # noqa: E402

DEADLINE = 200
WAIT = 30

started = time.monotonic()


def timed(step):
    """How long the run took to the step, for a reader of a slow run."""
    note("time: %s after %.1f s" % (step, time.monotonic() - started))


def shot(driver, shot_dir, name):
    if shot_dir:
        os.makedirs(shot_dir, exist_ok=True)
        driver.save_screenshot(os.path.join(shot_dir, "e2e-%s.png" % name))


def set_up(driver, base, domain, shot_dir, trunk, extensions):
    browser_setup.setup(driver, base, domain, extensions)
    timed("domain and extensions")
    driver.get(base + "/reg_domains.htm")
    shot(driver, shot_dir, "1-domains")
    driver.get(base + "/dom_accounts.htm?view_type=all")
    shot(driver, shot_dir, "2-accounts")
    # The system administrator is in the domain now: its trunk and plan.
    browser_trunks.set_up(driver, base, *trunk)
    timed("trunk and plan")
    shot(driver, shot_dir, "4-trunks")
    driver.get(base + "/dom_dialplans.htm")
    browser_check.check_page(driver, "dom_dialplans.htm", "dom_dialplans.htm")
    if "outside" not in browser_trunks.main_text(driver):
        fail("the dial-plan list does not show the domain's plan")
    shot(driver, shot_dir, "3-dialplan")


def rows_of(driver, table_id):
    from selenium.webdriver.common.by import By
    out = []
    for row in driver.find_elements(By.CSS_SELECTOR, "#%s tbody tr" % table_id):
        out.append(" | ".join(" ".join(c.text.split()) for c in row.find_elements(By.TAG_NAME, "td")))
    return out


def read_records(driver, page, label, extension_calls, trunk_calls):
    """Reads the page again until it lists the calls asked for; prints its
    rows."""
    from selenium.webdriver.support.ui import WebDriverWait

    def enough(d):
        if len(rows_of(d, "extension_calls")) >= extension_calls and len(rows_of(d, "trunk_calls")) >= trunk_calls:
            return True
        d.refresh()
        return False
    try:
        WebDriverWait(driver, WAIT, poll_frequency=0.3).until(enough)
    except Exception:
        fail("%s does not list %d calls of extensions and %d trunk calls" % (page, extension_calls, trunk_calls))
    browser_check.check_page(driver, page, page)
    for row in rows_of(driver, "extension_calls"):
        note("%sextension call: %s" % (label, row))
    for row in rows_of(driver, "trunk_calls"):
        note("%strunk call: %s" % (label, row))


def records(driver, base, domain, shot_dir, extension_calls, trunk_calls, numbers):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    # The phones as the domain's pages show them.
    browser_setup.check(driver, base, domain, numbers)
    driver.get(base + "/dom_accounts.htm?view_type=r_extensions")
    shot(driver, shot_dir, "5-registered")
    timed("registrations")

    # The system's records, reached from the status page as a reader would.
    driver.get(base + "/reg_status.htm")
    links = driver.find_elements(By.CSS_SELECTOR, "main a[href='reg_callog.htm']")
    if not links:
        fail("the status page links no call records")
        driver.get(base + "/reg_callog.htm")
    else:
        links[0].click()
        WebDriverWait(driver, WAIT).until(lambda d: d.current_url.split("?")[0].endswith("/reg_callog.htm")
                                          and d.execute_script("return document.readyState") == "complete")
    read_records(driver, "reg_callog.htm", "", extension_calls, trunk_calls)
    browser_check.check_fits(driver, "e2e-6-callog", shot_dir)
    shot(driver, shot_dir, "6-callog")

    # The domain's own records, reached from its trunk list.
    driver.get(base + "/reg_edit_domain.htm?gotodomain=" + domain)
    driver.get(base + "/dom_trunks.htm")
    links = driver.find_elements(By.CSS_SELECTOR, "main a[href='dom_callog.htm']")
    if not links:
        fail("the trunk list links no call records")
        return
    links[0].click()
    WebDriverWait(driver, WAIT).until(lambda d: d.current_url.split("?")[0].endswith("/dom_callog.htm")
                                      and d.execute_script("return document.readyState") == "complete")
    read_records(driver, "dom_callog.htm", "domain ", extension_calls, trunk_calls)
    shot(driver, shot_dir, "7-domain-callog")


def wait_for_go(fifo):
    """The caller's word, read from the named pipe opened for reading and
    writing at the start (so that the caller's open never waits for us)."""
    note("ready")
    line = b""
    while not line.endswith(b"\n"):
        chunk = os.read(fifo, 64)
        if not chunk:
            break
        line += chunk
    return line.strip() == b"records"


def main(argv):
    code = browser_check.begin(len(argv) >= 13, __doc__, DEADLINE)
    if code is not None:
        return code
    base, password, domain, shot_dir = argv[1].rstrip("/"), argv[2], argv[3], argv[4]
    trunk = argv[6:10]
    extensions = [a.split(":", 1) for a in argv[12:]]
    driver = None
    try:
        fifo = os.open(argv[5], os.O_RDWR)
        driver = browser_check.start_browser()
        timed("browser")
        browser_setup.login(driver, base, password)
        timed("login")
        set_up(driver, base, domain, shot_dir, trunk, extensions)
        if browser_check.failures:
            return 1
        timed("set-up")
        if not wait_for_go(fifo):
            fail("the caller did not ask for the records")
        else:
            timed("calls")
            records(driver, base, domain, shot_dir, int(argv[10]), int(argv[11]), [n for n, _ in extensions])
            timed("records")
    except browser_check.Timeout as e:
        fail(str(e))
    except Exception as e:  # the browser or its driver gave up
        text = getattr(e, "msg", None) or str(e)
        fail("%s: %s" % (type(e).__name__, text.strip().splitlines()[0] if text.strip() else "?"))
    finally:
        signal.alarm(0)
        if driver:
            driver.quit()
    if not browser_check.failures:
        note("passed")
    return 1 if browser_check.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
