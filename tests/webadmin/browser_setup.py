#!/usr/bin/python3
"""Sets an exchange up through its pages in headless Chromium, as an
administrator would: log in, create a domain, open it, add two extensions
with their SIP passwords by the one-extension form. Or, with "check", logs in
and reads the account list of registered extensions and each extension's
registration table.

    browser_setup.py BASE_URL PASSWORD setup DOMAIN NUMBER:SIP_PASSWORD...
    browser_setup.py BASE_URL PASSWORD check DOMAIN NUMBER...

Prints "FAIL: ..." per finding and "passed" when there is none; the text the
pages show comes as "text: " lines. Exit 0 when passed, 1 when not, 3 when
selenium is missing.
"""

import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import browser_check  # noqa: E402
from browser_check import fail, note  # noqa: E402

DEADLINE = 150
WAIT = 30


def login(driver, base, password):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import Select, WebDriverWait

    driver.get(base + "/login.htm")
    WebDriverWait(driver, WAIT).until(expected_conditions.presence_of_element_located((By.NAME, "login_account")))
    driver.find_element(By.NAME, "login_account").send_keys("admin")
    driver.find_element(By.NAME, "login_password").send_keys(password)
    Select(driver.find_element(By.NAME, "login_type")).select_by_value("system")
    driver.find_element(By.CSS_SELECTOR, "form [type=submit]").click()
    # With the password drawn at the first start the login leads to the
    # settings, which ask for an own password first; the tests keep theirs.
    WebDriverWait(driver, WAIT).until(
        lambda d: d.current_url.split("?")[0].endswith(("/reg_index.htm", "/reg_settings.htm")))
    if driver.current_url.split("?")[0].endswith("/reg_settings.htm"):
        driver.find_element(By.ID, "first_password_form")
        driver.get(base + "/reg_index.htm")
        WebDriverWait(driver, WAIT).until(lambda d: d.current_url.split("?")[0].endswith("/reg_index.htm"))


def submit(driver, form_selector, fields, button):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    form = driver.find_element(By.CSS_SELECTOR, form_selector)
    for name, value in fields:
        element = form.find_element(By.NAME, name)
        element.clear()
        element.send_keys(value)
    old = driver.find_element(By.TAG_NAME, "html")
    form.find_element(By.NAME, button).click()
    WebDriverWait(driver, WAIT).until(lambda d: old.id != d.find_element(By.TAG_NAME, "html").id
                                      and d.execute_script("return document.readyState") == "complete")


def main_text(driver):
    from selenium.webdriver.common.by import By
    found = driver.find_elements(By.TAG_NAME, "main")
    return " ".join((found[0] if found else driver.find_element(By.TAG_NAME, "body")).text.split())


def setup(driver, base, domain, extensions):
    from selenium.webdriver.common.by import By

    # A setting changed on its page is there after a reload.
    driver.get(base + "/reg_settings.htm")
    browser_check.check_page(driver, "reg_settings.htm", "reg_settings.htm")
    submit(driver, "form[action='reg_settings.htm']", [("log_keep", "17")], "save")
    driver.get(base + "/reg_settings.htm")
    if driver.find_element(By.NAME, "log_keep").get_attribute("value") != "17":
        fail("the changed setting is not on the page after a reload")
    driver.get(base + "/reg_domains.htm")
    browser_check.check_page(driver, "reg_domains.htm", "reg_domains.htm")
    submit(driver, "form[enctype]", [("primary_name", domain)], "adddomain")
    if domain not in main_text(driver):
        fail("the domain list does not show %s" % domain)
    driver.get(base + "/reg_edit_domain.htm?gotodomain=" + domain)
    for number, sip_password in extensions:
        driver.get(base + "/dom_acclist.htm")
        browser_check.check_page(driver, "dom_acclist.htm", "dom_acclist.htm")
        submit(driver, "form.stack", [("account1", number), ("first_name1", "Phone " + number),
                                     ("pass_sip1", sip_password), ("pass_web1", "web-" + sip_password)], "addacc")
    driver.get(base + "/dom_accounts.htm?view_type=all")
    browser_check.check_page(driver, "dom_accounts.htm", "dom_accounts.htm")
    text = main_text(driver)
    note("text: " + text)
    for number, _ in extensions:
        if ("Phone " + number) not in text:
            fail("the account list does not show %s" % number)
    # The extension form: names filled in, passwords only as the mask.
    link = driver.find_elements(By.CSS_SELECTOR, "a[href^='dom_ext.htm?id=']")
    if not link:
        fail("the account list links no extension form")
        return
    link[0].click()
    browser_check.check_page(driver, "dom_ext.htm", "dom_ext.htm")
    for _, sip_password in extensions:
        if sip_password in driver.page_source:
            fail("the extension form shows a SIP password")
    if driver.find_element(By.NAME, "password").get_attribute("value") != "********":
        fail("the SIP password field holds no mask")


def check(driver, base, domain, numbers):
    from selenium.webdriver.common.by import By

    driver.get(base + "/reg_edit_domain.htm?gotodomain=" + domain)
    driver.get(base + "/dom_accounts.htm?view_type=r_extensions")
    browser_check.check_page(driver, "dom_accounts.htm", "dom_accounts.htm")
    text = main_text(driver)
    note("text: " + text)
    for number in numbers:
        if number not in text:
            fail("the registered accounts do not include %s" % number)
    hrefs = [a.get_attribute("href") for a in driver.find_elements(By.CSS_SELECTOR, "a[href*='dom_ext.htm?id=']")]
    if len(hrefs) != len(numbers):
        fail("%d extension links, not %d" % (len(hrefs), len(numbers)))
    for href in hrefs:
        driver.get(href)
        tables = driver.find_elements(By.ID, "reg_table")
        if not tables:
            fail("%s shows no registration table" % href)
            continue
        note("text: " + " ".join(tables[0].text.split()))


def main(argv):
    code = browser_check.begin(len(argv) >= 5, __doc__, DEADLINE)
    if code is not None:
        return code
    base, password, mode, domain = argv[1].rstrip("/"), argv[2], argv[3], argv[4]
    driver = None
    try:
        driver = browser_check.start_browser()
        login(driver, base, password)
        if mode == "setup":
            setup(driver, base, domain, [a.split(":", 1) for a in argv[5:]])
        else:
            check(driver, base, domain, argv[5:])
    except browser_check.Timeout as e:
        fail(str(e))
    except Exception as e:  # the browser or its driver gave up
        text = getattr(e, "msg", None) or str(e)
        fail("%s: %s" % (type(e).__name__, text.strip().splitlines()[0] if text.strip() else "?"))
    finally:
        signal.alarm(0)
        if driver:
            driver.quit()
    failures = browser_check.failures
    if not failures:
        note("passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
