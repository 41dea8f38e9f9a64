#!/usr/bin/python3
"""The features of a fresh domain set up in headless Chromium by the system
administrator, in one session: log in, create a domain with its extensions
(as browser_setup.py does), then from the account list add an auto
attendant, an agent group and a conference room, and fill each one's form
through the link the account list gives. Each saved value is read back
from the form after a reload. Then it prints "ready" and waits for the
caller, who makes the calls, to write "records" into GO_FIFO (a named
pipe); in the same session it then reads the call records and the agent
group's page. The call records are read again until they list CALLS
calls of extensions (the records are written as a call ends). Before
"records" the caller may write "agent": the first of AGENTS then logs in
to his queues from the portal, in a browser of his own, by the page's
button, and the script prints "agent: " with the state the page shows.

    browser_features.py BASE_URL PASSWORD DOMAIN SHOT_DIR GO_FIFO ATTENDANT QUEUE ROOM MENU_KEY MENU_TARGET AGENTS CALLS MAILBOX EMAIL NUMBER:SIP_PASSWORD...

AGENTS is the agent group's agents, separated by blanks, who may log in
as the pattern 2?? lets them; the extension MAILBOX gets the e-mail
address EMAIL on its form and sends new messages there with the
recording attached. Web passwords are "web-" and the SIP password, as
browser_setup gives them. Prints "FAIL: ..."
per finding and "passed" when there is none; each account's id comes as an
"account: NUMBER ID" line, the rows of the call records as "extension
call: " lines (cells joined by " | "), the text of the pages read after the
calls as "text: PAGE ..." lines. Exit 0 when passed, 1 when not, 3 when
selenium is missing. The whole run, the caller's calls included, stops
itself after DEADLINE seconds.
"""

import os
import signal
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, here)
import browser_check  # noqa: E402
import browser_e2e  # noqa: E402
import browser_setup  # noqa: E402
from browser_check import fail, note  # noqa: E402

DEADLINE = 340
WAIT = 30


def fill_and_save(driver, form_selector, fields, button):
    """Fills text fields and choices of the form and sends it, as
    browser_setup.submit does for text fields alone."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait

    form = driver.find_element(By.CSS_SELECTOR, form_selector)
    for name, value in fields:
        element = form.find_element(By.NAME, name)
        if element.tag_name == "select":
            Select(element).select_by_value(value)
        else:
            element.clear()
            element.send_keys(value)
    old = driver.find_element(By.TAG_NAME, "html")
    form.find_element(By.NAME, button).click()
    WebDriverWait(driver, WAIT).until(lambda d: old.id != d.find_element(By.TAG_NAME, "html").id
                                      and d.execute_script("return document.readyState") == "complete")


def add_account(driver, base, kind, number):
    driver.get(base + "/dom_acclist.htm")
    fill_and_save(driver, "form.stack:has(select[name=type])", [("type", kind), ("account", number)], "addacc")


def edit_account(driver, base, page, number, fields):
    """Follows the account list's link to the account's form, saves the
    fields and reads them back after a reload."""
    from selenium.webdriver.common.by import By

    driver.get(base + "/dom_accounts.htm?view_type=all")
    link = None
    for a in driver.find_elements(By.CSS_SELECTOR, "a[href^='%s?id=']" % page):
        row = a.find_element(By.XPATH, "./ancestor::tr")
        if number in row.text.split():
            link = a
    if link is None:
        fail("the account list links no %s for %s" % (page, number))
        return ""
    account = link.get_attribute("href").split("id=", 1)[1]
    note("account: %s %s" % (number, account))
    link.click()
    browser_check.check_page(driver, page, page)
    fill_and_save(driver, "form[action='%s']" % page, fields, "editaccount")
    driver.get(base + "/%s?id=%s" % (page, account))
    for name, value in fields:
        shown = driver.find_element(By.CSS_SELECTOR, "form [name='%s']" % name).get_attribute("value")
        if shown != value:
            fail("%s shows %s=%r after saving %r" % (page, name, shown, value))
    browser_e2e.shot(driver, shot_dir, "features-" + page.split(".")[0])
    return account


def set_up(driver, base, domain, extensions, attendant, queue, room, key, target, agents, mailbox, email):
    browser_setup.setup(driver, base, domain, extensions)
    add_account(driver, base, "attendants", attendant)
    add_account(driver, base, "acds", queue)
    add_account(driver, base, "conferences", room)
    edit_account(driver, base, "dom_att.htm", attendant,
                 [("display", "Reception"), ("timeout", "10"), ("input_1", key), ("code_1", target)])
    queue_account = edit_account(driver, base, "dom_acd.htm", queue,
                 [("display", "Support"), ("all_agents", agents), ("algorithm", "idle"), ("ringback", "true"),
                  ("jump", "2??")])
    edit_account(driver, base, "dom_conf.htm", room, [("name", "Board"), ("type", "open")])
    edit_account(driver, base, "dom_ext.htm", mailbox, [("email_address", email), ("email_vmail", "attach")])
    return queue_account


def agent_login(base, account, password):
    """The agent in the portal: logs in at pac_login.htm and presses the
    page's button that logs him in to his queues."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait

    driver = browser_check.start_browser()
    try:
        driver.get(base + "/pac_login.htm")
        driver.find_element(By.ID, "login_account").send_keys(account)
        driver.find_element(By.ID, "login_password").send_keys(password, Keys.ENTER)
        WebDriverWait(driver, WAIT).until(lambda d: d.current_url.split("?")[0].endswith("/pac_user.htm")
                                          and d.execute_script("return document.readyState") == "complete")
        browser_check.check_page(driver, "pac_user.htm", "pac_user.htm")
        fill_and_save(driver, "#agent_form", [], "agentlogin")
        browser_check.check_page(driver, "pac_user.htm", "pac_user.htm")
        note("agent: " + " ".join(driver.find_element(By.ID, "agent_state").text.split()))
        browser_e2e.shot(driver, shot_dir, "features-agent")
    finally:
        driver.quit()


