#include "agent/api/status_page.h"

#include <string>
#include <string_view>

#include "agent/common/text.h"
#include "agent/platform/sha256.h"

namespace bridge {
namespace {

constexpr std::string_view kStyle = R"css(
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; color: #222; background: #fafafa; }
h1 { font-size: 20px; margin: 0 0 4px; }
h2 { font-size: 15px; margin: 24px 0 8px; }
#health { font-weight: 600; }
#health.ok { color: #17803d; }
#health.down { color: #b42318; }
table { border-collapse: collapse; width: 100%; background: #fff; }
th, td { text-align: left; padding: 4px 8px; border-bottom: 1px solid #e5e5e5; vertical-align: top; }
th { font-weight: 600; color: #555; }
progress { width: 160px; }
.state-failed { color: #b42318; font-weight: 600; }
.state-returned { color: #17803d; }
.state-uploading, .state-waiting { color: #b54708; }
.state-skipped { color: #777; }
button { font: inherit; margin-right: 4px; }
.muted { color: #777; }
code { font-size: 12px; }
)css";

constexpr std::string_view kScript = R"js(
"use strict";
const $ = (id) => document.getElementById(id);
function cell(row, text, cls) {
  const td = row.insertCell();
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}
function when(seconds) {
  return seconds ? new Date(seconds * 1000).toLocaleTimeString() : "";
}
function mib(bytes) {
  return (bytes / 1048576).toFixed(1) + " MiB";
}
function fill(id, rows, build, empty) {
  const body = $(id);
  body.replaceChildren();
  if (rows.length === 0) {
    cell(body.insertRow(), empty, "muted").colSpan = 9;
    return;
  }
  for (const item of rows) build(body.insertRow(), item);
}
function action(label, what, path) {
  const button = document.createElement("button");
  button.textContent = label;
  button.className = what;
  button.addEventListener("click", async () => {
    button.disabled = true;
    await fetch("/v1/exports/" + what, {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify({path}),
    }).catch(() => {});
    refresh();
  });
  return button;
}
async function refresh() {
  try {
    const [health, feed] = await Promise.all([
      fetch("/health").then((r) => r.json()),
      fetch("/v1/activity").then((r) => r.json()),
    ]);
    $("health").textContent = health.ok ? "Running, version " + health.version : "Not healthy";
    $("health").className = health.ok ? "ok" : "down";
    $("workspace").textContent = health.workspaceDir;
    const w = feed.watcher;
    $("watcher").textContent = w.lastScan
      ? "Last pass " + when(w.lastScan) + " (" + (w.lastScanSeconds * 1000).toFixed(0) + " ms)" +
        (w.lastError ? ", failed: " + w.lastError : "")
      : "No pass yet";
    fill("transfers", feed.transfers, (row, t) => {
      cell(row, t.kind);
      cell(row, t.handoffId);
      cell(row, t.file);
      const bar = document.createElement("progress");
      bar.max = t.bytesTotal || 1;
      bar.value = t.bytesTotal ? t.bytesDone : 0;
      row.insertCell().appendChild(bar);
      cell(row, mib(t.bytesDone) + (t.bytesTotal ? " of " + mib(t.bytesTotal) : ""), "done");
      cell(row, mib(t.bytesPerSecond) + "/s");
    }, "No transfer running.");
    fill("exports", feed.exports, (row, e) => {
      cell(row, e.shownPath);
      cell(row, e.handoffId || "—");
      cell(row, e.state, "state-" + e.state);
      cell(row, e.reason, "reason");
      cell(row, e.attempts ? String(e.attempts) : "", "attempts");
      cell(row, when(e.nextAttempt), "next");
      cell(row, e.platformStatus ? e.platformStatus + " " + e.platformReply : "", "platform");
      const actions = row.insertCell();
      if (e.state === "failed") actions.append(action("Retry now", "retry", e.path));
      if (e.state === "failed") actions.append(action("Skip", "skip", e.path));
      if (e.state === "skipped") actions.append(action("Return it", "retry", e.path));
      cell(row, when(e.updated), "muted");
    }, "No export seen yet.");
    fill("events", feed.events, (row, e) => {
      cell(row, when(e.time), "muted");
      cell(row, e.level);
      cell(row, e.event);
      const fields = Object.entries(e.fields).map(([k, v]) => k + "=" + v).join("  ");
      const code = document.createElement("code");
      code.textContent = fields;
      row.insertCell().appendChild(code);
    }, "Nothing has happened yet.");
  } catch (error) {
    $("health").textContent = "The bridge does not answer";
    $("health").className = "down";
  }
}
refresh();
setInterval(refresh, 1000);
)js";

std::string source_hash(std::string_view text) {
  Sha256 digest;
  digest.update(text.data(), text.size());
  const auto bytes = digest.finish();
  return "'sha256-" + base64({reinterpret_cast<const char*>(bytes.data()), bytes.size()}) + "'";
}

HttpResponse build() {
  HttpResponse response;
  response.status = 200;
  response.body = std::string(R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<title>TEVAK Jianying Bridge</title>
<style>)html") + std::string(kStyle) +
                  R"html(</style></head>
<body>
<h1>TEVAK Jianying Bridge</h1>
<div id="health">Loading…</div>
<div class="muted">Workspace: <span id="workspace"></span></div>
<div class="muted" id="watcher"></div>
<h2>Transfers</h2>
<table><thead><tr><th>Kind</th><th>Handoff</th><th>File</th><th>Progress</th><th>Done</th><th>Rate</th></tr></thead>
<tbody id="transfers"></tbody></table>
<h2>Exports</h2>
<table><thead><tr><th>File</th><th>Handoff</th><th>State</th><th>Reason</th><th>Attempts</th><th>Next attempt</th><th>Platform said</th><th></th><th>Updated</th></tr></thead>
<tbody id="exports"></tbody></table>
<h2>Recent events</h2>
<table><thead><tr><th>Time</th><th>Level</th><th>Event</th><th>Details</th></tr></thead>
<tbody id="events"></tbody></table>
<script>)html" + std::string(kScript) +
                  "</script>\n</body></html>\n";
  response.headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy", "default-src 'none'; script-src " + source_hash(kScript) +
                                      "; style-src " + source_hash(kStyle) +
                                      "; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                                      "frame-ancestors 'none'"},
      // For browsers that know no frame-ancestors.
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      {"Content-Length", std::to_string(response.body.size())},
  };
  return response;
}

}  // namespace

const HttpResponse& status_page_response() {
  static const HttpResponse response = build();
  return response;
}

}  // namespace bridge
