#!/usr/bin/python3
"""A user manages his recordings in headless Chromium, in one session: logs
in, opens his mailbox page from the menu, finds the greeting KEY there, plays
it (the link's address answers a WAV file), uploads his recorded name from
the file NAME_WAV through the page's form, and deletes the greeting with its
button, confirming the question.

    browser_recordings.py BASE_URL ACCOUNT PASSWORD KEY NAME_WAV [SHOT_DIR]

Prints "recording: KEY present|absent" for each row of the page's table
after each step ("step: ..." before), "played: STATUS TYPE BYTES", the
page's answer as "answer: ...", "FAIL: ..." per finding and "passed" when
there is none. Exit 0 when passed, 1 when not, 3 when selenium is missing.
"""

import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "support"))
sys.path.insert(0, here)
import browser_check  # noqa: E402
import browser_user_pages  # noqa: E402
from browser_check import fail, note  # noqa: E402

DEADLINE = 120
WAIT = 30


def rows(driver, step):
    from selenium.webdriver.common.by import By
    note("step: " + step)
    found = driver.find_elements(By.CSS_SELECTOR, "#recordings tr")
    if not found:
        fail("%s: the page lists no recordings" % step)
    for row in found:
        state = row.find_element(By.TAG_NAME, "td").get_attribute("class")
        note("recording: %s %s" % (row.get_attribute("id").replace("recording_", ""), state))


def answer(driver):
    from selenium.webdriver.common.by import By
    shown = driver.find_elements(By.ID, "form_message")
    note("answer: " + (" ".join(shown[0].text.split()) if shown else "(none)"))


def check(driver, base, account, password, key, name_wav, shot_dir):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait

    browser_user_pages.login(driver, base, account, password, "en")
    if not browser_user_pages.open_from_menu(driver, "usr_mailbox.htm", shot_dir):
        return
    rows(driver, "opened")

    # The play link fetches the recording as the browser would play it.
    links = driver.find_elements(By.ID, "play_" + key)
    if not links:
        fail("no play link for " + key)
        return
    played = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch(arguments[0], {credentials: 'same-origin'}).then(r => r.arrayBuffer().then(b => "
        "done([r.status, r.headers.get('Content-Type'), b.byteLength, "
        "String.fromCharCode(...new Uint8Array(b.slice(0, 4)))])))"
        ".catch(e => done([0, String(e), 0, '']));",
        links[0].get_attribute("href"))
    note("played: %s %s %s %s" % tuple(played))

    # The recorded name, through the page's own form.
    driver.find_element(By.CSS_SELECTOR, "#recordings input[type=file][name=name]").send_keys(name_wav)
    old = driver.find_element(By.TAG_NAME, "html")
    driver.find_element(By.CSS_SELECTOR, "#recordings_form [name=editfiles]").click()
    browser_user_pages.wait_for_new_page(driver, old)
    answer(driver)
    rows(driver, "uploaded")

    # Deleted by its button, once the question is confirmed.
    old = driver.find_element(By.TAG_NAME, "html")
    driver.find_element(By.ID, "delete_" + key).click()
    WebDriverWait(driver, WAIT).until(expected_conditions.alert_is_present())
    driver.switch_to.alert.accept()
    browser_user_pages.wait_for_new_page(driver, old)
    answer(driver)
    rows(driver, "deleted")
    browser_check.check_page(driver, "usr_mailbox.htm after the deletion", "usr_mailbox.htm")


def main(argv):
    code = browser_check.begin(len(argv) in (6, 7), __doc__, DEADLINE)
    if code is not None:
        return code
    base, account, password, key, name_wav = argv[1].rstrip("/"), argv[2], argv[3], argv[4], argv[5]
    shot_dir = argv[6] if len(argv) == 7 else ""
    return browser_check.drive(lambda driver: check(driver, base, account, password, key, name_wav, shot_dir))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
