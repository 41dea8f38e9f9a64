#!/usr/bin/python3
"""Logs in to the daemon's web pages in headless Chromium and checks the page
reached: the browser logged no error, every resource the pages load answered
200, the template left no directive behind, and the page fits a laptop and a
phone screen.

    browser_check.py [--also=PAGE,PAGE...] BASE_URL ACCOUNT PASSWORD LOGIN_TYPE LANGUAGE EXPECTED_PAGE [SHOT_DIR]

With --also, each further page is then opened in the logged-in session and
checked like the first one.

LANGUAGE is chosen in the login form; the page reached must be in it.

Prints one line per finding ("FAIL: ...") and exits 0 when there is none,
1 when there is, 3 when selenium is missing. Every wait has a deadline; the
whole run stops itself after DEADLINE seconds. It makes itself the leader of
a process group, so that a caller that must give up can end the browser and
its driver with it.
"""

import json
import os
import signal
import sys

DEADLINE = 145  # seconds for the whole run, below the caller's own deadline
WAIT = 30  # seconds for one page or script

failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text, flush=True)


def note(text):
    print(text, flush=True)


class Timeout(Exception):
    pass


def on_alarm(signum, frame):
    raise Timeout("the check did not finish within %d seconds" % DEADLINE)


def begin(arguments_fit, doc, deadline):
    """The start every check script shares: its arguments, selenium, a process
    group of its own (a time-out then ends the browser with it) and its
    deadline. None to go on, else the exit code."""
    if not arguments_fit:
        print(doc, file=sys.stderr)
        return 2
    try:
        import selenium  # noqa: F401
    except ImportError:
        print("FAIL: selenium is not installed: install the Debian package python3-selenium "
              "(make test installs it)", flush=True)
        return 3
    os.setpgid(0, 0)
    signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(deadline)
    return None


def start_browser():
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in (
        "--headless=new",
        "--no-sandbox",  # tests run as root
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-extensions",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--password-store=basic",
        "--window-size=1280,900",
    ):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    # A browser that a loaded machine starts too slowly for its driver is
    # started again, a few times, within the run's deadline.
    for attempt in range(3):
        service = Service(executable_path="/usr/bin/chromedriver", log_path=os.devnull)
        try:
            driver = webdriver.Chrome(service=service, options=options)
            break
        except WebDriverException as e:
            if attempt == 2:
                raise
            note("the browser did not start (%s), trying again" % (e.msg or "").strip().splitlines()[0:1])
    driver.set_page_load_timeout(WAIT)
    driver.set_script_timeout(WAIT)
    return driver


def severe_console_entries(driver):
    return [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]


def failed_responses(driver):
    """Every response of the pages so far with a status of 400 or above, or
    a request that failed outright."""
    bad = []
    urls = {}
    for entry in driver.get_log("performance"):
        try:
            message = json.loads(entry["message"])["message"]
        except (KeyError, ValueError):
            continue
        method = message.get("method")
        params = message.get("params", {})
        if method == "Network.requestWillBeSent":
            urls[params.get("requestId")] = params.get("request", {}).get("url", "?")
        elif method == "Network.responseReceived":
            response = params.get("response", {})
            if response.get("status", 0) >= 400:
                bad.append("%s answered %s" % (response.get("url"), response.get("status")))
        elif method == "Network.loadingFailed":
            if params.get("canceled"):
                continue
            bad.append("%s failed: %s" % (urls.get(params.get("requestId"), "?"), params.get("errorText")))
    return bad


# Fetches every stylesheet, icon, script and image that the page names and
# reports the status of each; also whether each image decoded.
FETCH_RESOURCES = """
const done = arguments[arguments.length - 1];
const urls = new Set();
document.querySelectorAll('link[href]').forEach(e => urls.add(e.href));
document.querySelectorAll('script[src]').forEach(e => urls.add(e.src));
document.querySelectorAll('img[src]').forEach(e => urls.add(e.src));
const broken = [];
document.querySelectorAll('img').forEach(e => {
    if (!e.complete || e.naturalWidth === 0) broken.push(e.getAttribute('src'));
});
Promise.all([...urls].map(u => fetch(u, {credentials: 'same-origin', cache: 'no-store'})
        .then(r => [u, r.status]).catch(err => [u, String(err)])))
    .then(statuses => done({statuses: statuses, broken: broken}));
"""


def check_page(driver, label, expected_page):
    path = driver.current_url.split("?")[0].rsplit("/", 1)[-1]
    if path != expected_page:
        fail("%s: the browser is at %s, not at %s" % (label, driver.current_url, expected_page))
        return
    for e in severe_console_entries(driver):
        fail("%s: console error: %s" % (label, e.get("message")))
    for b in failed_responses(driver):
        fail("%s: %s" % (label, b))
    result = driver.execute_async_script(FETCH_RESOURCES)
    if not result["statuses"]:
        fail("%s: the page names no resource at all" % label)
    for url, status in result["statuses"]:
        if status != 200:
            fail("%s: %s answered %s" % (label, url, status))
    for src in result["broken"]:
        fail("%s: the image %s did not load" % (label, src))
    source = driver.page_source
    for directive in ("{ssi", "{lng", "{loop"):
        if directive in source:
            fail("%s: the page still holds %s" % (label, directive))
    if not driver.execute_script("return document.title.trim().length > 0"):
        fail("%s: the page has no title" % label)
    if not driver.execute_script("return !!document.querySelector('link[rel=stylesheet]') && "
                                 "document.styleSheets.length > 0 && "
                                 "getComputedStyle(document.body).marginTop === '0px'"):
        fail("%s: the style sheet is not applied" % label)
    note("%s: %d resources checked" % (label, len(result["statuses"])))


