#!/usr/bin/python3
"""A person at a browser, played by Selenium driving Debian's Chromium.

Talks with the test that started it over standard input and output, one line each:
it prints what it saw ("values <text>", "step <name>") and waits for "go" where the test
must change something first (the simulator's value). Any failure ends it with exit 1
and the reason on standard error.
"""
import argparse
import sys
import time

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


def say(*words):
    print(" ".join(str(w) for w in words), flush=True)


def wait_for_go():
    line = sys.stdin.readline().strip()
    if line != "go":
        raise SystemExit("expected go, got %r" % line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--locked-user", required=True)
    ap.add_argument("--locked-password", required=True)
    ap.add_argument("--comment", required=True)
    a = ap.parse_args()

    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,900"):
        opts.add_argument(arg)
    # The master's certificate is its own, self-signed: the test checks it with openssl.
    opts.accept_insecure_certs = True
    service = webdriver.ChromeService(executable_path="/usr/bin/chromedriver") \
        if hasattr(webdriver, "ChromeService") else webdriver.chrome.service.Service("/usr/bin/chromedriver")
    d = webdriver.Chrome(service=service, options=opts)
    wait = WebDriverWait(d, 30)
    try:
        def sign_in(user, password):
            d.get(a.url + "/login")
            d.find_element(By.NAME, "user").send_keys(user)
            d.find_element(By.NAME, "password").send_keys(password)
            d.find_element(By.CSS_SELECTOR, "form.login button[type=submit]").click()

        # Five wrong passwords lock the account: the right one is refused afterwards.
        for _ in range(5):
            sign_in(a.locked_user, "not the password")
            wait.until(lambda _: d.find_elements(By.CSS_SELECTOR, "p.error"))
        sign_in(a.locked_user, a.locked_password)
        wait.until(lambda _: d.find_elements(By.CSS_SELECTOR, "p.error"))
        if "/overview" in d.current_url:
            raise SystemExit("a locked account signed in")
        say("step locked", d.find_element(By.CSS_SELECTOR, "p.error").text)

        sign_in(a.user, a.password)
        wait.until(lambda _: "/overview" in d.current_url)
        cell = wait.until(lambda _: d.find_element(By.CSS_SELECTOR, "#s1 .values"))
        wait.until(lambda _: cell.text.strip() != "")
        first = cell.text
        say("values", first)
        wait_for_go()
        # No reload: the new value must arrive over the live stream.
        wait.until(lambda _: d.find_element(By.CSS_SELECTOR, "#s1 .values").text != first)
        say("values", d.find_element(By.CSS_SELECTOR, "#s1 .values").text)

        # The graph from the navigation: the first sensor's curve, drawn by uPlot (the
        # page marks its body once the plot has drawn, or once the history failed).
        d.find_element(By.CSS_SELECTOR, "nav a[href='/graph']").click()
        wait.until(lambda _: d.execute_script(
            "return document.body.dataset.graphPoints !== undefined || document.body.dataset.graphError !== undefined"))
        failed = d.execute_script("return document.body.dataset.graphError")
        if failed is not None:
            raise SystemExit("the graph failed: %s" % failed)
        if not d.find_elements(By.CSS_SELECTOR, "#graph canvas"):
            raise SystemExit("the graph has no plot")
        say("step graph", "points=" + d.execute_script("return document.body.dataset.graphPoints"),
            "legend=" + d.find_element(By.ID, "graph-legend").text.replace("\n", " "))

        # The alarm the new value raised, acknowledged with a comment.
        deadline = time.time() + 60
        while True:
            d.get(a.url + "/alarms")
            boxes = d.find_elements(By.CSS_SELECTOR, "input[type=checkbox][name=id]")
            if boxes:
                break
            if time.time() > deadline:
                raise SystemExit("no alarm to acknowledge appeared")
            time.sleep(1)
        boxes[0].click()
        form = boxes[0].find_element(By.XPATH, "ancestor::form")
        form.find_element(By.NAME, "comment").send_keys(a.comment)
        form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait.until(lambda _: a.comment in d.page_source)
        say("step acknowledged")

        # Signing out invalidates the session: its cookie no longer opens a page.
        session = [c for c in d.get_cookies() if c.get("httpOnly")]
        d.find_element(By.CSS_SELECTOR, "form[action='/logout'] button").click()
        wait.until(lambda _: "/login" in d.current_url)
        d.delete_all_cookies()
        for c in session:
            d.add_cookie({k: c[k] for k in ("name", "value", "path", "secure", "httpOnly") if k in c})
        d.get(a.url + "/overview")
        wait.until(lambda _: "/login" in d.current_url)
        say("step signed-out")
    except WebDriverException as e:
        raise SystemExit("browser: %r at %s\n%s" % (e, d.current_url, d.page_source[-3000:]))
    finally:
        d.quit()


if __name__ == "__main__":
    main()
