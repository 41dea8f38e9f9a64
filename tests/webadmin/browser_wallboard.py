#!/usr/bin/python3
"""An agent's wall board in headless Chromium, in one session: the user logs
in, opens the wall board from his home page's tile, logs himself in to the
queues with the page's button, picks the queue with its button and then
reads the board as it polls, printing each change. When the caller writes
"portal" into GO_FIFO (a named pipe), the user logs in to his portal in the
same browser and its list of the queues he watches is read instead, each
change printed, until the caller writes "stop".

    browser_wallboard.py BASE_URL ACCOUNT PASSWORD QUEUE GO_FIFO [SHOT_DIR]

What the board shows comes as lines, each printed when it changes:
"calls: CALLER / CALLED / STATE; ..." (the rows in order, the time left
out), "counts: RW RR HW HR UI" (the day's redirected and hung-up calls and
those left by a key) and "agents: NAME STATE CALLS; ..." with STATE "in"
for an agent whose login of today is still open, else "out". "ready" comes
once the queue is on the board. The portal's rows come as "portal: QUEUE |
WAITING | AGENT (STATE), ..." lines. Prints "FAIL: ..." per finding and "passed"
when there is none. Exit 0 when passed, 1 when not, 3 when selenium is
missing.
"""

import os
import re
import signal
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, here)
import browser_check  # noqa: E402
import browser_user_pages  # noqa: E402
from browser_check import fail, note  # noqa: E402

DEADLINE = 200
WAIT = 30

READ_BOARD = """
var cells = function (row) { return [...row.cells].map(c => c.textContent.trim()); };
var calls = [...document.querySelectorAll('#acd_calls tbody tr')].map(cells);
var agents = [...document.querySelectorAll('#acd_agents tbody tr')].map(cells);
var counts = ['RedirectWaiting', 'RedirectRinging', 'HangupWaiting', 'HangupRinging', 'UserInteraction']
    .map(n => document.getElementById('acd_' + n).textContent.trim());
return {calls: calls, agents: agents, counts: counts,
        polled: document.getElementById('acd_calls').dataset.polled || ''};
"""


def click_and_wait(driver, element):
    old = driver.find_element("tag name", "html")
    element.click()
    browser_user_pages.wait_for_new_page(driver, old)


def board_lines(board):
    calls = "; ".join(" / ".join(r[:3]) for r in board["calls"])
    agents = []
    for r in board["agents"]:
        if len(r) < 4:
            fail("an agent row of %d cells: %s" % (len(r), r))
            continue
        # An open login reads "hh:mm- (total / span)".
        state = "in" if re.search(r"\d\d:\d\d-( |$)", r[2]) else "out"
        agents.append("%s %s %s" % (r[0], state, r[3]))
    for r in board["calls"]:
        if len(r) < 4 or not re.fullmatch(r"\d+:\d\d", r[3]):
            fail("a call row without its time: %s" % r)
    return ["calls: " + calls, "counts: " + " ".join(board["counts"]), "agents: " + "; ".join(agents)]


def check(driver, base, account, password, queue, go, shot_dir):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    pipe = os.open(go, os.O_RDONLY | os.O_NONBLOCK)
    browser_user_pages.login(driver, base, account, password, "en")
    tiles = driver.find_elements(By.CSS_SELECTOR, ".tiles a[href='usr_acd.htm']")
    if not tiles:
        fail("the home page has no tile for the wall board")
        return
    click_and_wait(driver, tiles[0])
    browser_check.check_page(driver, "usr_acd.htm", "usr_acd.htm")
    # The login is counted in whole seconds: the board shows it open once
    # a second has passed.
    click_and_wait(driver, driver.find_element(By.ID, "agentlogin"))
    logged_in = time.monotonic()
    note("state: " + " ".join(driver.find_element(By.ID, "agent_state").text.split()))
    buttons = driver.find_elements(By.CSS_SELECTOR, "#acd_queues button[name=sq][value='%s']" % queue)
    if not buttons:
        fail("the board offers no button for the queue %s" % queue)
        return
    while time.monotonic() < logged_in + 1.1:
        time.sleep(0.05)
    click_and_wait(driver, driver.find_element(By.CSS_SELECTOR, "#acd_queues button[name=sq][value='%s']" % queue))
    WebDriverWait(driver, WAIT, poll_frequency=0.2).until(
        lambda d: d.find_element(By.ID, "acd_calls").get_attribute("data-polled"))
    browser_check.check_page(driver, "usr_acd.htm with the queue", "usr_acd.htm")
    browser_check.check_fits(driver, "wallboard", shot_dir)
    if driver.title == "owned":
        fail("a caller's name ran as a script on the board")
    note("ready")
    shown = {}
    told = b""
    portal = False
    while b"stop" not in told:
        try:
            told += os.read(pipe, 64)
        except BlockingIOError:
            pass
        if b"portal" in told and not portal:
            if shot_dir:
                driver.save_screenshot(os.path.join(shot_dir, "wallboard-last.png"))
            portal = True
            portal_login(driver, base, account, password)
        if portal:
            lines = ["portal: " + " | ".join(" ".join(c.text.split()) for c in row.find_elements(By.TAG_NAME, "td"))
                     for row in driver.find_elements(By.CSS_SELECTOR, "#queues tbody tr")]
        else:
            lines = board_lines(driver.execute_script(READ_BOARD))
        for line in lines:
            key = line.split(":")[0]
            if shown.get(key) != line:
                shown[key] = line
                note(line)
        time.sleep(0.2)
    os.close(pipe)


def portal_login(driver, base, account, password):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait

    driver.get(base + "/pac_login.htm")
    WebDriverWait(driver, WAIT).until(expected_conditions.presence_of_element_located((By.NAME, "login_account")))
    driver.find_element(By.NAME, "login_account").send_keys(account)
    driver.find_element(By.NAME, "login_password").send_keys(password)
    old = driver.find_element(By.TAG_NAME, "html")
    driver.find_element(By.CSS_SELECTOR, "form [type=submit]").click()
    browser_user_pages.wait_for_new_page(driver, old)
    browser_check.check_page(driver, "pac_user.htm", "pac_user.htm")


def main(argv):
    code = browser_check.begin(len(argv) in (6, 7), __doc__, DEADLINE)
    if code is not None:
        return code
    base, account, password, queue, go = argv[1].rstrip("/"), argv[2], argv[3], argv[4], argv[5]
    shot_dir = argv[6] if len(argv) == 7 else ""
    return browser_check.drive(lambda driver: check(driver, base, account, password, queue, go, shot_dir))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
