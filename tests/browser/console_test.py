#!/usr/bin/env python3
"""The web console in a real browser (Debian's chromium, headless, driven by
chromedriver through selenium) over the real plugin and a private nginx:
create a site, bind TLS with a certificate made here, set a password, store
hand-written rules with an error and see it beside its line, fix them, see
the traffic charts after requests, clone with copy_root and see the
progress, delete. Each step is checked against the plugin's files and what
nginx serves. A screenshot of each page goes to BUILD/console-screenshots/.

Usage: console_test.py BUILD_DIR. Exit 77 (skipped) only when the browser
cannot be started here; the reason is printed."""

import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(SKIP)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, pred, timeout=20.0, every=0.05):
    # An element not on the page yet, or replaced while it was read (the
    # page is being drawn), is waited for like a false predicate.
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
    end = time.time() + timeout
    while True:
        try:
            v = pred()
        except (NoSuchElementException, StaleElementReferenceException):
            v = None
        if v:
            return v
        if time.time() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(every)


def http_get(port, host, path, tls=False, auth=None):
    """(status, headers, body) of one GET on 127.0.0.1, or (0, {}, b"") when
    nothing answers."""
    try:
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            # The site's name as SNI, the connection to loopback.
            c = http.client.HTTPSConnection(host, port, timeout=5, context=ctx)
            c._create_connection = lambda addr, *a, **k: socket.create_connection(("127.0.0.1", addr[1]), *a, **k)
        else:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        headers = {"Host": host}
        if auth:
            headers["Authorization"] = "Basic " + base64.b64encode(auth.encode()).decode()
        c.request("GET", path, headers=headers)
        r = c.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    except (OSError, http.client.HTTPException):
        return 0, {}, b""


def served(port, host, path, status, **kw):
    """Polls until the GET answers the status (a reload takes a moment)."""
    last = [None]

    def ok():
        last[0] = http_get(port, host, path, **kw)
        return last[0][0] == status

    try:
        wait_for(f"{host}{path} on {port} to answer {status}", ok, timeout=10)
    except AssertionError:
        raise AssertionError(f"GET {host}{path} on {port}: {last[0][0]}, wanted {status}")
    return last[0]


