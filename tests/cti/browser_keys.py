#!/usr/bin/python3
"""A user edits the keys of his phone in headless Chromium: logs in, opens
the key page from the menu (checked like every page), gives the blank line
a new key and another label to the first key, and saves.

    browser_keys.py BASE_URL ACCOUNT PASSWORD

Prints "FAIL: ..." per finding and "passed" when there is none.
Exit 0 when passed, 1 when not, 3 when selenium is missing.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import browser_check  # noqa: E402
from browser_check import fail, note  # noqa: E402

DEADLINE = 120
WAIT = 30


def new_page(driver, old):
    from selenium.webdriver.support.ui import WebDriverWait
    WebDriverWait(driver, WAIT).until(lambda d: old.id != d.find_element("tag name", "html").id
                                      and d.execute_script("return document.readyState") == "complete")


def edit_keys(driver, base, account, password):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import Select, WebDriverWait

    driver.get(base + "/login.htm")
    WebDriverWait(driver, WAIT).until(expected_conditions.presence_of_element_located((By.NAME, "login_account")))
    driver.find_element(By.NAME, "login_account").send_keys(account)
    driver.find_element(By.NAME, "login_password").send_keys(password)
    Select(driver.find_element(By.NAME, "login_type")).select_by_value("user")
    driver.find_element(By.CSS_SELECTOR, "form [type=submit]").click()
    WebDriverWait(driver, WAIT).until(lambda d: d.current_url.split("?")[0].endswith("/usr_index.htm"))

    links = driver.find_elements(By.CSS_SELECTOR, "nav.menu a[href='usr_buttons.htm']")
    if not links:
        fail("the menu has no link to usr_buttons.htm")
        return
    old = driver.find_element(By.TAG_NAME, "html")
    links[0].click()
    new_page(driver, old)
    browser_check.check_page(driver, "usr_buttons.htm", "usr_buttons.htm")
    form = driver.find_element(By.ID, "keys_form")
    form.find_element(By.NAME, "a0").send_keys("7")
    Select(form.find_element(By.NAME, "b0")).select_by_value("speed")
    form.find_element(By.NAME, "c0").send_keys("41")
    form.find_element(By.NAME, "l0").send_keys("Ann")
    label = form.find_element(By.NAME, "l2")
    label.clear()
    label.send_keys("Quiet")
    old = driver.find_element(By.TAG_NAME, "html")
    form.find_element(By.ID, "keys_save").click()
    new_page(driver, old)
    browser_check.check_page(driver, "usr_buttons.htm after saving", "usr_buttons.htm")
    labels = [e.get_attribute("value") for e in driver.find_elements(By.CSS_SELECTOR, "#keys input[name^=l]")]
    note("labels: %s" % labels)
    if "Ann" not in labels or "Quiet" not in labels:
        fail("the saved keys are not on the page again: %s" % labels)


def main(argv):
    code = browser_check.begin(len(argv) == 4, __doc__, DEADLINE)
    if code is not None:
        return code
    base, account, password = argv[1].rstrip("/"), argv[2], argv[3]
    return browser_check.drive(lambda driver: edit_keys(driver, base, account, password))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
