#!/usr/bin/python3
"""A user in the portal, in headless Chromium, by keyboard: opens
pac_login.htm, types the account and the password and presses Enter, reaches
pac_user.htm, waits for the live part to show the phone's state, switches
do-not-disturb on with the keyboard, sees it on, and opens every page of the
portal's menu. Each page: no console error, every resource answered 200, no
directive left, and no sideways scrolling on a laptop or a phone.

    browser_portal.py BASE_URL ACCOUNT PASSWORD [SHOT_DIR]

Prints "FAIL: ..." per finding and "passed" when there is none. Exit 0 when
passed, 1 when not, 3 when selenium is missing.
"""

import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import browser_check  # noqa: E402
from browser_check import fail, note  # noqa: E402

DEADLINE = 150
WAIT = 30
PAGES = ["pac_missed.htm", "pac_callog.htm", "pac_mailbox.htm", "pac_adrbook.htm", "pac_dnd.htm", "pac_settings.htm"]


def run(base, account, password, shot_dir):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait

    driver = browser_check.start_browser()
    try:
        driver.get(base + "/pac_login.htm")
        WebDriverWait(driver, WAIT).until(expected_conditions.presence_of_element_located((By.NAME, "login_account")))
        browser_check.check_page(driver, "pac_login.htm", "pac_login.htm")
        browser_check.check_fits(driver, "pac_login", shot_dir)
        # The account field has the focus; Tab goes on to the password.
        active = driver.switch_to.active_element
        if active.get_attribute("name") != "login_account":
            fail("pac_login.htm: the account field does not have the focus")
        active.send_keys(account, Keys.TAB)
        driver.switch_to.active_element.send_keys(password, Keys.ENTER)
        try:
            WebDriverWait(driver, WAIT).until(
                lambda d: d.current_url.split("?")[0].endswith("/pac_user.htm")
                and d.execute_script("return document.readyState") == "complete")
        except Exception:
            fail("the login did not reach pac_user.htm: at %s" % driver.current_url)
            return
        browser_check.check_page(driver, "pac_user.htm", "pac_user.htm")
        # The live part answered: the registration state is filled in.
        try:
            WebDriverWait(driver, WAIT).until(
                lambda d: d.find_element(By.ID, "me_reg").text.strip() != "")
        except Exception:
            fail("pac_user.htm: the phone's state never came")
        note("registered: " + driver.find_element(By.ID, "me_reg").text.strip())
        note("watched: " + " ".join(driver.find_element(By.ID, "watched").text.split()))
        before = driver.find_element(By.ID, "me_dnd").text.strip()
        note("dnd before: " + before)
        button = driver.find_element(By.ID, "dnd_toggle")
        driver.execute_script("arguments[0].focus()", button)
        driver.switch_to.active_element.send_keys(Keys.ENTER)
        try:
            WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "me_dnd").text.strip() not in ("", before))
        except Exception:
            fail("pac_user.htm: do-not-disturb did not change on the page")
        note("dnd after: " + driver.find_element(By.ID, "me_dnd").text.strip())
        for e in browser_check.severe_console_entries(driver):
            fail("pac_user.htm after the switch: console error: %s" % e.get("message"))
        browser_check.check_fits(driver, "pac_user", shot_dir)
        for page in PAGES:
            link = driver.find_elements(By.CSS_SELECTOR, "nav.menu a[href='%s']" % page)
            if not link:
                fail("the menu has no link to %s" % page)
                driver.get(base + "/" + page)
            else:
                link[0].click()
            try:
                WebDriverWait(driver, WAIT).until(
                    lambda d: d.current_url.split("?")[0].endswith("/" + page)
                    and d.execute_script("return document.readyState") == "complete")
            except Exception:
                fail("%s did not load" % page)
                continue
            browser_check.check_page(driver, page, page)
            current = driver.find_elements(By.CSS_SELECTOR, "nav.menu a[aria-current=page]")
            if len(current) != 1 or current[0].get_attribute("href").rsplit("/", 1)[-1] != page:
                fail("%s: the menu does not mark the page as the current one" % page)
            for field in driver.find_elements(By.CSS_SELECTOR, "main input:not([type=hidden]), main select, main textarea"):
                name = field.get_attribute("id")
                if not name or not driver.find_elements(By.CSS_SELECTOR, "label[for='%s']" % name):
                    fail("%s: the field %s has no label" % (page, field.get_attribute("name")))
            # A password typed differently twice is refused in the browser,
            # the same pair typed alike is not.
            for again in driver.find_elements(By.CSS_SELECTOR, "main [data-pair]"):
                first = driver.find_element(By.ID, again.get_attribute("data-pair"))
                first.send_keys("pair-1")
                again.send_keys("pair-2")
                if driver.execute_script("return arguments[0].validity.valid", again):
                    fail("%s: %s takes a password that differs from the first" % (page, again.get_attribute("name")))
                again.clear()
                again.send_keys("pair-1")
                if not driver.execute_script("return arguments[0].validity.valid", again):
                    fail("%s: %s refuses the same password" % (page, again.get_attribute("name")))
                first.clear()
                again.clear()
            note("text of %s: %s" % (page, " ".join(driver.find_element(By.TAG_NAME, "main").text.split())))
            browser_check.check_fits(driver, page.split(".")[0], shot_dir)
    finally:
        driver.quit()


def main(argv):
    code = browser_check.begin(len(argv) in (4, 5), __doc__, DEADLINE)
    if code is not None:
        return code
    base, account, password = argv[1:4]
    shot_dir = argv[4] if len(argv) == 5 else ""
    try:
        run(base.rstrip("/"), account, password, shot_dir)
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
