#!/usr/bin/python3
"""The welcome mail's password link in headless Chromium: the link's page,
the new password typed twice and saved, then the login form with the
account as the mail names it and the new password, which reaches the
user's home page.

    browser_password_link.py BASE_URL LINK ACCOUNT NEW_PASSWORD

Prints one line per finding ("FAIL: ...") and exits 0 when there is none,
1 when there is, 3 when selenium is missing.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import browser_check  # noqa: E402
from browser_check import fail, note  # noqa: E402

DEADLINE = 120
WAIT = 30


def run(driver, base, link, account, password):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import Select, WebDriverWait

    driver.get(link)
    WebDriverWait(driver, WAIT).until(expected_conditions.presence_of_element_located((By.NAME, "pass1")))
    driver.find_element(By.NAME, "pass1").send_keys(password)
    driver.find_element(By.NAME, "pass2").send_keys(password)
    driver.find_element(By.CSS_SELECTOR, "form [type=submit]").click()
    WebDriverWait(driver, WAIT).until(lambda d: d.execute_script("return document.readyState") == "complete"
                                      and "pass1" not in d.page_source)
    text = driver.find_element(By.TAG_NAME, "body").text
    if "Your password is set" not in text:
        fail("the link's page did not set the password: %r" % text[:300])
        return
    note("the link set the password")

    driver.get(base + "/login.htm")
    WebDriverWait(driver, WAIT).until(expected_conditions.presence_of_element_located((By.NAME, "login_account")))
    driver.find_element(By.NAME, "login_account").send_keys(account)
    driver.find_element(By.NAME, "login_password").send_keys(password)
    Select(driver.find_element(By.NAME, "login_type")).select_by_value("user")
    driver.find_element(By.CSS_SELECTOR, "form [type=submit]").click()
    try:
        WebDriverWait(driver, WAIT).until(lambda d: d.current_url.split("?")[0].endswith("/usr_index.htm"))
    except Exception:
        fail("the login with the new password did not reach usr_index.htm: at %s" % driver.current_url)
        return
    note("logged in with the new password")


def main(argv):
    code = browser_check.begin(len(argv) == 5, __doc__, DEADLINE)
    if code is not None:
        return code
    return browser_check.drive(lambda driver: run(driver, argv[1].rstrip("/"), argv[2], argv[3], argv[4]))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
