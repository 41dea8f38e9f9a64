#!/usr/bin/python3
"""Tables of the pages in headless Chromium on a laptop screen (1280 px):
every cell as wide as its longest word (no heading, address, e-mail address
or duration broken inside a word), and a page not taller than its rows need.

    browser_status_layout.py BASE_URL CHECKS

CHECKS is a JSON list; each check logs in ("account", "password",
"login_type", "lang"), opens "page", presses "click" (a CSS selector) when
given, waits for at least "rows" rows in the tbody of "table" (a CSS
selector) and measures that table's cells; "max_height" bounds the page.

Prints one line per finding ("FAIL: ...") and exits 0 when there is none,
1 when there is, 3 when selenium is missing.
"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import browser_check  # noqa: E402
from browser_check import fail, note  # noqa: E402

DEADLINE = 120
WAIT = 30

# Per cell of the table: its words and the lines its text takes.
MEASURE = """
var out = [];
document.querySelectorAll(arguments[0]).forEach(function (cell) {
    var text = cell.innerText.trim();
    if (!text)
        return;
    // The lines of its text alone: an icon beside the words is no line.
    var tops = {};
    var walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    for (var node = walker.nextNode(); node; node = walker.nextNode()) {
        var range = document.createRange();
        range.selectNodeContents(node);
        Array.prototype.forEach.call(range.getClientRects(), function (r) { if (r.width > 0) tops[Math.round(r.top)] = 1; });
    }
    out.push([cell.tagName, text, text.split(/\\s+/).length, Object.keys(tops).length]);
});
return out;
"""


def log_in(driver, base, check):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import Select, WebDriverWait

    driver.delete_all_cookies()
    driver.get(base + "/login.htm")
    WebDriverWait(driver, WAIT).until(expected_conditions.presence_of_element_located((By.NAME, "login_account")))
    driver.find_element(By.NAME, "login_account").send_keys(check["account"])
    driver.find_element(By.NAME, "login_password").send_keys(check["password"])
    Select(driver.find_element(By.NAME, "login_type")).select_by_value(check["login_type"])
    Select(driver.find_element(By.NAME, "lang")).select_by_value(check["lang"])
    driver.find_element(By.CSS_SELECTOR, "form [type=submit]").click()
    WebDriverWait(driver, WAIT).until(lambda d: "login.htm" not in d.current_url)


def run(driver, base, checks):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait

    driver.set_window_size(1280, 800)
    for check in checks:
        what = "%s (%s)" % (check["page"], check["lang"])
        log_in(driver, base, check)
        driver.get(base + "/" + check["page"])
        table = check["table"]
        WebDriverWait(driver, WAIT).until(expected_conditions.presence_of_element_located((By.CSS_SELECTOR, table)))
        if check.get("click"):
            driver.find_element(By.CSS_SELECTOR, check["click"]).click()
            WebDriverWait(driver, WAIT).until(
                lambda d: d.execute_script("return document.readyState") == "complete")
        rows = check.get("rows", 1)
        end = time.monotonic() + WAIT
        shown = 0
        while time.monotonic() < end:
            shown = len(driver.find_elements(By.CSS_SELECTOR, table + " tbody tr"))
            if shown >= rows:
                break
            time.sleep(0.2)
        if shown < rows:
            fail("%s: the table shows %d rows, not %d" % (what, shown, rows))
            continue
        cells = driver.execute_script(MEASURE, table + " th, " + table + " td")
        for tag, text, words, lines in cells:
            if lines > words:
                fail("%s: %s %r takes %d lines for %d words: broken inside a word"
                     % (what, tag.lower(), text, lines, words))
        height = driver.execute_script("return document.documentElement.scrollHeight")
        note("%s: page height %d pixels for %d rows" % (what, height, shown))
        if check.get("max_height") and height > check["max_height"]:
            fail("%s: the page is %d pixels tall for %d rows" % (what, height, shown))


def main(argv):
    code = browser_check.begin(len(argv) == 3, __doc__, DEADLINE)
    if code is not None:
        return code
    checks = json.loads(argv[2])
    return browser_check.drive(lambda driver: run(driver, argv[1].rstrip("/"), checks))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
