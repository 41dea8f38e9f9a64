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
to his queues from the home of his user pages, in a browser of his own,
by the queue page's button, and the script prints "agent: " with the
state the page shows; and "user": MAILBOX's owner goes from his home to
his mailbox and plays the first message in the page ("played: " with
its length, or "FAIL: "), then "user done". The administrator also reads the domain's
feature codes ("codes: " line), uploads GREETING_WAV as the attendant's
greeting from its page and reads the attendant's and the queue's pages
("text: PAGE ..." and "agents: " lines). After the records the SIP TLS
port is moved to BUSY_PORT, which the caller holds: the settings page's
answer comes as a "port: " line.

    browser_features.py BASE_URL PASSWORD DOMAIN SHOT_DIR GO_FIFO ATTENDANT QUEUE ROOM MENU_KEY MENU_TARGET AGENTS CALLS MAILBOX EMAIL GREETING_WAV BUSY_PORT NUMBER:SIP_PASSWORD...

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

DEADLINE = 420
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


def attendant_greeting(driver, base, account, wav):
    """The attendant's page says how to record the greeting by phone, takes
    a WAV file and then plays it."""
    from selenium.webdriver.common.by import By

    driver.get(base + "/dom_att.htm?id=" + account)
    browser_check.check_page(driver, "dom_att.htm", "dom_att.htm")
    note("text: dom_att.htm " + " ".join(driver.find_element(By.ID, "greeting_by_phone").text.split()))
    if driver.find_elements(By.CSS_SELECTOR, "#greeting_now a[href^='playback.wav']"):
        fail("the attendant plays a greeting before one was given")
    driver.find_element(By.CSS_SELECTOR, "#greeting_form input[name=wavfile]").send_keys(wav)
    fill_and_save(driver, "#greeting_form", [], "editfiles")
    driver.get(base + "/dom_att.htm?id=" + account)
    links = driver.find_elements(By.CSS_SELECTOR, "#greeting_now a[href^='playback.wav']")
    if not links:
        fail("the attendant's page shows no greeting after the upload")
        return
    got = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch(arguments[0], {credentials: 'same-origin'}).then(r => r.arrayBuffer().then(b => done([r.status, b.byteLength])))"
        ".catch(e => done([String(e), 0]));", links[0].get_attribute("href"))
    note("greeting: %s %s" % (got[0], got[1]))
    browser_e2e.shot(driver, shot_dir, "features-greeting")


def feature_codes(driver, base):
    """The domain's settings list its star codes, each with what it does."""
    from selenium.webdriver.common.by import By

    driver.get(base + "/dom_index.htm")
    driver.find_element(By.CSS_SELECTOR, "a[href='dom_settings.htm']").click()
    browser_check.check_page(driver, "dom_settings.htm", "dom_settings.htm")
    rows = [" ".join(r.text.split()) for r in driver.find_elements(By.CSS_SELECTOR, "#feature_codes tbody tr")]
    note("codes: " + " | ".join(rows))
    note("title: " + driver.title)
    browser_e2e.shot(driver, shot_dir, "features-codes")


def set_up(driver, base, domain, extensions, attendant, queue, room, key, target, agents, mailbox, email, wav):
    browser_setup.setup(driver, base, domain, extensions)
    feature_codes(driver, base)
    add_account(driver, base, "attendants", attendant)
    add_account(driver, base, "acds", queue)
    add_account(driver, base, "conferences", room)
    attendant_account = edit_account(driver, base, "dom_att.htm", attendant,
                 [("display", "Reception"), ("timeout", "10"), ("input_1", key), ("code_1", target),
                  ("admin", mailbox)])
    if attendant_account:
        attendant_greeting(driver, base, attendant_account, wav)
    queue_account = edit_account(driver, base, "dom_acd.htm", queue,
                 [("display", "Support"), ("all_agents", agents), ("algorithm", "idle"), ("ringback", "true"),
                  ("jump", "2??")])
    edit_account(driver, base, "dom_conf.htm", room, [("name", "Board"), ("type", "open")])
    edit_account(driver, base, "dom_ext.htm", mailbox, [("email_address", email), ("email_vmail", "attach")])
    return queue_account


def user_home(base, account, password):
    """A user's own browser, logged in at the login page as a new user
    would, at the home of the user pages."""
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait

    driver = browser_check.start_browser()
    driver.get(base + "/login.htm")
    driver.find_element(By.ID, "login_account").send_keys(account)
    driver.find_element(By.ID, "login_password").send_keys(password, Keys.ENTER)
    WebDriverWait(driver, WAIT).until(lambda d: d.current_url.split("?")[0].endswith("/usr_index.htm")
                                      and d.execute_script("return document.readyState") == "complete")
    browser_check.check_page(driver, "usr_index.htm", "usr_index.htm")
    return driver


