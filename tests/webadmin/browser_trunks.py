#!/usr/bin/python3
"""A domain administrator sets up an outside line through the pages in
headless Chromium: logs in, adds a trunk that registers at a provider, adds
a dial plan whose entry sends numbers starting with 0 to that trunk, tests a
number with the plan's tester, makes the plan the domain's, and waits until
the trunk list shows the trunk registered.

    browser_trunks.py BASE_URL ACCOUNT PASSWORD REGISTRAR PROVIDER_ACCOUNT PROVIDER_PASSWORD NUMBER

Prints "FAIL: ..." per finding and "passed" when there is none; what the
pages show comes as "text: " and "tested: " lines. Exit 0 when passed, 1 when
not, 3 when selenium is missing.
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


def fill(form, fields):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
    for name, value in fields:
        element = form.find_element(By.NAME, name)
        if element.tag_name == "select":
            select = Select(element)
            if value.startswith("text:"):
                select.select_by_visible_text(value[5:])
            else:
                select.select_by_value(value)
        else:
            element.clear()
            element.send_keys(value)


def submit(driver, form_selector, fields, button):
    from selenium.webdriver.common.by import By
    form = driver.find_element(By.CSS_SELECTOR, form_selector)
    fill(form, fields)
    old = driver.find_element(By.TAG_NAME, "html")
    form.find_element(By.NAME, button).click()
    wait_for_new_page(driver, old)


def main_text(driver):
    from selenium.webdriver.common.by import By
    return " ".join(driver.find_element(By.TAG_NAME, "main").text.split())


def login(driver, base, account, password):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import Select, WebDriverWait

    driver.get(base + "/login.htm")
    WebDriverWait(driver, WAIT).until(expected_conditions.presence_of_element_located((By.NAME, "login_account")))
    driver.find_element(By.NAME, "login_account").send_keys(account)
    driver.find_element(By.NAME, "login_password").send_keys(password)
    Select(driver.find_element(By.NAME, "login_type")).select_by_value("domain")
    driver.find_element(By.CSS_SELECTOR, "form [type=submit]").click()
    WebDriverWait(driver, WAIT).until(lambda d: d.current_url.split("?")[0].endswith("/dom_index.htm"))


def set_up(driver, base, registrar, provider_account, provider_password, number):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    # The trunk.
    driver.get(base + "/dom_trunks.htm")
    browser_check.check_page(driver, "dom_trunks.htm", "dom_trunks.htm")
    submit(driver, "#add_trunk", [("name", "carrier"), ("type", "register"), ("reg_registrar", registrar),
                                  ("reg_account", provider_account), ("pass1", provider_password),
                                  ("pass2", provider_password), ("expires", "600")], "addtrunk")
    browser_check.check_page(driver, "dom_trunk_edit.htm", "dom_trunk_edit.htm")
    form = driver.find_element(By.ID, "trunk_form")
    if form.find_element(By.NAME, "name").get_attribute("value") != "carrier":
        fail("the trunk form does not show the new trunk")
    if form.find_element(By.NAME, "pass1").get_attribute("value") != "********":
        fail("the trunk form shows no password mask")
    if provider_password in driver.page_source:
        fail("the trunk form shows the provider password")

    # The dial plan and its entry.
    driver.get(base + "/dom_dialplans.htm")
    browser_check.check_page(driver, "dom_dialplans.htm", "dom_dialplans.htm")
    submit(driver, "#add_dial_plan", [("name", "outside")], "adddialplan")
    if "outside" not in main_text(driver):
        fail("the dial-plan list does not show the new plan")
    links = driver.find_elements(By.CSS_SELECTOR, "#dial_plan_list a[href*='dom_dialplan_edit.htm?dialplan=']")
    if not links:
        fail("the dial-plan list links no editor")
        return
    links[0].click()
    WebDriverWait(driver, WAIT).until(lambda d: "dom_dialplan_edit.htm" in d.current_url)
    browser_check.check_page(driver, "dom_dialplan_edit.htm", "dom_dialplan_edit.htm")
    submit(driver, "#dial_plan_form", [("dpa0", "10"), ("dpb0", "text:carrier"), ("dpc0", "0*"), ("dpd0", "0*")],
           "savedial")
    patterns = [e.get_attribute("value") for e in driver.find_elements(By.CSS_SELECTOR, "input[name^='dpc']")]
    if "0*" not in patterns:
        fail("the grid does not show the saved entry: %s" % patterns)

    # The tester: which entry takes the number, and through which trunk.
    field = driver.find_element(By.ID, "test_input")
    field.clear()
    field.send_keys(number)
    driver.find_element(By.CSS_SELECTOR, "#test_form [type=submit]").click()
    WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "test_result").text.strip() != "")
    tested = driver.find_element(By.ID, "test_result").text.strip()
    note("tested: " + tested)
    if "carrier" not in tested or ("sip:%s@" % number) not in tested:
        fail("the tester does not send %s through carrier: %s" % (number, tested))

    # The domain's plan.
    driver.get(base + "/dom_dialplans.htm")
    submit(driver, "#default_plan", [("default_dialplan", "text:outside")], "editdomain")

    # The trunk list shows the trunk registered at the provider.
    driver.get(base + "/dom_trunks.htm")

    def registered(d):
        d.refresh()
        rows = [r.text for r in d.find_elements(By.CSS_SELECTOR, "#trunk_list tbody tr") if "carrier" in r.text]
        return rows and "200" in rows[0]
    try:
        WebDriverWait(driver, WAIT, poll_frequency=0.5).until(registered)
    except Exception:
        fail("the trunk list does not show carrier registered")
    note("text: " + main_text(driver))


def main(argv):
    code = browser_check.begin(len(argv) >= 8, __doc__, DEADLINE)
    if code is not None:
        return code
    base = argv[1].rstrip("/")
    driver = None
    try:
        driver = browser_check.start_browser()
        login(driver, base, argv[2], argv[3])
        set_up(driver, base, argv[4], argv[5], argv[6], argv[7])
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
