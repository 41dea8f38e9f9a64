#!/usr/bin/python3
"""Walks the pages of one role in headless Chromium: logs in through the
login form, opens the home page and then, breadth first, every page of the
daemon that a link on a page reached leads to (the header menu, the tiles,
the sub-menus, the lists), once in English and once in German.

    browser_walk.py [--data=NAME,...] BASE_URL ROLE ACCOUNT PASSWORD LOGIN_TYPE HOME DICT_TXT SHOT_DIR

On every page it reports, one "FAIL: ..." line each:
- a console error of the browser;
- a response of 400 or above, the page's own or of a resource it loads
  (style sheet, script, image), and an image that did not decode;
- a link to a file of the daemon that answers 400 or above;
- a template directive left in the page, an element whose text is empty
  (a dictionary item without text: heading, legend, label, table head,
  button, link), a field without a label, a page without title, a page not
  in the session's language;
- in German, a text of the page's frame (title, headings, legends, labels,
  table heads, buttons, menus) that is the same as on the English page,
  unless dict.txt gives that text the same in both languages (or it is the
  product's name, or one of the names of the data given with --data);
- an event handler that calls a function the page does not define;
- a page wider than a phone's screen;
- in a table, a raw SIP value (";tag=", "+sip.instance", "<sip:") or an
  internal field name ("user_agent", "ivr_type=").
Then, in English, it posts each form that saves or adds (unchanged, as
found) once per kind and reports:
- a POST answered otherwise than with a redirect (a reload would post again);
- a page after the post that says nothing about it (no #form_message);
- a message still shown when the page is loaded again, or on the home page.
The main pages (home, header menu, tiles) are saved as
SHOT_DIR/ROLE-LANGUAGE-PAGE.png. Logout and links that change state
(deleting, adding, registering) are not followed.

Exit 0 when there is no finding, 1 when there is, 3 when selenium is missing.
Every wait has a deadline, and the whole run stops after DEADLINE seconds.
"""

import os
import re
import signal
import sys
import time
from collections import deque
from urllib.parse import parse_qsl, urljoin, urlsplit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import browser_check  # noqa: E402
from browser_check import fail, note  # noqa: E402

DEADLINE = 330  # both languages and the posts, below the caller's own deadline (350 s) and the test's (380 s)
WAIT = 30
MAX_PAGES = 80  # per language: a list with many rows is not walked row by row
MAX_PER_PATH = 2  # the same page with other query strings
LANGUAGES = ("en", "de")

# Query keys of links that change something: followed by a browser, they
# would delete, add or register.
ACTION_KEY = re.compile(r"(del|delete|add|remove|reg|sync|clear|reset|restart|reboot|logout|button)", re.I)
ACTION_KEYS = {"da", "bc", "bd", "dest"}
LOGOUT_PAGES = {"login.htm", "logout.htm", "pac_logout.htm"}