def follow(driver, selector, page):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    driver.find_element(By.CSS_SELECTOR, selector).click()
    WebDriverWait(driver, WAIT).until(lambda d: d.current_url.split("?")[0].endswith("/" + page)
                                      and d.execute_script("return document.readyState") == "complete")
    browser_check.check_page(driver, page, page)


def agent_login(base, account, password):
    """The agent from the home of his user pages to the queues' page, whose
    button logs him in to his queues."""
    from selenium.webdriver.common.by import By

    driver = user_home(base, account, password)
    try:
        follow(driver, "#tile_queues", "usr_acd.htm")
        fill_and_save(driver, "#acd_form", [], "agentlogin")
        browser_check.check_page(driver, "usr_acd.htm", "usr_acd.htm")
        note("agent: " + " ".join(driver.find_element(By.ID, "agent_state").text.split()))
        browser_e2e.shot(driver, shot_dir, "features-agent")
    finally:
        driver.quit()


# Plays the first message of the list in the page, muted (a page may play
# sound unasked only so) and fast, to its end or to an error.
PLAY_MESSAGE = """
const done = arguments[arguments.length - 1];
const audio = document.querySelector('#message_list audio');
if (!audio) { done('no player'); return; }
audio.muted = true;
audio.addEventListener('ended', () => done('ended ' + audio.duration.toFixed(1)));
audio.addEventListener('error', () => done('error ' + (audio.error ? audio.error.code : '?')));
audio.preload = 'auto';
audio.playbackRate = 4;
audio.play().catch(e => done('refused ' + e));
"""


def user_plays_message(base, account, password):
    """The mailbox's owner from his home to the mailbox, where the message
    plays in the page."""
    driver = user_home(base, account, password)
    try:
        follow(driver, "#tile_mailbox", "usr_mailbox.htm")
        result = driver.execute_async_script(PLAY_MESSAGE)
        if not result.startswith("ended "):
            fail("the message did not play to its end: " + result)
        else:
            note("played: " + result.split()[1])
        browser_e2e.shot(driver, shot_dir, "features-mailbox")
    finally:
        driver.quit()
        note("user done")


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


def after_calls(driver, base, queue_account, calls, busy_port):
    from selenium.webdriver.common.by import By

    driver.get(base + "/dom_callog.htm")
    browser_e2e.read_records(driver, "dom_callog.htm", "", calls, 0)
    browser_e2e.shot(driver, shot_dir, "features-callog")
    driver.get(base + "/dom_acd.htm?id=" + queue_account)
    browser_check.check_page(driver, "dom_acd.htm", "dom_acd.htm")
    note("text: dom_acd.htm " + browser_setup.main_text(driver))
    note("agents: " + " | ".join(" ".join(r.text.split())
                                 for r in driver.find_elements(By.CSS_SELECTOR, "#acd_agent_states tbody tr")))
    # A port already taken: the settings say which and why.
    driver.get(base + "/reg_settings.htm")
    browser_check.check_page(driver, "reg_settings.htm", "reg_settings.htm")
    fill_and_save(driver, "form[action='reg_settings.htm']",
                  [("ip_sip_tls_port", busy_port)], "save")
    shown = driver.find_elements(By.ID, "form_message")
    note("port: " + (" ".join(shown[0].text.split()) if shown else "no message"))
    browser_e2e.shot(driver, shot_dir, "features-port")


shot_dir = ""


def main(argv):
    global shot_dir
    code = browser_check.begin(len(argv) >= 18, __doc__, DEADLINE)
    if code is not None:
        return code
    base, password, domain, shot_dir = argv[1].rstrip("/"), argv[2], argv[3], argv[4]
    attendant, queue, room, key, target, agents = argv[6:12]
    wav, busy_port = argv[15], argv[16]
    extensions = [a.split(":", 1) for a in argv[17:]]
    driver = None
    try:
        fifo = os.open(argv[5], os.O_RDWR)
        driver = browser_check.start_browser()
        browser_setup.login(driver, base, password)
        queue_account = set_up(driver, base, domain, extensions, attendant, queue, room, key, target, agents, argv[13], argv[14], wav)
        if browser_check.failures:
            return 1
        note("ready")
        asked = False
        for word in words(fifo):
            if word == "agent":
                agent = agents.split()[0]
                agent_login(base, agent + "@" + domain, "web-" + dict(extensions)[agent])
            elif word == "user":
                user_plays_message(base, argv[13] + "@" + domain, "web-" + dict(extensions)[argv[13]])
            elif word == "records":
                asked = True
                after_calls(driver, base, queue_account, int(argv[12]), busy_port)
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
