"""boardtag-station serve: the live web page of the line, read-only, on
loopback; its state as JSON, and the page in a real browser (Debian's
chromium, headless) while two stations program a line of simulated boards
on PostgreSQL."""

import json
import os
import re
import shutil
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from support import paths
from support.prerequisites import lacking

STATION = ["/usr/bin/python3", "station/boardtag-station"]
BOARDTAG = os.path.join(paths.BUILD_DIR, "boardtag", "boardtag")
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
START_TIMEOUT = 30


class Server:
    """boardtag-station serve on 127.0.0.1, a free port, as a process."""

    def __init__(self, db, env=None):
        self.proc = subprocess.Popen(
            [*STATION, "--db", db, "serve", "--listen", "127.0.0.1:0"],
            stderr=subprocess.PIPE, text=True, cwd=paths.REPO, env=env)
        line = self.proc.stderr.readline()      # bounded by the process
        found = re.search(r"serving the line at (http://127\.0\.0\.1:\d+/)",
                          line)
        assert found, line + self.stop()
        self.url = found.group(1)

    def get(self, path, method="GET"):
        request = urllib.request.Request(self.url + path.lstrip("/"),
                                         method=method)
        try:
            with urllib.request.urlopen(request, timeout=10) as reply:
                return reply.status, dict(reply.headers), reply.read()
        except urllib.error.HTTPError as exc:
            return exc.code, dict(exc.headers), exc.read()

    def state(self):
        status, _, body = self.get("/state")
        assert status == 200, body
        return json.loads(body)

    def stop(self):
        self.proc.terminate()
        try:
            _, err = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate(timeout=10)
        return err


@pytest.fixture
def server():
    made = []

    def start(db, env=None):
        made.append(Server(db, env))
        return made[-1]

    yield start
    for each in made:
        each.stop()


def program(station, fake, tmp_path, text, *options):
    rows = tmp_path / "rows.csv"
    rows.write_text(text)
    return station.main(["--port", str(fake.port), "--connect-wait", "0",
                         *options, "batch", str(rows), "--log",
                         str(tmp_path / "log.csv")])


@pytest.mark.host
def test_state_of_the_line(station, fake_board, tmp_path, server, db):
    fake = fake_board(lambda t: b"error" if b"BAD" in t else b"ok")
    assert program(station, fake, tmp_path,
                   "host,sn\n127.0.0.1,GOOD-1\n127.0.0.1,BAD-1\n"
                   "127.0.0.1,GOOD-2\n", "--station", "st-A", "--mac-block",
                   "02:00:00:00:00:00-02:00:00:00:00:63") == \
        station.EXIT_ERROR_REPLY
    state = server(db).state()
    assert state["yield"] == {"good": 2, "failed": 1, "share": 2 / 3}
    assert [(s["station"], s["ok"], s["failed"], s["in_flight"])
            for s in state["stations"]] == [("st-A", 2, 1, [])]
    assert [b["sn"] for b in state["done"]] == ["GOOD-2", "BAD-1", "GOOD-1"]
    assert [(f["sn"], f["field"], f["result"], f["detail"])
            for f in state["failures"]] == [
        ("BAD-1", "sn", "error", 'the board answered "error"')]
    assert state["blocks"] == [{"block": "02:00:00:00:00:00-02:00:00:00:00:63",
                                "size": 100, "used": 6, "left": 94}]
    assert [(r["station"], r["batch"], r["ok"], r["failed"])
            for r in state["runs"]] == [("st-A", "rows.csv", 2, 1)]


@pytest.mark.host
def test_read_only_and_locked_down(server, tmp_path, station, fake_board, db):
    fake = fake_board()
    assert program(station, fake, tmp_path, "host,sn\n127.0.0.1,RO-1\n") == \
        station.EXIT_OK
    serving = server(db)
    for path in ("/", "/view.js", "/view.css", "/state"):
        status, headers, _ = serving.get(path)
        assert status == 200, path
        assert "script-src 'self'" in headers["Content-Security-Policy"]
        assert headers["X-Content-Type-Options"] == "nosniff"
    assert serving.get("/nothing")[0] == 404
    # No way to change anything: every other method is refused.
    for method in ("POST", "PUT", "DELETE", "PATCH"):
        assert serving.get("/state", method)[0] == 501, method
    assert serving.state()["yield"]["good"] == 1


@pytest.mark.host
def test_serve_refuses_a_missing_database(tmp_path):
    target = tmp_path / "none.db"
    done = subprocess.run([*STATION, "--db", str(target), "serve",
                           "--listen", "127.0.0.1:0"], capture_output=True,
                          text=True, timeout=30, cwd=paths.REPO)
    assert done.returncode == 4
    assert f"no records database at {target}" in done.stderr
    assert not target.exists()