class Check:
    def __init__(self):
        self.failures = 0

    def __call__(self, cond, what):
        print(("  ok    " if cond else "  FAIL  ") + what, flush=True)
        if not cond:
            self.failures += 1
        return cond


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    build = os.path.abspath(sys.argv[1])
    site_bin = os.path.join(build, "tarv-site")
    shots = os.path.join(build, "console-screenshots")
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)

    chromium = shutil.which("chromium") or "/usr/bin/chromium"
    driver_bin = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"
    for path, pkg in ((chromium, "chromium"), (driver_bin, "chromium-driver"), (nginx_bin, "nginx")):
        if not os.access(path, os.X_OK):
            skip(f"{path} is not installed (scripts/install-deps installs {pkg})")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select
    except ImportError:
        skip("python3-selenium is not installed (scripts/install-deps installs it)")

    work = tempfile.mkdtemp(prefix="tarv-console-")
    os.chmod(work, 0o755)  # nginx's workers read the site roots below it
    state = os.path.join(work, "state")
    confd = os.path.join(work, "conf.d")
    prefix = os.path.join(work, "nginx")
    for d in (state, confd, prefix, prefix + "/logs", prefix + "/temp", state + "/logs", work + "/php"):
        os.makedirs(d, exist_ok=True)
    access_log = os.path.join(state, "logs", "access.log")
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(("user root;\n" if os.geteuid() == 0 else "") + f"""worker_processes 1;
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log;
events {{ worker_connections 256; }}
http {{
    access_log {access_log};
    client_body_temp_path {prefix}/temp/body;
    proxy_temp_path {prefix}/temp/proxy;
    fastcgi_temp_path {prefix}/temp/fastcgi;
    uwsgi_temp_path {prefix}/temp/uwsgi;
    scgi_temp_path {prefix}/temp/scgi;
    include {confd}/*.conf;
}}
""")
    nginx_cmd = f"{nginx_bin} -p {prefix} -c {conf}"
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARV_")}
    env.update({"TARV_STATE_DIR": state, "TARV_HOST_CONF_DIR": confd, "TARV_NGINX_MODE": "host",
                "TARV_NGINX_TEST_CMD": nginx_cmd, "TARV_NGINX_RELOAD_CMD": nginx_cmd,
                "TARV_NGINX_DUMP_CMD": nginx_cmd, "TARV_SITE_PHP_SOCKET_DIRS": work + "/php"})

    procs = []
    driver = None
    check = Check()
    try:
        nginx = subprocess.Popen(nginx_cmd.split(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        procs.append(nginx)
        wait_for("nginx's pid file", lambda: os.path.exists(prefix + "/nginx.pid"))

        # -- the console: loopback only, and nothing without the token.
        refused = subprocess.run([site_bin, "console", "--listen", "0.0.0.0:0"], env=env, capture_output=True,
                                 text=True, timeout=30)
        check(refused.returncode == 2 and "loopback" in refused.stderr,
              "a console on 0.0.0.0 is refused without --allow-remote: " + refused.stderr.strip())
        console = subprocess.Popen([site_bin, "console", "--listen", "127.0.0.1:0"], env=env, stdout=subprocess.PIPE,
                                   stderr=open(os.path.join(work, "console.stderr"), "w"), text=True,
                                   start_new_session=True)
        procs.append(console)
        line = console.stdout.readline().strip()
        m = re.search(r"(http://127\.0\.0\.1:(\d+)/)\?t=([0-9a-f]{32})$", line)
        if not m:
            raise AssertionError("the console printed no URL: " + line)
        base, port, token = m.group(1), int(m.group(2)), m.group(3)
        url = base + "?t=" + token
        with open("/proc/net/tcp") as f:
            listening = [l.split()[1] for l in f.read().splitlines()[1:] if l.split()[3] == "0A"]
        check(f"0100007F:{port:04X}" in listening and not any(a.endswith(f":{port:04X}") and not a.startswith("0100007F")
                                                           for a in listening),
              f"the console listens on 127.0.0.1:{port} only")

        def status_of(req):
            try:
                return urllib.request.urlopen(req, timeout=10).status
            except urllib.error.HTTPError as e:
                return e.code

        call_body = json.dumps({"method": "site.list"}).encode()
        for what, req in (
                ("the page without the token", base),
                ("the page with a wrong token", base + "?t=" + "0" * 32),
                ("the script without the token", base + "app.js"),
                ("the reference without the token", base + "api/reference"),
                ("a call without the token", urllib.request.Request(base + "api/call", data=call_body)),
                ("a call with a wrong token", urllib.request.Request(base + "api/call?t=" + token[::-1], data=call_body))):
            check(status_of(req) == 403, what + " is refused (403)")
        check(status_of(urllib.request.Request(base + "api/call?t=" + token, data=call_body)) == 200,
              "a call with the token is answered")

        # -- the browser.
        profile = tempfile.mkdtemp(prefix="tarv-chromium-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = chromium
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                     "--window-size=1280,1700"):
            opts.add_argument(flag)
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")
        try:
            driver = webdriver.Chrome(service=Service(driver_bin), options=opts)
        except Exception as e:  # the browser cannot start on this machine
            skip("chromium does not start here: " + str(e).splitlines()[0])
        driver.set_page_load_timeout(30)
        shot_no = [0]

        def shot(name):
            shot_no[0] += 1
            driver.save_screenshot(os.path.join(shots, f"{shot_no[0]:02d}-{name}.png"))

        def find(css, timeout=20):
            return wait_for(css, lambda: next(iter(driver.find_elements(By.CSS_SELECTOR, css)), None), timeout)

        def fill(form, name, value):
            e = find(f"#{form} [name='{name}']")
            if e.tag_name == "select":
                Select(e).select_by_value(value)
            else:
                e.clear()
                e.send_keys(value)

        def submit(form, timeout=60):
            """Submits a verb form and waits for its answer: (ok, text)."""
            answer = find(f"#{form} .answer")
            driver.execute_script("arguments[0].replaceChildren()", answer)
            find(f"#{form} button[type=submit]").click()
            wait_for(form + "'s answer", lambda: answer.find_elements(By.CSS_SELECTOR, ".ok, .err"), timeout)
            return bool(answer.find_elements(By.CSS_SELECTOR, ".ok")), answer.text

        driver.get(url)
        find("table#sites")
        shot("sites-empty")

        # 1. Create a site whose root holds enough files to watch a copy.
        site, copy = "shop.test", "copy.test"
        http_port, tls_port = free_port(), free_port()
        root = os.path.join(state, "www", site)
        os.makedirs(root + "/assets")
        with open(root + "/index.html", "w") as f:
            f.write("<h1>shop</h1>\n")
        blob = os.urandom(2048)
        for i in range(20000):
            with open(f"{root}/assets/{i // 1000:02d}-{i}.bin", "wb") as f:
                f.write(blob)
        os.chmod(state, 0o755)
        fill("form-site-create", "domain", site)
        fill("form-site-create", "root", root)
        fill("form-site-create", "port", str(http_port))
        ok, text = submit("form-site-create")
        check(ok and "tested and reloaded" in text, "create answered: nginx took it")
        vhost = os.path.join(confd, f"tarv-site-{site}.conf")
        check(os.path.exists(vhost), "the vhost file exists")
        with open(os.path.join(state, "tarv-site-manifest.json")) as f:
            check(json.load(f)["sites"].get(site) == vhost, "the manifest records the site")
        check(served(http_port, site, "/", 200)[2] == b"<h1>shop</h1>\n", "nginx serves the site's root")
        find("#site-domain")
        wait_for("the site page", lambda: driver.find_element(By.ID, "site-domain").text == site)
        shot("site")

        # 2. TLS with a certificate made here.
        cert, key = os.path.join(work, "shop.crt"), os.path.join(work, "shop.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + site,
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        fill("form-site-bindSSL", "cert_path", cert)
        fill("form-site-bindSSL", "key_path", key)
        fill("form-site-bindSSL", "tls_port", str(tls_port))
        ok, text = submit("form-site-bindSSL")
        check(ok and "tested and reloaded" in text, "bindSSL answered: nginx took it")
        with open(vhost) as f:
            check(re.search(r"ssl_certificate\s+\"?" + re.escape(cert) + "\"?;", f.read()) is not None,
                  "the vhost names the certificate")
        served(tls_port, site, "/", 200, tls=True)
        check(True, f"nginx serves HTTPS on {tls_port}")
        st, headers, _ = served(http_port, site, "/", 301)
        check(headers.get("Location", "").startswith("https://"), "plain HTTP is redirected to HTTPS")
        wait_for("the summary to show TLS", lambda: "on port" in driver.find_element(By.CSS_SELECTOR, "dd[data-key=TLS]").text)

        # 3. A password.
        fill("form-site-setPassword", "username", "admin")
        fill("form-site-setPassword", "password", "s3cret-pass")
        ok, text = submit("form-site-setPassword")
        check(ok and "tested and reloaded" in text, "setPassword answered: nginx took it")
        htpasswd = os.path.join(confd, f"tarv-site-{site}.htpasswd")
        with open(htpasswd) as f:
            check(f.read().startswith("admin:$apr1$"), "the password file holds the APR1 hash")
        served(tls_port, site, "/", 401, tls=True)
        served(tls_port, site, "/", 200, tls=True, auth="admin:s3cret-pass")
        check(True, "nginx asks for the password and takes it")

        # 4. Hand-written rules with an error on line 3, then fixed.
        bad_rules = "location /old/ {\n    rewrite ^/old/(.*)$ /new/$1 permanent;\n    alias /etc/;\n}\n"
        with open(vhost) as f:
            before = f.read()
        editor = find("#form-site-rewrite-set textarea[name=text]")
        driver.execute_script("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('input'))",
                              editor, bad_rules)
        ok, text = submit("form-site-rewrite-set")
        check(not ok and "E_INVALID" in text, "the bad rules are refused")
        err = find("#form-site-rewrite-set .line-error[data-line='3']")
        check("第 3 行" in err.text, "the error is shown under line 3: " + err.text)
        marked = driver.find_elements(By.CSS_SELECTOR, "#form-site-rewrite-set .line.bad[data-line='3']")
        check(len(marked) == 1 and "alias" in marked[0].text, "line 3 is marked")
        check(driver.find_element(By.CSS_SELECTOR, "#form-site-rewrite-set .gutter .bad").text == "3",
              "the gutter marks line 3")
        driver.execute_script("arguments[0].scrollIntoView({block: 'start'})", find("#group-rules"))
        shot("rules-error")
        with open(vhost) as f:
            check(f.read() == before, "the refused rules left the vhost as it was")
        driver.execute_script("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('input'))",
                              editor, bad_rules.replace("    alias /etc/;\n", ""))
        ok, text = submit("form-site-rewrite-set")
        check(ok and not driver.find_elements(By.CSS_SELECTOR, "#form-site-rewrite-set .line-error"),
              "the fixed rules are stored and no line error is left")
        with open(vhost) as f:
            check("# >>> tarv-site:rewrite-custom >>>" in f.read(), "the vhost holds the rules")
        st, headers, _ = served(tls_port, site, "/old/page", 301, tls=True, auth="admin:s3cret-pass")
        check(headers.get("Location", "").endswith("/new/page"), "nginx applies the rule")
        shot("rules-fixed")

        # 5. Traffic after requests.
        for path in ("/", "/a", "/a", "/missing", "/old/x"):
            http_get(tls_port, site, path, tls=True, auth="admin:s3cret-pass")
        http_get(tls_port, site, "/", tls=True)
        wait_for("the access log", lambda: os.path.getsize(access_log) > 0)
        time.sleep(0.3)
        with open(access_log) as f:
            logged = [l for l in f.read().splitlines() if l.strip()]
        driver.get(url + f"#/site/{site}/traffic")
        find("#form-site-traffic .answer .ok, #form-site-traffic .answer .err")  # the report of the default log
        fill("form-site-traffic", "log_path", access_log)
        ok, _ = submit("form-site-traffic")
        find("#chart-status")
        check(ok, "traffic answered")
        check(find("#total-requests").text == str(len(logged)), f"the report counts the {len(logged)} logged requests")
        classes = {r.get_attribute("data-label"): int(r.get_attribute("data-count"))
                   for r in driver.find_elements(By.CSS_SELECTOR, "#chart-status rect")}
        want = {}
        for l in logged:
            s = re.search(r'" (\d)\d\d ', l).group(1) + "xx"
            want[s] = want.get(s, 0) + 1
        check(classes == want, f"the status chart shows {want}: {classes}")
        paths = {r.get_attribute("data-label") for r in driver.find_elements(By.CSS_SELECTOR, "#chart-paths rect")}
        check({"/a", "/missing"} <= paths, "the top paths chart shows the requested paths")
        check(len(driver.find_elements(By.CSS_SELECTOR, "#chart-clients rect")) == 1, "one client: 127.0.0.1")
        shot("traffic")

        # 6. Clone with copy_root, watching the progress.
        driver.get(url + f"#/site/{site}")
        find("#form-site-clone")
        copy_root = os.path.join(state, "www", copy)
        fill("form-site-clone", "new_domain", copy)
        fill("form-site-clone", "root", copy_root)
        fill("form-site-clone", "copy_root", "true")
        find("#form-site-clone button[type=submit]").click()
        box = find("#clone-progress")
        seen = []

        def progressed():
            files = int(box.get_attribute("data-seen") or 0)
            if 0 < files < 20001 and not box.get_attribute("data-done"):
                seen.append((files, box.text))
                if len(seen) == 1:
                    driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", box)
                    shot("clone-progress")
            return box.get_attribute("data-done") or None

        wait_for("the clone", progressed, timeout=120, every=0.02)
        check(bool(seen), "the progress showed files being copied: " + (seen[0][1] if seen else "nothing"))
        answer = find("#answer-site-clone")
        check("OK" in answer.text, "clone answered")
        check(find("#clone-progress-text").text.startswith("copied: 20001 files"), "the progress ends at 20001 files")
        copied = sum(len(fs) for _, _, fs in os.walk(copy_root))
        check(copied == 20001, f"the copy holds {copied} files")
        copy_vhost = os.path.join(confd, f"tarv-site-{copy}.conf")
        check(os.path.exists(copy_vhost), "the clone's vhost exists")
        served(tls_port, copy, "/", 200, tls=True, auth="admin:s3cret-pass")
        check(True, "nginx serves the clone")
        shot("cloned")

        # The site list with its filters and the settings form.
        driver.get(url + "#/")
        find(f"tr[data-domain='{copy}']")
        check(len(driver.find_elements(By.CSS_SELECTOR, "#sites tbody tr")) == 2, "the list shows both sites")
        find("#filter-domain").send_keys("copy")
        wait_for("the filter", lambda: len(driver.find_elements(By.CSS_SELECTOR, "#sites tbody tr")) == 1)
        check(True, "the domain filter keeps one site")
        find("#filter-domain").clear()
        driver.execute_script("document.getElementById('filter-domain').dispatchEvent(new Event('input'))")
        find("#filter-tls").click()
        check(len(driver.find_elements(By.CSS_SELECTOR, "#sites tbody tr")) == 2, "both sites have TLS")
        find("#filter-tls").click()
        shot("sites")
        driver.get(url + "#/settings")
        find("#form-config-set")
        check(Select(find("#form-config-set [name=nginx_mode]")).first_selected_option.text == "host",
              "the settings form shows the mode in use")
        shot("settings")

        # 7. Delete both sites.
        for domain in (copy, site):
            driver.get(url + f"#/site/{domain}")
            wait_for("the site page", lambda: driver.find_element(By.ID, "site-domain").text == domain)
            find("#form-site-delete button").click()

            def alert():
                try:
                    return driver.switch_to.alert
                except Exception:
                    return None

            wait_for("the confirmation", alert).accept()
            answer = find("#answer-site-delete")
            wait_for("delete's answer", lambda: answer.find_elements(By.CSS_SELECTOR, ".ok, .err"), 60)
            check(bool(answer.find_elements(By.CSS_SELECTOR, ".ok")), f"delete {domain} answered")
            check(not os.path.exists(os.path.join(confd, f"tarv-site-{domain}.conf")), f"{domain}'s vhost is gone")
            # The console goes back to the list by itself after a delete.
            wait_for("the list after the delete",
                     lambda: driver.execute_script("return location.hash") == "#/" and driver.find_elements(
                         By.CSS_SELECTOR, "table#sites"))
        with open(os.path.join(state, "tarv-site-manifest.json")) as f:
            check(json.load(f)["sites"] == {}, "the manifest is empty")
        wait_for("the port to close", lambda: http_get(http_port, site, "/")[0] == 0)
        check(True, f"nothing answers on {http_port} any more")
        driver.get(url + "#/")
        find("table#sites")
        shot("sites-after-delete")
    finally:
        if driver:
            driver.quit()
        for p in procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{check.failures} failed; screenshots in {shots}")
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
