"""A throwaway PostgreSQL server for the records tests: Debian's initdb and
pg_ctl make a cluster in a temporary directory and serve it on a Unix socket
only (no TCP). The server never runs as root: as root the cluster belongs to
`nobody`, otherwise to the user running the tests.

Local connections as the cluster's owner are trusted; the role "station"
must give its password (scram-sha-256), for the tests of where a password
may and may not show.
"""

import glob
import os
import pwd
import shutil
import subprocess
import tempfile

PG_BIN = sorted(glob.glob("/usr/lib/postgresql/*/bin"))
PG_BIN = PG_BIN[-1] if PG_BIN else None
START_TIMEOUT = 60        # pg_ctl's own wait, generous for a loaded machine

STATION_ROLE = "station"
STATION_PASSWORD = "Pw-7f3c9e1a-never-shown"

HBA = f"""\
local all {STATION_ROLE} scram-sha-256
local all all trust
"""


def why_not():
    if PG_BIN is None:
        return "PostgreSQL is not installed (postgresql-15)"
    try:
        import psycopg  # noqa: F401  (only whether it is there)
    except ImportError:
        return "psycopg 3 is not installed (python3-psycopg)"
    return None


class Cluster:
    def __init__(self):
        self.owner = "nobody" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
        # Under /tmp itself: the server's user must reach it, and a test's
        # own temporary directory is root's alone.
        self.root = tempfile.mkdtemp(prefix="boardtag-pg-", dir="/tmp")
        self.data = os.path.join(self.root, "data")
        self.socket_dir = os.path.join(self.root, "socket")
        self.log = os.path.join(self.root, "server.log")
        os.makedirs(self.socket_dir)
        if os.geteuid() == 0:
            user = pwd.getpwnam(self.owner)
            for path in (self.root, self.socket_dir):
                os.chown(path, user.pw_uid, user.pw_gid)
        self.databases = 0
        self._as_owner([f"{PG_BIN}/initdb", "-D", self.data, "-A", "trust",
                        "-U", self.owner, "--no-sync", "-E", "UTF8",
                        "--locale=C.UTF-8"])
        with open(os.path.join(self.data, "pg_hba.conf"), "w") as f:
            f.write(HBA)
        with open(os.path.join(self.data, "postgresql.auto.conf"), "a") as f:
            f.write(f"listen_addresses = ''\nunix_socket_directories = "
                    f"'{self.socket_dir}'\nfsync = off\nmax_connections = 60\n"
                    # One server per test worker: keep each small.
                    "shared_buffers = 16MB\n")
        self.start()
        self.sql(f"CREATE ROLE {STATION_ROLE} LOGIN PASSWORD "
                 f"'{STATION_PASSWORD}'")

    def _as_owner(self, argv, check=True):
        if os.geteuid() == 0:
            argv = ["runuser", "-u", self.owner, "--", *argv]
        return subprocess.run(argv, capture_output=True, text=True,
                              timeout=START_TIMEOUT + 30, check=check,
                              cwd=self.root)

    def start(self):
        self._as_owner([f"{PG_BIN}/pg_ctl", "-D", self.data, "-l", self.log,
                        "-w", "-t", str(START_TIMEOUT), "start"])

    def stop(self):
        self._as_owner([f"{PG_BIN}/pg_ctl", "-D", self.data, "-m", "fast",
                        "-w", "stop"], check=False)

    def close(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def url(self, dbname, user=None):
        return (f"postgresql://{user or self.owner}@/{dbname}"
                f"?host={self.socket_dir}")

    def sql(self, statement, dbname="postgres"):
        import psycopg
        with psycopg.connect(self.url(dbname), autocommit=True) as conn:
            return conn.execute(statement).fetchall() if \
                statement.lstrip().upper().startswith("SELECT") else \
                conn.execute(statement)

    def new_database(self):
        """A fresh empty database the station role may use; its name."""
        self.databases += 1
        name = f"records_{os.getpid()}_{self.databases}"
        self.sql(f"CREATE DATABASE {name} OWNER {STATION_ROLE}")
        return name