# Everything a page shows about itself, read in one script.
PAGE_FACTS = r"""
const text = e => (e.innerText || e.textContent || '').replace(/\s+/g, ' ').trim();
const own = e => [...e.childNodes].filter(n => n.nodeType === 3).map(n => n.textContent)
    .join(' ').replace(/\s+/g, ' ').trim();
const where = e => {
    let s = e.tagName.toLowerCase();
    if (e.id) s += '#' + e.id;
    else if (e.name) s += '[name=' + e.name + ']';
    else if (e.className && typeof e.className === 'string') s += '.' + e.className.split(' ')[0];
    const p = e.closest('form,fieldset,table,nav,header,main');
    return (p && p !== e ? p.tagName.toLowerCase() + ' ' : '') + s;
};
const facts = {lang: document.documentElement.lang, title: document.title.trim(), empty: [], unlabelled: [],
    frame: [], links: [], width: [document.documentElement.scrollWidth, window.innerWidth],
    source: document.documentElement.outerHTML};
const named = e => text(e) || e.getAttribute('aria-label') || e.getAttribute('title') ||
    [...e.querySelectorAll('img[alt]')].map(i => i.alt).join('').trim() ||
    (e.querySelector('input,select,textarea') ? 'field' : '');
document.querySelectorAll('h1,h2,h3,legend,label,th,button,caption,summary,a[href]').forEach(e => {
    if (!named(e)) facts.empty.push(where(e));
});
document.querySelectorAll('input[type=submit],input[type=button],input[type=reset]').forEach(e => {
    if (!(e.value || '').trim()) facts.empty.push(where(e));
});
document.querySelectorAll('input,select,textarea').forEach(e => {
    const type = (e.getAttribute('type') || '').toLowerCase();
    if (['hidden', 'submit', 'button', 'reset', 'image'].includes(type)) return;
    const labelled = (e.labels && e.labels.length && [...e.labels].some(l => text(l))) ||
        (e.getAttribute('aria-label') || '').trim() || e.getAttribute('aria-labelledby') ||
        (e.getAttribute('title') || '').trim();
    if (!labelled) facts.unlabelled.push(where(e));
});
facts.frame.push(['title', document.title.trim()]);
document.querySelectorAll('h1,h2,h3,legend,th,button,caption,summary,nav a,.tiles strong,.tiles span,p.lead')
    .forEach(e => facts.frame.push([where(e), text(e)]));
document.querySelectorAll('label').forEach(e => facts.frame.push([where(e), own(e)]));
document.querySelectorAll('input[type=submit],input[type=button]').forEach(e => facts.frame.push([where(e), e.value]));
document.querySelectorAll('a[href]').forEach(e => facts.links.push(e.href));
// A handler that calls a function the page does not define fails only when
// clicked, and a link then goes on without its question.
facts.handlers = [];
document.querySelectorAll('[onclick],[onchange],[onsubmit]').forEach(e => {
    for (const a of ['onclick', 'onchange', 'onsubmit']) {
        const code = e.getAttribute(a);
        if (!code) continue;
        for (const m of code.matchAll(/(?:^|[^.\w])([A-Za-z_]\w*)\s*\(/g))
            if (!['return', 'if', 'confirm', 'alert', 'prompt'].includes(m[1]) && typeof window[m[1]] !== 'function')
                facts.handlers.push(where(e) + ' ' + a + ' calls ' + m[1] + '()');
    }
});
facts.product = text(document.querySelector('.product') || document.createElement('i'));
// What a table shows that an administrator cannot read: SIP as on the wire,
// the names of fields as the code has them.
facts.raw = [];
document.querySelectorAll('table:not([role=presentation]) th, table:not([role=presentation]) td').forEach(e => {
    const t = own(e) || (e.children.length ? '' : text(e));
    if (/;tag=|\+sip\.instance|<sips?:|\b[a-z]+_[a-z_]+\b(?!\.)|\b[a-z_]+=[^\s]/.test(t) && !e.querySelector('input,select,textarea'))
        facts.raw.push(where(e) + ': ' + t.slice(0, 60));
});
// The forms a walk may post as they stand: they save or add, never delete,
// stop or send anything away.
facts.forms = [];
document.querySelectorAll('form').forEach((f, index) => {
    if ((f.getAttribute('method') || 'get').toLowerCase() !== 'post' || f.id === 'post_action' || f.hidden) return;
    const names = [...f.elements].map(e => e.name || '').filter(n => n);
    const submit = f.querySelector('[type=submit][name],[type=image][name]');
    const key = submit ? submit.name : '';
    if (!/^(save|editaccount|editdomain|editdomainname|savedial|savetrunk|addacc|adddomain|addtrunk|adddialplan|addaccess|setrates|templates|translation)$/.test(key)) return;
    if (names.some(n => /del|remove|restart|shutdown|stop|upgrade|reboot|clear|midnight|upload|restore|dump|getconfig|loadcore|import|savetar|savepnp|logout|black|white|disable|enable|login/.test(n))) return;
    facts.forms.push([index, key]);
});
return facts;
"""