@pytest.mark.host
def test_serve_listens_on_loopback_by_default(station):
    args = station.make_parser().parse_args(["serve"])
    assert args.listen is None
    from boardtag_station.serve import DEFAULT_LISTEN, is_loopback, parse_listen
    assert is_loopback(parse_listen(DEFAULT_LISTEN)[0])


# ---------------------------------------------------------------------------
# In a browser

HTML_SERIAL = "<img/src=x/onerror=document.title='owned'>"
FLASH_SCRIPT = "#!/bin/sh\nsleep 1\nexit 0\n"


def browser_missing():
    if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        return "chromium and chromium-driver are not installed"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed"
    if not os.access(BOARDTAG, os.X_OK):
        return f"boardtag not built: {BOARDTAG}"
    return None


@pytest.fixture
def browser(tmp_path):
    reason = browser_missing()
    if reason:
        lacking(reason)
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as DriverService
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu",
                "--disable-dev-shm-usage", "--window-size=1400,1000",
                f"--user-data-dir={tmp_path / 'chromium'}"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=DriverService(CHROMEDRIVER),
                              options=options)
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(30)
    yield driver
    driver.quit()


def shown_serials(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#done td.sn'))"
        ".map(td => td.textContent);")


def test_the_page_follows_two_stations_on_a_line(browser, server, pg,
                                                 tmp_path):
    import boardsim
    if not hasattr(boardsim, "Line"):
        lacking("this boardsim has no Line of boards on one station")
    db = pg.url(pg.new_database())
    env = dict(os.environ, BOARDTAG_STATION_DB=db)
    line = boardsim.Line(4, build_dir=paths.BUILD_DIR, i2c=False)
    services, stations = [], []
    try:
        for board in line.boards:
            # A flash that takes a second, so boards end one after another.
            script = os.path.join(board.root_dir, "update-rk3568-emmc.sh")
            with open(script, "w") as f:
                f.write(FLASH_SCRIPT)
            os.chmod(script, 0o755)
            services.append(board.popen([BOARDTAG, "eth"],
                                        stdout=subprocess.DEVNULL,
                                        stderr=subprocess.STDOUT))
        serials = [f"PAGE-{i}" for i in range(7)] + [HTML_SERIAL]
        rows = tmp_path / "line.csv"
        rows.write_text("host,sn,flash\n" + "".join(
            f"{line.board_ips[i % 4]},{sn},yes\n"
            for i, sn in enumerate(serials)))
        # The page is up before the stations have made the records' tables:
        # it says it cannot read them yet, and goes on asking.
        serving = server(db, env)
        browser.get(serving.url)
        browser.execute_script("window.kept = 'this page was not reloaded';")
        title = browser.title
        for n in range(2):
            stations.append(line.station_popen(
                [*STATION, "--station", f"st-{n}", "--mac-block",
                 "02:00:00:00:00:00/40", "--connect-wait", "60", "batch",
                 str(rows), "--log", str(tmp_path / f"log{n}.csv")],
                stderr=subprocess.PIPE, text=True, cwd=paths.REPO, env=env))
        # Watch the page while the stations work: boards show up one after
        # another, without a reload.
        seen = []
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            now = sorted(shown_serials(browser))
            if not seen or now != seen[-1]:
                seen.append(now)
            if len(now) == len(serials) and all(
                    p.poll() is not None for p in stations):
                break
            time.sleep(0.2)
        errs = [p.communicate(timeout=60)[1] for p in stations]
        assert [p.returncode for p in stations] == [0, 0], errs
        assert sorted(shown_serials(browser)) == sorted(serials)
        counts = [len(s) for s in seen]
        assert len([c for c in counts if 0 < c < len(serials)]) >= 2, counts
        assert counts == sorted(counts)
        assert browser.execute_script("return window.kept;") == \
            "this page was not reloaded"
        # The serial number written as HTML is text on the page, nothing
        # else: no image element, and its script never ran.
        assert browser.execute_script(
            "return document.querySelectorAll('img').length;") == 0
        assert browser.title == title
        assert HTML_SERIAL in browser.find_element("id", "done").text
        stations_shown = browser.find_element("id", "stations").text
        assert "st-0" in stations_shown and "st-1" in stations_shown
        browser.save_screenshot(str(tmp_path / "line-view.png"))
        print(f"screenshot: {tmp_path / 'line-view.png'}")
    finally:
        for proc in stations:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
        for service in services:
            service.kill()
            service.wait(timeout=10)
        line.close()
