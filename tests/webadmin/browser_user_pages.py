#!/usr/bin/python3
"""A user goes through his own pages in headless Chromium: logs in, opens the
status, call-list and settings pages from the menu (each checked like every
page: no browser error, every resource there, no template text left, fits a
laptop and a phone screen), turns do-not-disturb on with the keyboard on the
status page, and sets a forward on the settings page.

    browser_user_pages.py BASE_URL ACCOUNT PASSWORD LANGUAGE [SHOT_DIR]

Prints "FAIL: ..." per finding and "passed" when there is none; what the
pages show comes as "text: " lines and the state reached as "state: " lines.
Exit 0 when passed, 1 when not, 3 when selenium is missing.
"""

import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import browser_check  # noqa: E402
from browser_check import fail, note  # noqa: E402

DEADLINE = 150
WAIT = 30


def wait_for_new_page(driver, old):
    from selenium.webdriver.support.ui import WebDriverWait
    WebDriverWait(driver, WAIT).until(lambda d: old.id != d.find_element("tag name", "html").id
                                      and d.execute_script("return document.readyState") == "complete")


def main_text(driver):
    from selenium.webdriver.common.by import By
    return " ".join(driver.find_element(By.TAG_NAME, "main").text.split())


def login(driver, base, account, password, language):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import Select, WebDriverWait

    driver.get(base + "/login.htm")
    WebDriverWait(driver, WAIT).until(expected_conditions.presence_of_element_located((By.NAME, "login_account")))
    driver.find_element(By.NAME, "login_account").send_keys(account)
    driver.find_element(By.NAME, "login_password").send_keys(password)
    Select(driver.find_element(By.NAME, "login_type")).select_by_value("user")
    Select(driver.find_element(By.NAME, "lang")).select_by_value(language)
    driver.find_element(By.CSS_SELECTOR, "form [type=submit]").click()
    WebDriverWait(driver, WAIT).until(lambda d: d.current_url.split("?")[0].endswith("/usr_index.htm"))


def open_from_menu(driver, page, shot_dir):
    from selenium.webdriver.common.by import By
    links = driver.find_elements(By.CSS_SELECTOR, "nav.menu a[href='%s']" % page)
    if not links:
        fail("the menu has no link to %s" % page)
        return False
    old = driver.find_element(By.TAG_NAME, "html")
    links[0].click()
    wait_for_new_page(driver, old)
    browser_check.check_page(driver, page, page)
    browser_check.check_fits(driver, page.split(".")[0], shot_dir)
    # Every field can be named: it has a label.
    unlabelled = driver.execute_script(
        "return [...document.querySelectorAll('main input:not([type=hidden]), main select, main textarea')]"
        ".filter(e => !(e.labels && e.labels.length)).map(e => e.name)")
    if unlabelled:
        fail("%s: fields without a label: %s" % (page, unlabelled))
    note("text of %s: %s" % (page, main_text(driver)))
    return True


def dnd_state(driver):
    from selenium.webdriver.common.by import By
    on = driver.find_elements(By.CSS_SELECTOR, "#dnd_state .state.on")
    return "on" if on else "off"


def walk(driver, base, shot_dir):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait

    if not open_from_menu(driver, "usr_status.htm", shot_dir):
        return
    if dnd_state(driver) != "off":
        fail("do-not-disturb is on before it was turned on")
    # The switch by the keyboard: focus it and press Enter.
    toggle = driver.find_element(By.ID, "dnd_toggle")
    driver.execute_script("arguments[0].focus()", toggle)
    old = driver.find_element(By.TAG_NAME, "html")
    driver.switch_to.active_element.send_keys(Keys.ENTER)
    wait_for_new_page(driver, old)
    browser_check.check_page(driver, "usr_status.htm after the switch", "usr_status.htm")
    note("state: dnd " + dnd_state(driver))
    if dnd_state(driver) != "on":
        fail("the switch did not turn do-not-disturb on: %s" % main_text(driver))

    if not open_from_menu(driver, "usr_lists.htm", shot_dir):
        return
    # The call records are read in the background after the start: the page
    # is loaded again until its missed call is there.
    try:
        WebDriverWait(driver, WAIT, poll_frequency=0.5).until(
            lambda d: d.refresh() or d.find_elements(By.CSS_SELECTOR, "#missed_list tbody tr"))
    except Exception:
        fail("the call list shows no missed call")
    browser_check.check_page(driver, "usr_lists.htm with calls", "usr_lists.htm")
    if driver.title == "owned":
        fail("a caller's name ran as a script on the call list")
    rows = [" ".join(r.text.split()) for r in driver.find_elements(By.CSS_SELECTOR, "#missed_list tbody tr")]
    note("missed: %s" % rows)
    if not any("<script>" in r for r in rows):
        fail("the caller's name is not shown as text: %s" % rows)
    # The caller into the address book: a button that posts the page's
    # token form, which a page of another site cannot.
    buttons = driver.find_elements(By.CSS_SELECTOR, "#missed_list button[formaction^='usr_adrbook.htm?']")
    if not buttons:
        fail("the missed call has no address-book button")
    else:
        old = driver.find_element(By.TAG_NAME, "html")
        buttons[0].click()
        wait_for_new_page(driver, old)
        if not driver.current_url.split("?")[0].endswith("/usr_adrbook.htm"):
            fail("the address-book button led to %s" % driver.current_url)
        elif driver.find_elements(By.CSS_SELECTOR, "main.errorpage"):
            fail("the address-book button was refused: %s" % main_text(driver))
    if not open_from_menu(driver, "usr_settings.htm", shot_dir):
        return
    if driver.find_element(By.ID, "dnd").get_attribute("value") != "true":
        fail("the settings page does not show do-not-disturb on")
    for field in driver.find_elements(By.CSS_SELECTOR, "input[type=password]"):
        if field.get_attribute("value"):
            fail("the password field %s is filled in" % field.get_attribute("name"))
    form = driver.find_element(By.ID, "calls_form")
    cfb = form.find_element(By.NAME, "cfb")
    cfb.clear()
    cfb.send_keys("0301234")
    old = driver.find_element(By.TAG_NAME, "html")
    form.find_element(By.ID, "save_calls").click()
    wait_for_new_page(driver, old)
    if driver.find_element(By.NAME, "cfb").get_attribute("value") != "0301234":
        fail("the saved forward is not on the page again")
    # Two different new passwords: the browser refuses to send them.
    driver.find_element(By.NAME, "web_pass").send_keys("one")
    driver.find_element(By.NAME, "web_pass_again").send_keys("two")
    url = driver.current_url
    old = driver.find_element(By.TAG_NAME, "html")
    driver.find_element(By.ID, "save_passwords").click()
    if driver.execute_script("return document.getElementById('password_form').checkValidity()"):
        fail("two different passwords pass the form's check")
    if old.id != driver.find_element(By.TAG_NAME, "html").id or driver.current_url != url:
        fail("the form with two different passwords was sent")
    driver.get(base + "/usr_status.htm")
    note("state: dnd " + dnd_state(driver))
    note("text of usr_status.htm: " + main_text(driver))


def main(argv):
    code = browser_check.begin(len(argv) in (5, 6), __doc__, DEADLINE)
    if code is not None:
        return code
    base, account, password, language = argv[1].rstrip("/"), argv[2], argv[3], argv[4]
    shot_dir = argv[5] if len(argv) == 6 else ""
    driver = None
    try:
        driver = browser_check.start_browser()
        login(driver, base, account, password, language)
        walk(driver, base, shot_dir)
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