def check_fits(driver, label, shot_dir):
    """The page needs no sideways scrolling at a laptop's and a phone's width."""
    for name, width, height in (("laptop", 1280, 800), ("phone", 390, 844)):
        driver.set_window_size(width, height)
        wide = driver.execute_script(
            "return [document.documentElement.scrollWidth, window.innerWidth]")
        if wide[0] > wide[1] + 1:
            fail("%s: on a %s screen the page is %dpx wide in a %dpx window" % (label, name, wide[0], wide[1]))
        if shot_dir:
            driver.save_screenshot(os.path.join(shot_dir, "%s-%s.png" % (label, name)))
    driver.set_window_size(1280, 900)


def run(base, account, password, login_type, language, expected_page, shot_dir, also=()):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import Select, WebDriverWait

    driver = start_browser()
    try:
        driver.get(base + "/login.htm")
        WebDriverWait(driver, WAIT).until(expected_conditions.presence_of_element_located((By.NAME, "login_account")))
        check_page(driver, "login.htm", "login.htm")
        check_fits(driver, "login", shot_dir)

        driver.find_element(By.NAME, "login_account").send_keys(account)
        driver.find_element(By.NAME, "login_password").send_keys(password)
        Select(driver.find_element(By.NAME, "login_type")).select_by_value(login_type)
        Select(driver.find_element(By.NAME, "lang")).select_by_value(language)
        driver.find_element(By.CSS_SELECTOR, "form [type=submit]").click()
        try:
            WebDriverWait(driver, WAIT).until(
                lambda d: d.current_url.split("?")[0].endswith("/" + expected_page)
                and d.execute_script("return document.readyState") == "complete")
        except Exception:
            fail("the login did not reach %s within %d seconds: at %s" % (expected_page, WAIT, driver.current_url))
            return
        check_page(driver, expected_page, expected_page)
        if not driver.find_elements(By.CSS_SELECTOR, "nav.menu a.top_nav"):
            fail("%s: the page has no menu" % expected_page)
        shown = driver.execute_script("return document.documentElement.lang")
        if shown != language:
            fail("%s: the page is in the language %r, not in %r chosen at the login" % (expected_page, shown, language))
        text = driver.execute_script("return document.querySelector('main').innerText")
        note("text: " + " ".join(text.split()))
        check_fits(driver, expected_page.split(".")[0], shot_dir)
        for page in also:
            driver.get(base + "/" + page)
            try:
                WebDriverWait(driver, WAIT).until(lambda d: d.execute_script("return document.readyState") == "complete")
            except Exception:
                fail("%s did not load within %d seconds" % (page, WAIT))
                continue
            check_page(driver, page, page)
            text = driver.execute_script("var m = document.querySelector('main'); return m ? m.innerText : ''")
            note("text of %s: %s" % (page, " ".join(text.split())))
            check_fits(driver, page.split(".")[0], shot_dir)
    finally:
        driver.quit()


def drive(check):
    """Runs check(driver) in a browser of its own, every failure of the
    browser or its driver a finding; the exit code of a check script."""
    driver = None
    try:
        driver = start_browser()
        check(driver)
    except Timeout as e:
        fail(str(e))
    except Exception as e:  # the browser or its driver gave up
        text = getattr(e, "msg", None) or str(e)
        fail("%s: %s" % (type(e).__name__, text.strip().splitlines()[0] if text.strip() else "?"))
    finally:
        signal.alarm(0)
        if driver:
            driver.quit()
    if not failures:
        note("passed")
    return 1 if failures else 0


def main(argv):
    also = []
    while len(argv) > 1 and argv[1].startswith("--also="):
        also += [p for p in argv[1][len("--also="):].split(",") if p]
        argv = argv[:1] + argv[2:]
    code = begin(len(argv) in (7, 8), __doc__, DEADLINE)
    if code is not None:
        return code
    base, account, password, login_type, language, expected_page = argv[1:7]
    shot_dir = argv[7] if len(argv) == 8 else ""
    try:
        run(base.rstrip("/"), account, password, login_type, language, expected_page, shot_dir, also)
    except Timeout as e:
        fail(str(e))
    except Exception as e:  # the browser or its driver gave up
        text = getattr(e, "msg", None) or str(e)
        fail("%s: %s" % (type(e).__name__, text.strip().splitlines()[0] if text.strip() else "?"))
    finally:
        signal.alarm(0)
    if not failures:
        note("passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
