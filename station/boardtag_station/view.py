"""What the live view shows of the line, read from the records in one
read-only transaction: the runs, the boards in flight and done per station,
the latest boards to finish, the failures and why, the yield and what is
left of each MAC block."""

from .records import FAILED, OK, CLAIMED, PENDING, MacBlock, latest_of_each

RUNS = 50               # the latest runs shown
RECENT = 200            # the latest boards finished shown
FAILURES = 100          # the latest failures shown

# Command results that say why a board failed (the others are its own
# successes, or the commands after the failure).
NO_REASON = ("ok", PENDING, "sent", "not-sent")


def line_state(store, now):
    """The view of the line as plain data, ready for JSON."""
    def read(cur):
        q = lambda text, args=(): store._exec(cur, text, args).fetchall()
        return {
            "runs": q("SELECT run_id, station, started, source, version, "
                      "batch, mac_block FROM runs ORDER BY started DESC, "
                      "run_id DESC LIMIT ?", (RUNS,)),
            "run_counts": q("SELECT run_id, state, COUNT(*) FROM attempts "
                            "GROUP BY run_id, state"),
            "station_counts": q("SELECT station, state, COUNT(*) FROM "
                                "attempts GROUP BY station, state"),
            "flight": q("SELECT station, run_id, row_number, host, sn, "
                        "claimed FROM attempts WHERE state = ? ORDER BY "
                        "attempt_id", (CLAIMED,)),
            "done": q("SELECT attempt_id, station, run_id, row_number, host, "
                      "sn, mac1, mac2, state, finished FROM attempts WHERE "
                      "state IN (?, ?) ORDER BY finished DESC, attempt_id "
                      "DESC LIMIT ?", (OK, FAILED, RECENT)),
            "failures": q("SELECT a.attempt_id, a.station, a.run_id, "
                          "a.row_number, a.host, a.sn, a.finished, c.field, "
                          "c.result, c.detail FROM attempts a JOIN commands c "
                          "ON c.attempt_id = a.attempt_id WHERE a.state = ? "
                          "AND c.result NOT IN (?, ?, ?, ?) ORDER BY "
                          "a.attempt_id DESC, c.seq LIMIT ?",
                          (FAILED, *NO_REASON, FAILURES)),
            "boards": q("SELECT attempt_id, run_id, row_number, station, "
                        "host, sn, mac1, mac2, flash, state FROM attempts "
                        "ORDER BY attempt_id"),
            "blocks": [(text, block_used(store, cur, text)) for (text,) in
                       q("SELECT DISTINCT mac_block FROM runs WHERE "
                         "mac_block IS NOT NULL ORDER BY mac_block")],
        }
    got = store._run("reading the line", read, write=False)
    return shape(got, now)


def block_used(store, cur, text):
    try:
        block = MacBlock(text)
    except ValueError:
        return None
    return block, len(store._claimed_in(cur, block))


def shape(got, now):
    runs = {}
    for run_id, state, count in got["run_counts"]:
        runs.setdefault(run_id, {})[state] = count
    stations = {}
    for station, state, count in got["station_counts"]:
        stations.setdefault(station, {})[state] = count
    flight = {}
    for station, run_id, row, host, sn, claimed in got["flight"]:
        flight.setdefault(station, []).append(
            {"run": run_id, "row": row, "host": host, "sn": sn or "",
             "since": claimed})
    # Yield over boards, not attempts: a board that failed and then was
    # programmed counts once, as good.
    latest = latest_of_each(got["boards"])
    good = sum(1 for a in latest if a[9] == OK)
    bad = sum(1 for a in latest if a[9] == FAILED)
    blocks = []
    for text, used in got["blocks"]:
        if used is None:
            continue
        block, taken = used
        blocks.append({"block": text, "size": block.size, "used": taken,
                       "left": block.size - taken})
    return {
        "now": now,
        "yield": {"good": good, "failed": bad,
                  "share": good / (good + bad) if good + bad else None},
        "stations": [
            {"station": name, "in_flight": flight.get(name, []),
             "ok": counts.get(OK, 0), "failed": counts.get(FAILED, 0)}
            for name, counts in sorted(stations.items())],
        "runs": [
            {"run": run_id, "station": station, "started": started,
             "source": source, "version": version or "",
             "batch": batch or source,
             "mac_block": block or "",
             "ok": runs.get(run_id, {}).get(OK, 0),
             "failed": runs.get(run_id, {}).get(FAILED, 0),
             "in_flight": runs.get(run_id, {}).get(CLAIMED, 0)}
            for run_id, station, started, source, version, batch, block
            in got["runs"]],
        "done": [
            {"station": station, "run": run_id, "row": row, "host": host,
             "sn": sn or "", "mac1": mac1 or "", "mac2": mac2 or "",
             "state": state, "finished": finished or ""}
            for _, station, run_id, row, host, sn, mac1, mac2, state, finished
            in got["done"]],
        "failures": [
            {"station": station, "run": run_id, "row": row, "host": host,
             "sn": sn or "", "finished": finished or "", "field": field,
             "result": result, "detail": detail}
            for _, station, run_id, row, host, sn, finished, field, result,
            detail in got["failures"]],
        "blocks": blocks,
    }
