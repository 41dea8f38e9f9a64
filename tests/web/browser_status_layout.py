#!/usr/bin/python3
"""The system status page's registrations table in headless Chromium, in
German on a laptop screen: every column as wide as its longest word (no
heading or address broken inside a word), and the page not taller than the
rows need.

    browser_status_layout.py BASE_URL ADMIN_PASSWORD ROWS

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

# Per cell of the table: its words and the lines its text takes.
MEASURE = """
var out = [];
document.querySelectorAll('#registrations th, #registrations td').forEach(function (cell) {
    var text = cell.innerText.trim();
    if (!text)
        return;
    var range = document.createRange();
    range.selectNodeContents(cell);
    var tops = {};
    Array.prototype.forEach.call(range.getClientRects(), function (r) { if (r.width > 0) tops[Math.round(r.top)] = 1; });
    out.push([cell.tagName, text, text.split(/\\s+/).length, Object.keys(tops).length]);
});
return out;
"""


def run(driver, base, password, rows):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import Select, WebDriverWait

    driver.set_window_size(1280, 800)
    driver.get(base + "/login.htm")
    WebDriverWait(driver, WAIT).until(expected_conditions.presence_of_element_located((By.NAME, "login_account")))
    driver.find_element(By.NAME, "login_account").send_keys("admin")
    driver.find_element(By.NAME, "login_password").send_keys(password)
    Select(driver.find_element(By.NAME, "login_type")).select_by_value("system")
    Select(driver.find_element(By.NAME, "lang")).select_by_value("de")
    driver.find_element(By.CSS_SELECTOR, "form [type=submit]").click()
    WebDriverWait(driver, WAIT).until(lambda d: "login.htm" not in d.current_url)
    driver.get(base + "/reg_status.htm")
    WebDriverWait(driver, WAIT).until(expected_conditions.presence_of_element_located((By.ID, "registrations")))
    cells = driver.execute_script(MEASURE)
    shown = sum(1 for c in cells if c[0] == "TD") // 4
    if shown != rows:
        fail("the table shows %d registrations, not %d" % (shown, rows))
    for tag, text, words, lines in cells:
        if lines > words:
            fail("%s %r takes %d lines for %d words: broken inside a word" % (tag.lower(), text, lines, words))
    height = driver.execute_script("return document.documentElement.scrollHeight")
    note("page height %d pixels for %d registrations" % (height, rows))
    if height > 1600:
        fail("the page is %d pixels tall for %d registrations" % (height, rows))


def main(argv):
    code = browser_check.begin(len(argv) == 4, __doc__, DEADLINE)
    if code is not None:
        return code
    return browser_check.drive(lambda driver: run(driver, argv[1].rstrip("/"), argv[2], int(argv[3])))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
