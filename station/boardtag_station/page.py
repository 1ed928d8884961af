"""The live view's page: a fixed document, its style and its script.

The script asks the server for the line's state every second and rebuilds
the tables from it. Every value from the records (serial numbers and hosts
come from batch files) goes into the page as text through textContent,
never as markup, and the server's content security policy lets no script
run but this one.
"""

HTML = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>boardtag-station: the line</title>
<link rel="stylesheet" href="/view.css">
<script src="/view.js" defer></script>
</head>
<body>
<header>
<h1>The line</h1>
<p id="status">waiting for the records&hellip;</p>
</header>
<section class="summary">
<div><span class="label">yield</span> <span id="yield">&ndash;</span></div>
<div><span class="label">good</span> <span id="good">0</span></div>
<div><span class="label">failed</span> <span id="failed">0</span></div>
<div><span class="label">in flight</span> <span id="in-flight">0</span></div>
</section>
<section>
<h2>Stations</h2>
<table id="stations"><thead><tr><th>station</th><th>in flight</th>
<th>boards in flight</th><th>ok</th><th>failed</th></tr></thead>
<tbody></tbody></table>
</section>
<section>
<h2>MAC blocks</h2>
<table id="blocks"><thead><tr><th>block</th><th>size</th><th>used</th>
<th>left</th></tr></thead><tbody></tbody></table>
</section>
<section>
<h2>Boards done</h2>
<table id="done"><thead><tr><th>finished</th><th>station</th><th>row</th>
<th>host</th><th>serial number</th><th>mac1</th><th>mac2</th><th>state</th>
</tr></thead><tbody></tbody></table>
</section>
<section>
<h2>Failures</h2>
<table id="failures"><thead><tr><th>finished</th><th>station</th>
<th>row</th><th>host</th><th>serial number</th><th>command</th>
<th>result</th><th>why</th></tr></thead><tbody></tbody></table>
</section>
<section>
<h2>Runs</h2>
<table id="runs"><thead><tr><th>started</th><th>run</th><th>station</th>
<th>batch</th><th>version</th><th>MAC block</th><th>ok</th><th>failed</th>
<th>in flight</th></tr></thead><tbody></tbody></table>
</section>
</body>
</html>
"""

CSS = """
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { margin: 0 0 .2em 0; }
h2 { font-size: 1.1em; margin: 1.2em 0 .4em 0; }
#status { color: #666; margin: 0; }
#status.stale { color: #b00; }
.summary { display: flex; gap: 2em; margin: 1em 0; font-size: 1.3em; }
.label { color: #666; font-size: .8em; }
table { border-collapse: collapse; font-size: .9em; }
th, td { border-bottom: 1px solid #ddd; padding: .2em .8em .2em 0;
         text-align: left; vertical-align: top; }
td.num { text-align: right; }
tr.failed td { color: #b00; }
tr.ok td.state { color: #070; }
"""

JS = r"""
"use strict";
const POLL_MS = 1000;

function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text === null || text === undefined ? "" : String(text);
  if (cls) td.className = cls;
  row.appendChild(td);
}

function fill(id, items, build) {
  const body = document.querySelector("#" + id + " tbody");
  const rows = items.map(item => {
    const tr = document.createElement("tr");
    build(tr, item);
    return tr;
  });
  body.replaceChildren(...rows);
}

// The tables that show one record a row: [id, rows, [[field, class]...]];
// "@field" is a time.
const TABLES = state => [
  ["blocks", state.blocks,
   [["block"], ["size", "num"], ["used", "num"], ["left", "num"]]],
  ["done", state.done,
   [["@finished"], ["station"], ["row", "num"], ["host"], ["sn", "sn"],
    ["mac1"], ["mac2"], ["state", "state"]]],
  ["failures", state.failures,
   [["@finished"], ["station"], ["row", "num"], ["host"], ["sn", "sn"],
    ["field"], ["result"], ["detail"]]],
  ["runs", state.runs,
   [["@started"], ["run"], ["station"], ["batch"], ["version"],
    ["mac_block"], ["ok", "num"], ["failed", "num"], ["in_flight", "num"]]],
];

function time(text) {
  return text ? text.replace("T", " ").replace(/\+00:00$/, " UTC") : "";
}

function where(b) {
  return "row " + b.row + ": " + b.host + (b.sn ? " (" + b.sn + ")" : "");
}

function show(state) {
  const y = state.yield;
  document.getElementById("yield").textContent =
    y.share === null ? "\u2013" : (100 * y.share).toFixed(1) + " %";
  document.getElementById("good").textContent = y.good;
  document.getElementById("failed").textContent = y.failed;
  document.getElementById("in-flight").textContent =
    state.stations.reduce((n, s) => n + s.in_flight.length, 0);
  fill("stations", state.stations, (tr, s) => {
    cell(tr, s.station);
    cell(tr, s.in_flight.length, "num");
    cell(tr, s.in_flight.map(where).join("; "));
    cell(tr, s.ok, "num");
    cell(tr, s.failed, "num");
  });
  for (const [id, items, columns] of TABLES(state)) {
    fill(id, items, (tr, item) => {
      if (id === "done") tr.className = item.state;
      for (const [key, cls] of columns) {
        cell(tr, key.startsWith("@") ? time(item[key.slice(1)]) : item[key],
             cls);
      }
    });
  }
  const status = document.getElementById("status");
  status.textContent = "as of " + time(state.now);
  status.className = "";
}

async function poll() {
  try {
    const reply = await fetch("/state", {cache: "no-store"});
    if (!reply.ok) throw new Error(reply.status + " " + reply.statusText);
    show(await reply.json());
  } catch (err) {
    const status = document.getElementById("status");
    status.textContent = "cannot read the line: " + err.message;
    status.className = "stale";
  }
  setTimeout(poll, POLL_MS);
}

poll();
"""