def words(fifo):
    """The caller's words, one a line, from the named pipe opened for
    reading and writing at the start (so that the caller's open never
    waits for us); ends with the pipe."""
    pending = b""
    while True:
        while b"\n" not in pending:
            chunk = os.read(fifo, 64)
            if not chunk:
                return
            pending += chunk
        line, pending = pending.split(b"\n", 1)
        yield line.strip().decode()


def after_calls(driver, base, queue_account, calls):
    driver.get(base + "/dom_callog.htm")
    browser_e2e.read_records(driver, "dom_callog.htm", "", calls, 0)
    browser_e2e.shot(driver, shot_dir, "features-callog")
    driver.get(base + "/dom_acd.htm?id=" + queue_account)
    browser_check.check_page(driver, "dom_acd.htm", "dom_acd.htm")
    note("text: dom_acd.htm " + browser_setup.main_text(driver))


shot_dir = ""


def main(argv):
    global shot_dir
    code = browser_check.begin(len(argv) >= 16, __doc__, DEADLINE)
    if code is not None:
        return code
    base, password, domain, shot_dir = argv[1].rstrip("/"), argv[2], argv[3], argv[4]
    attendant, queue, room, key, target, agents = argv[6:12]
    extensions = [a.split(":", 1) for a in argv[15:]]
    driver = None
    try:
        fifo = os.open(argv[5], os.O_RDWR)
        driver = browser_check.start_browser()
        browser_setup.login(driver, base, password)
        queue_account = set_up(driver, base, domain, extensions, attendant, queue, room, key, target, agents, argv[13], argv[14])
        if browser_check.failures:
            return 1
        note("ready")
        asked = False
        for word in words(fifo):
            if word == "agent":
                agent = agents.split()[0]
                agent_login(base, agent + "@" + domain, "web-" + dict(extensions)[agent])
            elif word == "records":
                asked = True
                after_calls(driver, base, queue_account, int(argv[12]))
                break
        if not asked:
            fail("the caller did not ask for the records")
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
