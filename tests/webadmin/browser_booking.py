#!/usr/bin/python3
"""A user books conferences in headless Chromium, in one session: logs in,
opens his conferences from the home page's tile and books the room twice
through the page's form, once from this minute for an hour of the domain's
local time (in ZONE), with invitees, and once on a day years ahead without.

    browser_booking.py BASE_URL ACCOUNT PASSWORD ROOM ZONE INVITEES [SHOT_DIR]

Prints "booked: START END" (the first booking's times as seconds since
1970, UTC), each row of the page's list of bookings as "booking: " lines
(cells joined by " | "), "FAIL: ..." per finding and "passed" when there is
none. Exit 0 when passed, 1 when not, 3 when selenium is missing.
"""

import datetime
import os
import sys
import zoneinfo

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, here)
import browser_check  # noqa: E402
import browser_user_pages  # noqa: E402
from browser_check import fail, note  # noqa: E402

DEADLINE = 120
TITLE = "Plan <b>&amp;"


def book(driver, room, date, start, end, title, invitees):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    form = driver.find_element(By.ID, "conf_form")
    Select(form.find_element(By.NAME, "room")).select_by_value(room)
    for name, value in (("name", title), ("date", date), ("start", start), ("end", end), ("emails", invitees)):
        field = form.find_element(By.NAME, name)
        field.clear()
        field.send_keys(value)
    old = driver.find_element(By.TAG_NAME, "html")
    form.find_element(By.NAME, "addconf").click()
    browser_user_pages.wait_for_new_page(driver, old)
    if driver.find_elements(By.ID, "conf_refused"):
        fail("the booking %s %s-%s was refused" % (date, start, end))


def check(driver, base, account, password, room, zone, invitees, shot_dir):
    from selenium.webdriver.common.by import By

    browser_user_pages.login(driver, base, account, password, "en")
    tiles = driver.find_elements(By.CSS_SELECTOR, ".tiles a[href='usr_conf.htm']")
    if not tiles:
        fail("the home page has no tile for the conferences")
        return
    old = driver.find_element(By.TAG_NAME, "html")
    tiles[0].click()
    browser_user_pages.wait_for_new_page(driver, old)
    browser_check.check_page(driver, "usr_conf.htm", "usr_conf.htm")

    # From this minute for an hour, within the local day.
    local = datetime.datetime.now(zoneinfo.ZoneInfo(zone)).replace(second=0, microsecond=0)
    end = min(local + datetime.timedelta(hours=1), local.replace(hour=23, minute=59))
    if end <= local:
        local -= datetime.timedelta(minutes=1)
    book(driver, room, local.strftime("%m/%d/%Y"), local.strftime("%H:%M"), end.strftime("%H:%M"), TITLE, invitees)
    note("booked: %d %d" % (local.timestamp(), end.timestamp()))
    book(driver, room, "05/17/2030", "2:00 PM", "15:00", "Later", "")
    browser_check.check_page(driver, "usr_conf.htm with bookings", "usr_conf.htm")
    browser_check.check_fits(driver, "booking", shot_dir)
    if driver.title == "owned":
        fail("the title ran as a script")
    for row in driver.find_elements(By.CSS_SELECTOR, "#conference_list tr"):
        cells = [" ".join(c.text.split()) for c in row.find_elements(By.TAG_NAME, "td")]
        if cells:
            note("booking: " + " | ".join(cells))


def main(argv):
    code = browser_check.begin(len(argv) in (7, 8), __doc__, DEADLINE)
    if code is not None:
        return code
    base, account, password, room, zone, invitees = argv[1].rstrip("/"), argv[2], argv[3], argv[4], argv[5], argv[6]
    shot_dir = argv[7] if len(argv) == 8 else ""
    return browser_check.drive(lambda driver: check(driver, base, account, password, room, zone, invitees, shot_dir))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
