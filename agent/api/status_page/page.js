"use strict";
const $ = (id) => document.getElementById(id);
const WORDS = JSON.parse($("words").textContent);
const LANG = document.documentElement.lang;
// A text of the page's language, its places {1}, {2} ... filled in order.
function t(name, ...values) {
  return (WORDS[name] || name).replace(/\{(\d+)\}/g, (place, n) =>
    n >= 1 && n <= values.length ? String(values[n - 1]) : place);
}
// Bytes as people read them: B, KiB, MiB or GiB, whichever keeps the figure short.
function size(bytes) {
  if (typeof bytes !== "number" || !(bytes >= 0)) return "";
  const units = [[1073741824, "GiB"], [1048576, "MiB"], [1024, "KiB"]];
  for (const [unit, name] of units) {
    if (bytes >= unit) return (bytes / unit).toFixed(1) + " " + name;
  }
  return bytes.toFixed(0) + " B";
}
// A span of time in seconds, in whole seconds, minutes, or hours and minutes.
function duration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 60) return t("seconds_short", s);
  const minutes = Math.round(s / 60);
  if (minutes < 60) return t("minutes_short", minutes);
  const hours = Math.floor(minutes / 60), rest = minutes % 60;
  return rest ? t("hours_short", hours) + " " + t("minutes_short", rest) : t("hours_short", hours);
}
// A moment (seconds since the epoch): its time of day, with its date when it is not today.
function when(seconds, now) {
  if (!seconds) return "";
  const moment = new Date(seconds * 1000);
  const today = new Date(now === undefined ? Date.now() : now * 1000);
  const time = moment.toLocaleTimeString(LANG, {hour: "2-digit", minute: "2-digit"});
  if (moment.toDateString() === today.toDateString()) return time;
  const date = {month: "short", day: "numeric"};
  if (moment.getFullYear() !== today.getFullYear()) date.year = "numeric";
  return moment.toLocaleDateString(LANG, date) + " " + time;
}
// What the platform said, as a sentence: the message of a JSON reply, else the reply itself.
// The bridge gives the platform's reply as one line already (its message, or its page's title).
function replyText(reply, status) {
  return reply ? reply + " (" + status + ")" : String(status);
}
function taskName(item) {
  const parts = [];
  if (item.projectName) parts.push(item.projectName);
  if (item.episodeCode || item.sceneCode) {
    parts.push(t("episode_scene", item.episodeCode || "–", item.sceneCode || "–"));
  }
  if (item.taskNo) parts.push(t("task_no", item.taskNo));
  if (parts.length) return parts.join(" · ");
  return item.handoffId ? t("no_task_names") : "—";
}
// The names a handoff's creation was logged with, as the other rows carry them.
function namesOf(f) {
  return {handoffId: f.handoff, projectName: f.project, episodeCode: f.episode,
          sceneCode: f.scene, taskNo: f.task_no};
}
function handoffName(f) {
  const item = namesOf(f);
  if (item.projectName || item.episodeCode || item.sceneCode || item.taskNo) return taskName(item);
  return baseName(f.source) || baseName(f.folder);
}
function baseName(path) {
  return (path || "").split(/[\\/]/).pop();
}
function cell(row, text, cls) {
  const td = row.insertCell();
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}
function fill(id, rows, build, empty) {
  const body = $(id);
  body.replaceChildren();
  if (rows.length === 0) {
    cell(body.insertRow(), empty, "empty").colSpan = body.closest("table").tHead.rows[0].cells.length;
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
// The banner: a title, what to do, and the system's own words (for support) behind a toggle.
// A text to copy, with its button; the clipboard's own API where the browser offers it.
function copyable(td, text) {
  const code = document.createElement("code");
  code.textContent = text;
  const button = document.createElement("button");
  button.className = "copy";
  button.textContent = t("copy");
  button.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(text);
    } catch (error) {
      const range = document.createRange();
      range.selectNodeContents(code);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      document.execCommand("copy");
    }
    button.textContent = t("copied");
    setTimeout(() => { button.textContent = t("copy"); }, 2000);
  });
  td.append(code, button);
}
function openFolder(path, said) {
  const button = document.createElement("button");
  button.className = "open-folder";
  button.textContent = t("open_folder");
  button.addEventListener("click", async () => {
    said.textContent = "";
    const reply = await fetch("/v1/folders/open", {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify({path}),
    }).catch(() => null);
    if (reply && !reply.ok) {
      const body = await reply.json().catch(() => ({}));
      said.textContent = t("open_folder_failed", body.error || reply.status);
    }
  });
  return button;
}
// The tasks that arrived, newest first, each once: where its edit goes and under which name.
// A row is rebuilt only when what it shows changed, so a copy button keeps its "Copied".
function showHandoffs(events, now) {
  const seen = new Set();
  const rows = [];
  for (const e of events) {
    if (e.event !== "handoff_created" || seen.has(e.fields.handoff)) continue;
    seen.add(e.fields.handoff);
    rows.push(e);
  }
  const body = $("handoffs");
  const key = JSON.stringify(rows.map((e) => [e.time, e.fields]));
  if (body.dataset.key === key) return;
  body.dataset.key = key;
  fill("handoffs", rows, (row, e) => {
    const f = e.fields;
    row.dataset.handoff = f.handoff;
    cell(row, handoffName(f), "task");
    const folder = cell(row, "", "folder");
    if (f.export_dir) copyable(folder, f.export_dir);
    const name = cell(row, "", "name");
    if (f.export_name) copyable(name, f.export_name);
    const actions = cell(row, "", "actions");
    const said = document.createElement("div");
    said.className = "said";
    if (f.export_dir) actions.append(openFolder(f.export_dir, said), said);
    cell(row, when(e.time, now), "time");
  }, t("no_handoffs"));
}
function banner(level, title, todo, detail) {
  $("banner").className = "banner " + level;
  $("banner-title").textContent = title;
  $("banner-do").textContent = todo;
  $("banner-more").hidden = !detail;
  $("banner-detail").textContent = detail || "";
}
const BANNERS = {
  ok: (d) => [t("banner_ok"), t("banner_ok_do")],
  returns: (d) => [t("banner_returns"), t("banner_returns_do")],
  paused: (d) => [t("banner_paused"), t("banner_paused_do")],
  platform: (d, feed) => feed.platform.address
    ? [t("banner_platform_at", feed.platform.address), t("banner_platform_at_do"), d]
    : [t("banner_platform"), t("banner_platform_do"), d],
  member: (d) => [t("banner_member"), t("banner_member_do")],
  no_platform: (d) => [t("banner_no_platform"), t("banner_no_platform_do")],
  workspace: (d) => [t("banner_workspace"), t("banner_workspace_do", d)],
  watcher: (d) => [t("banner_watcher"), t("banner_watcher_do", d)],
};
// Members of the configuration file that are no settings, each with a way to use its value
// under the setting's own name (the bridge then starts again with it).
let restarting = false;
function showMembers(kept) {
  const box = $("members");
  const key = JSON.stringify(kept);
  if (box.dataset.key === key) return;
  box.dataset.key = key;
  box.replaceChildren();
  for (const m of kept) {
    const div = document.createElement("div");
    div.className = "member";
    div.dataset.member = m.name;
    const text = document.createElement("span");
    text.className = "text";
    text.textContent = m.suggestion ? t("member_unknown", m.name, m.suggestion, baseName(m.keptIn))
                                    : t("member_unknown_plain", m.name, baseName(m.keptIn));
    div.append(text, " ");
    if (m.suggestion) {
      const button = document.createElement("button");
      button.className = "use-it";
      button.textContent = t("use_it");
      const said = document.createElement("span");
      said.className = "said";
      button.addEventListener("click", async () => {
        button.disabled = true;
        try {
          const reply = await fetch("/v1/config/use-kept", {
            method: "POST",
            headers: {"Content-Type": "application/json"},
            body: JSON.stringify({member: m.name}),
          });
          const body = await reply.json().catch(() => ({}));
          if (reply.ok) {
            restarting = true;
            said.textContent = t("restarting");
          } else {
            said.textContent = t("use_it_refused", body.message || body.error || reply.status);
            button.disabled = false;
          }
        } catch (error) {
          button.disabled = false;
        }
      });
      div.append(button, said);
    }
    box.append(div);
  }
}
// A person's action on a pairing request or an allowed origin; what went wrong said beside it.
function pairingAction(label, cls, url, body, said) {
  const button = document.createElement("button");
  button.className = cls;
  button.textContent = label;
  button.addEventListener("click", async () => {
    button.disabled = true;
    said.textContent = "";
    const reply = await fetch(url, {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify(body),
    }).catch(() => null);
    if (!reply || !reply.ok) {
      const answer = reply ? await reply.json().catch(() => ({})) : {};
      said.textContent = t("pairing_failed", answer.error || (reply ? reply.status : "—"));
      button.disabled = false;
    }
    refresh();
  });
  return button;
}
// Pages of new origins asking to send work, each with the code its page shows too, Allow and
// Deny; then every allowed origin, a paired one with a way to take it back.
function showPairing(pairing) {
  const box = $("pairing-requests");
  $("pairing").hidden = pairing.requests.length === 0;
  const key = JSON.stringify(pairing.requests.map((r) => [r.id, r.origin, r.code]));
  if (box.dataset.key !== key) {
    box.dataset.key = key;
    box.replaceChildren();
    for (const r of pairing.requests) {
      const div = document.createElement("div");
      div.className = "pairing";
      div.dataset.id = r.id;
      const text = document.createElement("strong");
      text.className = "text";
      text.textContent = t("pairing_ask", r.origin, r.code);
      const compare = document.createElement("div");
      compare.textContent = t("pairing_compare");
      const left = document.createElement("span");
      left.className = "left muted";
      const said = document.createElement("span");
      said.className = "said";
      const base = "/v1/pairing/" + encodeURIComponent(r.id) + "/";
      div.append(text, compare,
                 pairingAction(t("pairing_allow"), "allow", base + "allow", {}, said),
                 pairingAction(t("pairing_deny"), "deny", base + "deny", {}, said), left, said);
      box.append(div);
    }
  }
  for (const r of pairing.requests) {
    const left = box.querySelector(`[data-id="${r.id}"] .left`);
    if (left) left.textContent = t("pairing_left", duration(r.secondsLeft));
  }
  const body = $("origins");
  const listed = JSON.stringify(pairing.origins);
  if (body.dataset.key === listed) return;
  body.dataset.key = listed;
  body.replaceChildren();
  for (const o of pairing.origins) {
    const row = body.insertRow();
    row.dataset.origin = o.origin;
    cell(row, o.origin, "origin");
    cell(row, t("origin_" + o.source), "source");
    const actions = cell(row, "", "actions");
    if (o.source === "paired") {
      const said = document.createElement("span");
      said.className = "said";
      actions.append(pairingAction(t("origin_remove"), "remove", "/v1/origins/remove",
                                   {origin: o.origin}, said), said);
    }
  }
}
function exportState(e, now) {
  if (e.look === "failed") {
    const f = e.lastFailure || {};
    return f.nextAttempt && f.nextAttempt - now > 60 && !e.retrying ? "paused" : "failed";
  }
  return {waiting: "waiting", writing: "writing", incomplete: "incomplete", uploading: "sending",
          returned: "returned", skipped: "skipped", unmatched: "unmatched",
          online_only: "online_only", conflict_copy: "conflict_copy"}[e.look] || "waiting";
}
function exportDetails(e, feed, now) {
  const lines = [];
  if (e.look === "failed") {
    const f = e.lastFailure || {};
    if (e.retrying) lines.push(t("state_retrying") + "…");
    if (f.platformStatus) lines.push(t("platform_replied", replyText(f.platformReply, f.platformStatus)));
    // The system's own words for a connection that failed help support, not the editor: they
    // stay in the line's tooltip.
    else if (f.kind) lines.push([failureText(f.kind, f.platformStatus), f.reason]);
    else if (feed.attention.reason === "platform") lines.push([t("platform_unreached"), f.reason]);
    else if (f.reason) lines.push(t("problem", f.reason));
    if (f.attempts) {
      let line = t("attempts", f.attempts);
      if (f.nextAttempt && !e.retrying) {
        line += " · " + (f.nextAttempt - now < 5 ? t("next_attempt_soon")
                                                 : t("next_attempt", when(f.nextAttempt, now)));
      }
      lines.push(line);
    }
  } else if (e.look === "writing" || e.look === "incomplete") {
    // What the check found, in the page's words; its technical detail in the tooltip.
    if (e.unfinished) lines.push([t("unfinished_" + e.unfinished), e.reason]);
    if (e.look === "incomplete") lines.push(t("incomplete_hint"));
  } else if (e.look === "unmatched") {
    lines.push(t("unmatched_hint", t("id_placeholder") + "__" + e.fileName));
  } else if (e.look === "skipped") {
    lines.push(t("skipped_hint"));
  } else if (e.look === "online_only" || e.look === "conflict_copy") {
    lines.push([t(e.look + "_hint"), e.reason]);
  }
  return lines;
}
function failureText(kind, status) {
  const known = ["cannot_connect", "name_not_found", "timed_out", "certificate",
                 "proxy_refused", "refused"];
  return t("failure_" + (known.includes(kind) ? kind : "other"), status);
}
// A line of text with, where there is one, the system's own words behind a toggle.
function withDetails(td, line) {
  if (!Array.isArray(line)) {
    td.textContent = line;
    return;
  }
  const [text, detail] = line;
  td.textContent = text;
  if (!detail) return;
  const more = document.createElement("details");
  const summary = document.createElement("summary");
  summary.textContent = t("show_details");
  const said = document.createElement("code");
  said.textContent = detail;
  more.append(summary, said);
  td.append(more);
}
const EVENTS = {
  start: (f) => t("event_start", f.version),
  // A task by its own names, as its rows name it; by its source file when it has none.
  handoff_created: (f) => t("event_handoff_created", handoffName(f)),
  // A transfer's failure by its kind, in the page's words; the system's words behind a toggle.
  download_failed: (f) => f.kind ? [t("event_download_failed", failureText(f.kind, f.status)), f.error]
                                 : t("event_download_failed", f.error),
  editor_failed: (f) => t("event_editor_failed", f.error),
  export_returned: (f) => t("event_returned", baseName(f.path)),
  file_in_use: (f) => t("event_file_in_use", baseName(f.path)),
  workspace_in_cloud_folder: (f) => t("event_workspace_in_cloud", f.client),
  workspace_on_network: (f) => [t("event_workspace_on_network", f.kind), f.error],
  // One line for an export however often it failed (the feed keeps its newest): its attempts
  // and the last reason, by its kind when the transfer failed.
  export_failed: (f) => [t("event_return_failed_times", baseName(f.path), f.attempts || 1,
                           f.kind || f.status ? failureText(f.kind || "refused", f.status)
                                              : f.reason),
                         f.status ? f.reply || f.reason : f.reason],
  export_unmatched: (f) => t("event_unmatched", baseName(f.path)),
  export_retry: (f) => t("event_retry", baseName(f.path)),
  export_skip: (f) => t("event_skip", baseName(f.path)),
  scan_failed: (f) => t("event_scan_failed"),
  pairing_requested: (f) => t("event_pairing_requested", f.origin),
  pairing_allowed: (f) => t("event_pairing_allowed", f.origin),
  pairing_denied: (f) => t("event_pairing_denied", f.origin),
  pairing_expired: (f) => t("event_pairing_expired", f.origin),
  origin_removed: (f) => t("event_origin_removed", f.origin),
};
function show(health, feed, pairing) {
  const now = Date.now() / 1000;
  $("version").textContent = t("version", health.version);
  $("workspace").textContent = health.workspaceDir;
  const attention = feed.attention;
  banner(attention.level, ...BANNERS[attention.reason](attention.detail, feed));
  showMembers(feed.keptMembers || []);
  showPairing(pairing);
  const order = {failed: 0, paused: 0, incomplete: 0, unmatched: 1, conflict_copy: 1,
                 sending: 2, waiting: 2, writing: 2, online_only: 2, skipped: 3, returned: 4};
  const exports = feed.exports.map((e) => ({e, state: exportState(e, now)}))
    .sort((a, b) => order[a.state] - order[b.state] || b.e.updated - a.e.updated);
  fill("exports", exports, (row, {e, state}) => {
    row.dataset.path = e.path;
    row.className = "state-" + state;
    cell(row, taskName(e), "task");
    // Which handoff it went to: a task sent again has several, one of them current.
    cell(row, !e.handoffId ? "" : !e.currentHandoffId ? e.handoffId
      : e.currentHandoffId === e.handoffId ? t("handoff_current", e.handoffId)
      : t("handoff_earlier", e.handoffId, e.currentHandoffId), "handoff");
    cell(row, e.fileName, "file").title = e.shownPath;
    cell(row, t("state_" + state), "state");
    const details = cell(row, "", "details");
    for (const line of exportDetails(e, feed, now)) {
      const div = document.createElement("div");
      if (Array.isArray(line)) [div.textContent, div.title] = line;
      else div.textContent = line;
      details.append(div);
    }
    const actions = cell(row, "", "actions");
    if (e.look === "failed") actions.append(action(t("retry"), "retry", e.path));
    if (e.look === "failed") actions.append(action(t("skip"), "skip", e.path));
    if (e.look === "skipped" || e.look === "incomplete" || e.look === "conflict_copy") {
      actions.append(action(t("return_it"), "retry", e.path));
    }
    cell(row, when(e.updated, now), "time");
  }, t("no_exports"));
  fill("transfers", feed.transfers, (row, x) => {
    cell(row, taskName(x), "task");
    cell(row, x.file, "file");
    cell(row, t(x.kind === "upload" ? "uploading" : "downloading"), "state");
    const progress = row.insertCell();
    progress.className = "progress";
    const finished = x.bytesTotal !== null && x.bytesDone >= x.bytesTotal;
    if (finished && x.kind === "upload") {
      progress.textContent = t("awaiting_reply");
    } else {
      const bar = document.createElement("progress");
      bar.max = x.bytesTotal || 1;
      if (x.bytesTotal) bar.value = x.bytesDone;
      progress.append(bar);
    }
    const parts = [x.bytesTotal !== null ? t("of_size", size(x.bytesDone), size(x.bytesTotal))
                                         : size(x.bytesDone)];
    if (!finished && x.bytesPerSecond > 0) parts.push(t("per_second", size(x.bytesPerSecond)));
    if (!finished && x.secondsLeft !== null && x.secondsLeft !== undefined) {
      parts.push(t("time_left", duration(x.secondsLeft)));
    }
    cell(row, parts.join(" · "), "details");
  }, t("no_transfers"));
  showHandoffs(feed.events, now);
  const events = feed.events.filter((e) => EVENTS[e.event]).slice(0, 30);
  // Rebuilt only when it changed: a details toggle a person opened stays open.
  const key = JSON.stringify(events.map((e) => [e.time, e.event, e.fields])) +
              new Date(now * 1000).toDateString();
  if ($("events").dataset.key !== key) fill("events", events, (row, e) => {
    cell(row, when(e.time, now), "time");
    withDetails(cell(row, "", "what " + e.level.toLowerCase()), EVENTS[e.event](e.fields));
  }, t("no_events"));
  $("events").dataset.key = key;
  document.body.dataset.shown = String(now);
}
// The page's help, looked up once as the page opens (it changes with a visit from IT or a
// move of the workspace, not by the second): what each browser's policies decide for the
// platform's page, with what to do, and a workspace that a sync client keeps or that lies on
// a network share.
function helpLine(list, text, cls) {
  const li = document.createElement("li");
  li.textContent = text;
  if (cls) li.className = cls;
  list.append(li);
  return li;
}
async function showHelp() {
  try {
    const help = await fetch("/v1/help").then((r) => r.json());
    const gate = help.browserGate;
    const list = $("gate-list");
    list.replaceChildren();
    if (!gate.origin) helpLine(list, t("gate_no_platform"));
    for (const b of gate.browsers) {
      helpLine(list, t(b.word, b.browser, gate.origin, b.policy, b.pattern, b.where),
               "gate-" + b.verdict).dataset.browser = b.browser;
    }
    $("gate").hidden = false;
    const workspace = $("workspace-help");
    workspace.replaceChildren();
    if (help.cloudClient) helpLine(workspace, t("event_workspace_in_cloud", help.cloudClient), "cloud");
    if (help.share) helpLine(workspace, t("event_workspace_on_network", help.share.kind), "share");
    workspace.hidden = !workspace.childElementCount;
  } catch (error) {
    // A bridge that does not answer says so in the banner already.
  }
}
async function refresh() {
  try {
    const [health, feed, pairing] = await Promise.all([
      fetch("/health").then((r) => r.json()),
      fetch("/v1/activity").then((r) => r.json()),
      fetch("/v1/pairing").then((r) => r.json()),
    ]);
    show(health, feed, pairing);
    restarting = false;
  } catch (error) {
    // A bridge starting again with a new setting is silent for a moment.
    if (restarting) return;
    banner("bad", t("banner_silent"), t("banner_silent_do"));
    document.body.dataset.shown = String(Date.now() / 1000);
  }
}
// The bandwidth limits, in MiB/s on the page and bytes a second in the bridge; 0: no limit.
// Filled once at load and after each change, so that a figure being typed stays.
const MIB = 1048576;
function showLimits(limits) {
  for (const input of $("bandwidth").querySelectorAll("input")) {
    const bytes = limits[input.name];
    if (typeof bytes === "number") input.value = String(Math.round(bytes / MIB * 1000) / 1000);
  }
}
fetch("/v1/config/bandwidth").then((r) => r.json()).then(showLimits).catch(() => {});
$("bandwidth").addEventListener("submit", async (event) => {
  event.preventDefault();
  const body = {};
  for (const input of $("bandwidth").querySelectorAll("input")) {
    if (input.value !== "") body[input.name] = Math.round(Number(input.value) * MIB);
  }
  const said = $("bandwidth-said");
  try {
    const reply = await fetch("/v1/config/bandwidth", {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify(body),
    });
    const answer = await reply.json().catch(() => ({}));
    if (reply.ok) {
      showLimits(answer);
      said.textContent = t("bandwidth_applied");
    } else {
      said.textContent = t("bandwidth_refused", answer.message || answer.error || reply.status);
    }
  } catch (error) {
    said.textContent = t("bandwidth_refused", String(error));
  }
});
refresh();
showHelp();
setInterval(refresh, 1000);