# The page's width in the window's, and the innermost elements that reach
# beyond the window: what to fix when the page is too wide.
WIDEST = r"""
const w = window.innerWidth;
const over = [...document.querySelectorAll('body *')].filter(e => e.getBoundingClientRect().right > w + 1 &&
    ![...e.children].some(c => c.getBoundingClientRect().right > w + 1));
return [document.documentElement.scrollWidth, w, over.slice(0, 3).map(e => e.tagName.toLowerCase() +
    (e.id ? '#' + e.id : e.getAttribute('name') ? '[name=' + e.getAttribute('name') + ']' : '')).join(', ')];
"""

FETCH_NEW_RESOURCES = """
const done = arguments[arguments.length - 1];
const known = new Set(arguments[0]);
const urls = new Set();
document.querySelectorAll('link[href]').forEach(e => urls.add(e.href));
document.querySelectorAll('script[src]').forEach(e => urls.add(e.src));
document.querySelectorAll('img[src]').forEach(e => urls.add(e.src));
const broken = [];
document.querySelectorAll('img').forEach(e => {
    if (!e.complete || e.naturalWidth === 0) broken.push(e.getAttribute('src'));
});
Promise.all([...urls].filter(u => !known.has(u)).map(u => fetch(u, {credentials: 'same-origin', cache: 'no-store'})
        .then(r => [u, r.status]).catch(err => [u, String(err)])))
    .then(statuses => done({statuses: statuses, broken: broken}));
"""

FETCH_STATUS = """
const done = arguments[arguments.length - 1];
fetch(arguments[0], {credentials: 'same-origin', cache: 'no-store', redirect: 'manual'})
    .then(r => done(r.type === 'opaqueredirect' ? 302 : r.status)).catch(err => done(String(err)));
"""


