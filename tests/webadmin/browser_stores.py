#!/usr/bin/python3
"""The administrator's maintenance, music-on-hold and address-book pages in
headless Chromium, as an administrator uses them: log in, download the backup
from the maintenance page's link, upload a music-on-hold WAV file through its
form, open the domain and add an entry to its address book.

    browser_stores.py BASE_URL PASSWORD DOMAIN_ID WAV_FILE [SHOT_DIR]

Prints "FAIL: ..." per finding and "passed" when there is none. Exit 0 when
passed, 1 when not, 3 when selenium is missing.
"""

import os
import signal
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import browser_check  # noqa: E402
import browser_setup  # noqa: E402
from browser_check import fail, note  # noqa: E402

DEADLINE = 150

# What the page's backup link leads to: fetched as the browser would follow
# it, with the session's cookie; its size and whether it is a tar archive.
FETCH_LINK = """
const done = arguments[arguments.length - 1];
const link = document.getElementById('download_backup');
if (!link) { done({error: 'no backup link'}); return; }
fetch(link.href, {credentials: 'same-origin', cache: 'no-store'})
    .then(r => r.arrayBuffer().then(b => {
        // A tar archive: whole 512-byte blocks, the first a header whose
        // name is text and whose checksum field is octal digits.
        const head = new Uint8Array(b, 0, Math.min(512, b.byteLength));
        const name = new TextDecoder().decode(head.slice(0, 100)).split('\0')[0];
        const sum = new TextDecoder().decode(head.slice(148, 154));
        done({status: r.status, size: b.byteLength, name: name, tar: b.byteLength % 512 === 0 && /^[0-7 ]+$/.test(sum),
              type: r.headers.get('Content-Type')});
    }))
    .catch(err => done({error: String(err)}));
"""


def walk(driver, base, domain, wav, shot_dir):
    from selenium.webdriver.common.by import By

    driver.get(base + "/reg_system.htm")
    browser_check.check_page(driver, "reg_system.htm", "reg_system.htm")
    got = driver.execute_async_script(FETCH_LINK)
    if got.get("error"):
        fail("backup: %s" % got["error"])
    elif got["status"] != 200 or got["size"] < 1024 or not got["tar"] or not got["name"]:
        fail("backup: status %s, %s bytes, first member %r" % (got["status"], got["size"], got["name"]))
    else:
        note("backup: %d bytes of %s, first member %s" % (got["size"], got["type"], got["name"]))

    driver.get(base + "/reg_moh.htm")
    browser_check.check_page(driver, "reg_moh.htm", "reg_moh.htm")
    form = driver.find_element(By.ID, "moh_form")
    form.find_element(By.NAME, "upload").send_keys(wav)
    browser_setup.submit(driver, "#moh_form", [("name", "Browser music"), ("file", "browser.wav")], "savemoh")
    browser_check.check_page(driver, "reg_moh.htm", "reg_moh.htm")
    if not driver.find_elements(By.ID, "moh_saved"):
        fail("the music-on-hold page does not say the upload was saved")
    if "Browser music" not in browser_setup.main_text(driver):
        fail("the music-on-hold list does not show the new source")
    if shot_dir:
        browser_check.check_fits(driver, "reg_moh", shot_dir)

    driver.get(base + "/reg_domains.htm?gotodomain=" + domain)
    driver.get(base + "/dom_adrbook.htm")
    browser_check.check_page(driver, "dom_adrbook.htm", "dom_adrbook.htm")
    browser_setup.submit(driver, "#entry_form",
                         [("first", "Bea"), ("last", "Browser"), ("number", "5550199"), ("speed", "*19")], "addadrbook")
    browser_check.check_page(driver, "dom_adrbook.htm", "dom_adrbook.htm")
    table = driver.find_element(By.ID, "adrbook_list").text
    note("text: " + " ".join(table.split()))
    if "5550199" not in table or "Browser" not in table:
        fail("the address book does not list the new entry")
    if shot_dir:
        browser_check.check_fits(driver, "dom_adrbook", shot_dir)
    for page in ("reg_certificate.htm", "reg_access.htm", "reg_texts.htm"):
        driver.get(base + "/" + page)
        browser_check.check_page(driver, page, page)


def main(argv):
    code = browser_check.begin(len(argv) >= 5, __doc__, DEADLINE)
    if code is not None:
        return code
    base, password, domain, wav = argv[1].rstrip("/"), argv[2], argv[3], argv[4]
    shot_dir = argv[5] if len(argv) > 5 else None
    driver = None
    try:
        driver = browser_check.start_browser()
        browser_setup.login(driver, base, password)
        walk(driver, base, domain, wav, shot_dir)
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