def load_same_in_both(dict_txt):
    """The texts dict.txt gives the same in English and in German (names of
    products and protocols, words both languages share)."""
    same = set()
    try:
        with open(dict_txt, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except OSError as e:
        fail("cannot read %s: %s" % (dict_txt, e))
        return same
    header = lines[0].rstrip("\r").split("\t")
    try:
        en, de = header.index("en"), header.index("de")
    except ValueError:
        fail("dict.txt has no en and de columns")
        return same
    for line in lines[1:]:
        cells = line.rstrip("\r").split("\t")
        if len(cells) > max(en, de) and cells[en] and cells[en] == cells[de]:
            same.add(cells[en].strip())
    return same


spent = {}
last_phase = [time.monotonic()]
posted = {}  # (page, submit name) -> (url, form index): the forms to post

SUBMIT = r"""
const f = document.forms[arguments[0]];
const k = document.createElement('input');
k.type = 'hidden'; k.name = arguments[1]; k.value = '1';
f.appendChild(k);
HTMLFormElement.prototype.submit.call(f);
"""

MESSAGE = "const m = document.getElementById('form_message'); return m ? m.textContent.trim() : null;"


def phase(name):
    """Adds the time since the last phase to name's total."""
    now = time.monotonic()
    spent[name] = spent.get(name, 0.0) + now - last_phase[0]
    last_phase[0] = now


def page_name(url):
    return urlsplit(url).path.rsplit("/", 1)[-1]


def harmless(url, origin):
    """A link to the daemon that neither logs out nor changes anything."""
    parts = urlsplit(url)
    if parts.scheme + "://" + parts.netloc != origin or page_name(url) in LOGOUT_PAGES:
        return False
    for key, _ in parse_qsl(parts.query, keep_blank_values=True):
        if key in ACTION_KEYS or ACTION_KEY.search(key):
            return False
    return True


def is_frame_text_translated(text, known):
    """A frame text seen alike in both languages is untranslated unless each
    of its words is a text dict.txt keeps alike, the product's name or a
    name from the data the walk was given."""
    words = set()
    for w in known:
        words.update(re.findall(r"[^\W\d_][\w.@-]*", w))
    return all(w in words for w in re.findall(r"[^\W\d_][\w.@-]*", text) if len(w) > 1)


def responses(driver, url):
    """The status of the page itself, and every other response of 400 or
    above (or a request that failed) since the page before."""
    import json
    status, bad, urls = None, [], {}
    for entry in driver.get_log("performance"):
        try:
            message = json.loads(entry["message"])["message"]
        except (KeyError, ValueError):
            continue
        method, params = message.get("method"), message.get("params", {})
        if method == "Network.requestWillBeSent":
            urls[params.get("requestId")] = params.get("request", {}).get("url", "?")
        elif method == "Network.responseReceived":
            response = params.get("response", {})
            if params.get("type") == "Document" and response.get("url", "").split("#")[0] == url:
                status = response.get("status")
            elif response.get("status", 0) >= 400:
                bad.append("%s answered %s" % (response.get("url"), response.get("status")))
        elif method == "Network.loadingFailed" and not params.get("canceled"):
            bad.append("%s failed: %s" % (urls.get(params.get("requestId"), "?"), params.get("errorText")))
    return status, bad


def log_in(driver, base, account, password, login_type, language, home):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import Select, WebDriverWait

    driver.delete_all_cookies()
    driver.get(base + "/login.htm")
    WebDriverWait(driver, WAIT).until(expected_conditions.presence_of_element_located((By.NAME, "login_account")))
    driver.find_element(By.NAME, "login_account").send_keys(account)
    driver.find_element(By.NAME, "login_password").send_keys(password)
    Select(driver.find_element(By.NAME, "login_type")).select_by_value(login_type)
    Select(driver.find_element(By.NAME, "lang")).select_by_value(language)
    driver.find_element(By.CSS_SELECTOR, "form [type=submit]").click()
    # With the password drawn at the first start, the administrator is led to
    # the settings to choose his own first; the walk keeps the drawn one.
    first = "reg_settings.htm"
    try:
        WebDriverWait(driver, WAIT).until(
            lambda d: page_name(d.current_url) in (home, first) and
            d.execute_script("return document.readyState") == "complete")
        if page_name(driver.current_url) == first and home != first:
            if not driver.find_elements(By.ID, "first_password_form"):
                fail("%s: the login led to %s without asking for a new password" % (language, first))
            driver.get(base + "/" + home)
            WebDriverWait(driver, WAIT).until(
                lambda d: page_name(d.current_url) == home and
                d.execute_script("return document.readyState") == "complete")
    except Exception:
        fail("%s: the login did not reach %s within %d seconds: at %s" % (language, home, WAIT, driver.current_url))
        return False
    return True


def walk(driver, base, role, language, home, shot_dir, english, same, data_words):
    """Opens every page reachable from home; returns the frame texts by URL."""
    from selenium.webdriver.support.ui import WebDriverWait

    origin = base
    frames = {}
    spent.clear()
    start = base + "/" + home
    queue = deque([(start, 0, "the login")])
    seen = {start}
    per_path = {}
    checked_links = {}
    fetched = set()
    main_pages = set()
    while queue:
        url, depth, came_from = queue.popleft()
        label = "%s %s" % (language, url[len(base) + 1:])
        phase("links")
        # The console and network logs so far belong to the page before.
        driver.get_log("browser")
        driver.get_log("performance")
        driver.get(url)
        try:
            WebDriverWait(driver, WAIT).until(lambda d: d.execute_script("return document.readyState") == "complete")
        except Exception:
            fail("%s (linked from %s) did not load within %d seconds" % (label, came_from, WAIT))
            continue
        if page_name(driver.current_url) != page_name(url):
            fail("%s (linked from %s): the browser went on to %s" % (label, came_from, driver.current_url))
        status, bad = responses(driver, url)
        if status is None or status >= 400:
            # One finding for a link that leads nowhere, not one per check.
            fail("%s (linked from %s): the page answered %s" % (label, came_from, status))
            driver.get_log("browser")
            continue
        for e in browser_check.severe_console_entries(driver):
            fail("%s: console error: %s" % (label, e.get("message")))
        for b in bad:
            fail("%s: %s" % (label, b))
        phase("load")
        # Resources the browser took from its cache are fetched once per
        # walk: a style sheet that vanished shows on the first page.
        resources = driver.execute_async_script(FETCH_NEW_RESOURCES, sorted(fetched))
        for res_url, status in resources["statuses"]:
            fetched.add(res_url)
            if status != 200:
                fail("%s: the resource %s answered %s" % (label, res_url, status))
        for src in resources["broken"]:
            fail("%s: the image %s did not load" % (label, src))
        phase("resources")
        facts = driver.execute_script(PAGE_FACTS)
        phase("facts")
        for directive in ("{ssi", "{lng", "{loop"):
            if directive in facts["source"]:
                fail("%s: the page still holds %s" % (label, directive))
        if not facts["title"]:
            fail("%s: the page has no title" % label)
        if facts["lang"] != language:
            fail("%s: the page is in the language %r, not in %r" % (label, facts["lang"], language))
        for where in facts["empty"]:
            fail("%s: %s has no text (an item missing from dict.txt?)" % (label, where))
        for handler in facts["handlers"]:
            fail("%s: %s, which the page does not define" % (label, handler))
        for where in facts["unlabelled"]:
            fail("%s: the field %s has no label" % (label, where))
        for raw in facts["raw"]:
            fail("%s: a table shows %s" % (label, raw))
        if language == "en":
            for index, key in facts["forms"]:
                if (page_name(url), key) not in posted:
                    posted[(page_name(url), key)] = (url, index)
        if facts["width"][0] > facts["width"][1] + 1:
            fail("%s: the page is %dpx wide in a %dpx window" % (label, facts["width"][0], facts["width"][1]))
        frame = [(w, t) for w, t in facts["frame"] if t]
        frames[url] = frame
        if english is not None and url in english:
            shown_in_english = {t for _, t in english[url]}
            known = same | set(facts["product"].split()) | data_words
            for where, text in frame:
                if text in shown_in_english and not is_frame_text_translated(text, known):
                    fail("%s: %s shows %r as on the English page" % (label, where, text))
        # A phone's width: nothing wider than the screen.
        driver.set_window_size(390, 844)
        wide = driver.execute_script(WIDEST)
        if wide[0] > wide[1] + 1:
            fail("%s: on a phone the page is %dpx wide in a %dpx window (%s)" % (label, wide[0], wide[1], wide[2]))
        driver.set_window_size(1280, 900)
        phase("phone")
        if depth <= 1 and page_name(url) not in main_pages:
            main_pages.add(page_name(url))
            if shot_dir:
                name = "%s-%s-%s.png" % (role, language, page_name(url).rsplit(".", 1)[0])
                driver.save_screenshot(os.path.join(shot_dir, name))
        phase("screenshot")
        for link in facts["links"]:
            link = urljoin(url, link).split("#", 1)[0]
            if not harmless(link, origin):
                continue
            if page_name(link).endswith(".htm"):
                path = page_name(link)
                if link in seen or per_path.get(path, 0) >= MAX_PER_PATH or len(seen) >= MAX_PAGES:
                    continue
                seen.add(link)
                per_path[path] = per_path.get(path, 0) + 1
                queue.append((link, depth + 1, url[len(base) + 1:]))
            elif link not in checked_links:
                # A download (backup, list as CSV): its answer, not a visit.
                checked_links[link] = driver.execute_async_script(FETCH_STATUS, link)
                if checked_links[link] != 200:
                    fail("%s: the link %s answered %s" % (label, link, checked_links[link]))
    note("%s: %d pages walked; seconds spent: %s" % (language, len(frames),
        ", ".join("%s %.1f" % (k, v) for k, v in sorted(spent.items()))))
    return frames


def post_forms(driver, base, home):
    """Posts each collected form once, as found, and checks the answer,
    the message and that the message is gone on the next views."""
    import json
    from selenium.webdriver.support.ui import WebDriverWait

    def loaded(d):
        return d.execute_script("return document.readyState") == "complete"

    for (name, key), (url, index) in sorted(posted.items()):
        label = "en %s (%s)" % (url[len(base) + 1:], key)
        driver.get(url)
        WebDriverWait(driver, WAIT).until(loaded)
        driver.get_log("performance")
        before = driver.execute_script("return document.body ? document.body.dataset.walk = 'x' : null")
        driver.execute_script(SUBMIT, index, key)
        try:
            WebDriverWait(driver, WAIT).until(
                lambda d: d.execute_script("return document.body && !document.body.dataset.walk") and loaded(d))
        except Exception:
            fail("%s: the post did not lead to a page within %d seconds" % (label, WAIT))
            continue
        del before
        post_id, answer = None, None
        for entry in driver.get_log("performance"):
            try:
                message = json.loads(entry["message"])["message"]
            except (KeyError, ValueError):
                continue
            params = message.get("params", {})
            if message.get("method") == "Network.requestWillBeSent":
                if params.get("request", {}).get("method") == "POST" and post_id is None:
                    post_id = params.get("requestId")
                elif params.get("requestId") == post_id and params.get("redirectResponse") and answer is None:
                    answer = params["redirectResponse"].get("status")
            elif message.get("method") == "Network.responseReceived" and params.get("requestId") == post_id:
                if answer is None:
                    answer = params.get("response", {}).get("status")
        if post_id is None:
            fail("%s: no POST was sent" % label)
            continue
        if answer not in (302, 303):
            fail("%s: the POST was answered %s, not with a redirect to the page" % (label, answer))
        shown = driver.execute_script(MESSAGE)
        if not shown:
            fail("%s: the page after the post says nothing about it" % label)
        driver.refresh()
        WebDriverWait(driver, WAIT).until(loaded)
        if driver.execute_script(MESSAGE):
            fail("%s: the message %r is shown again when the page is loaded again" % (label, shown))
        driver.get(base + "/" + home)
        WebDriverWait(driver, WAIT).until(loaded)
        if driver.execute_script(MESSAGE):
            fail("%s: the message %r is still shown on the home page" % (label, shown))
    note("en: %d forms posted" % len(posted))


def main(argv):
    data_words = set()
    while len(argv) > 1 and argv[1].startswith("--data="):
        data_words.update(w for w in argv[1][len("--data="):].split(",") if w)
        argv = argv[:1] + argv[2:]
    code = browser_check.begin(len(argv) == 9, __doc__, DEADLINE)
    if code is not None:
        return code
    base, role, account, password, login_type, home, dict_txt, shot_dir = argv[1:9]
    base = base.rstrip("/")
    if shot_dir:
        os.makedirs(shot_dir, exist_ok=True)
        # Screenshots of an earlier walk of this role would pass for this one's.
        for name in os.listdir(shot_dir):
            if name.startswith(role + "-") and name.endswith(".png"):
                os.remove(os.path.join(shot_dir, name))
    same = load_same_in_both(dict_txt)
    driver = None
    started = time.monotonic()
    try:
        driver = browser_check.start_browser()
        english = None
        for language in LANGUAGES:
            if not log_in(driver, base, account, password, login_type, language, home):
                continue
            frames = walk(driver, base, role, language, home, shot_dir, english, same, data_words)
            if language == "en":
                english = frames
        # Last: a post may change what the walks saw.
        if log_in(driver, base, account, password, login_type, "en", home):
            post_forms(driver, base, home)
    except browser_check.Timeout as e:
        fail(str(e))
    except Exception as e:  # the browser or its driver gave up
        text = getattr(e, "msg", None) or str(e)
        fail("%s: %s" % (type(e).__name__, text.strip().splitlines()[0] if text.strip() else "?"))
    finally:
        signal.alarm(0)
        if driver:
            driver.quit()
    note("%.1f seconds" % (time.monotonic() - started))
    if not browser_check.failures:
        note("passed")
    return 1 if browser_check.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
