// The client module's own rules, with a stand-in fetch: how it reads the bridge's replies,
// when it asks a busy bridge again, and how it names a request that got no answer.
import assert from "node:assert/strict";
import {test} from "node:test";

import {createBridgeClient} from "../../clients/bridge-client.js";

const NOW = Date.parse("2027-01-01T00:00:00Z");

function reply(status, body, headers = {}) {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  return new Response(status === 204 ? null : text, {status, headers});
}

// A client whose fetch answers from `answers` in turn (a function gets the call); records every
// call and every sleep.
function client(answers, {permission = null, ...options} = {}) {
  const calls = [];
  const slept = [];
  const bridge = createBridgeClient({
    baseUrl: "http://127.0.0.1:18787/",
    fetch: async (url, init) => {
      calls.push({url, init});
      const next = answers.length > 1 ? answers.shift() : answers[0];
      const answer = typeof next === "function" ? next(url, init) : next;
      if (answer instanceof Error) throw answer;
      // One answer may serve many calls: each reads a body of its own.
      return answer.clone();
    },
    sleep: async (ms) => { slept.push(ms); },
    now: () => NOW,
    navigator: permission === null ? {} : {
      permissions: {query: async ({name}) => {
        if (name !== "loopback-network") throw new TypeError("unknown permission");
        return {state: permission};
      }},
    },
    ...options,
  });
  return {bridge, calls, slept};
}

const busy = (retryAfter) =>
  reply(503, {error: "busy"}, retryAfter === undefined ? {} : {"Retry-After": retryAfter});
const created = () => reply(201, {handoff: {handoff_id: "h"}});

test("every call names the loopback address space and the JSON body", async () => {
  const {bridge, calls} = client([created()]);
  await bridge.createHandoff({handoffId: "h"});
  assert.equal(calls[0].url, "http://127.0.0.1:18787/v1/handoffs");
  assert.equal(calls[0].init.method, "POST");
  assert.equal(calls[0].init.targetAddressSpace, "loopback");
  assert.equal(calls[0].init.headers["Content-Type"], "application/json");
  assert.deepEqual(JSON.parse(calls[0].init.body), {handoffId: "h"});
});

test("the error code is the bridge's code member, else its short error text", async () => {
  const cases = [
    [reply(409, {error: "The source file exists", code: "source_name_conflict"}),
     {status: 409, error: "source_name_conflict", message: "The source file exists"}],
    [reply(403, {error: "origin_forbidden"}),
     {status: 403, error: "origin_forbidden", message: "origin_forbidden"}],
    [reply(502, {error: "Download failed: 404", code: "download_failed"}),
     {status: 502, error: "download_failed", message: "Download failed: 404"}],
    [reply(500, "not json"), {status: 500, error: "http_500", message: ""}],
  ];
  for (const [answer, expected] of cases) {
    const {bridge} = client([answer]);
    const got = await bridge.check({});
    assert.equal(got.ok, false);
    for (const [key, value] of Object.entries(expected)) assert.equal(got[key], value, key);
  }
});

test("a busy bridge is asked again after its Retry-After, in seconds or as a date", async () => {
  const cases = [
    ["5", 5000],
    ["0", 0],
    [new Date(NOW + 7000).toUTCString(), 7000],
    [new Date(NOW - 7000).toUTCString(), 0],
  ];
  for (const [header, wait] of cases) {
    const {bridge, slept} = client([busy(header), created()]);
    const got = await bridge.createHandoff({});
    assert.equal(got.ok, true, header);
    assert.equal(got.attempts, 2, header);
    assert.deepEqual(slept, [wait], header);
  }
});

test("a busy reply is handed back unless the bridge and the page agree to wait", async () => {
  const cases = [
    ["no Retry-After", busy(), {}, 1],
    ["advice that is no number or date", busy("soon"), {}, 1],
    ["a wait longer than the page takes", busy("120"), {}, 1],
    ["retries used up", busy("1"), {busyRetries: 2}, 3],
    ["no retries wanted", busy("1"), {busyRetries: 0}, 1],
  ];
  for (const [what, answer, options, attempts] of cases) {
    const {bridge, calls} = client([answer], options);
    const got = await bridge.createHandoff({});
    assert.equal(got.ok, false, what);
    assert.equal(got.error, "busy", what);
    assert.equal(got.attempts, attempts, what);
    assert.equal(calls.length, attempts, what);
  }
  // A 503 that is not "busy" is not asked again.
  const {bridge, calls} = client([reply(503, {error: "maintenance"}, {"Retry-After": "1"})]);
  assert.equal((await bridge.createHandoff({})).attempts, 1);
  assert.equal(calls.length, 1);
});

test("a request that got no answer is named as far as the page can tell", async () => {
  const refused = new TypeError("Failed to fetch");
  const noCorsGetsThrough = (url, init) => (init.mode === "no-cors" ? reply(200, "") : refused);
  const cases = [
    ["the bridge runs but not for this origin", [noCorsGetsThrough], "granted",
     "origin_not_allowed"],
    ["the permission was refused", [refused], "denied", "blocked"],
    ["the permission is undecided", [refused], "prompt", "unreachable"],
    ["the permission is granted", [refused], "granted", "not_running"],
    ["a browser without the permission", [refused], null, "not_running"],
  ];
  for (const [what, answers, permission, state] of cases) {
    const {bridge} = client(answers, {permission});
    assert.equal((await bridge.probe()).state, state, what);
    const made = await bridge.createHandoff({});
    assert.equal(made.ok, false, what);
    assert.equal(made.status, 0, what);
    assert.equal(made.error, state, what);
  }
});

test("probe reads the version of a running bridge and calls anything else unexpected", async () => {
  const health = {name: "TEVAK Jianying Bridge", version: "0.1.1", ok: true, workspaceDir: "/w"};
  assert.deepEqual(await client([reply(200, health)]).bridge.probe(),
                   {state: "running", name: health.name, version: "0.1.1", workspaceDir: "/w"});
  const others = [reply(404, {error: "not_found"}), reply(200, "<html>"), reply(200, {ok: false})];
  for (const answer of others) {
    assert.equal((await client([answer]).bridge.probe()).state, "unexpected");
  }
});

const pending = () => reply(202, {id: "a".repeat(32), code: "042917", state: "pending"});
const state = (name) => reply(200, {state: name});

test("pair() shows the code, then asks until the person decides", async () => {
  const cases = [
    ["allowed", {ok: true, state: "allowed"}],
    ["denied", {ok: false, state: "denied"}],
    ["expired", {ok: false, state: "expired"}],
  ];
  for (const [outcome, expected] of cases) {
    const codes = [];
    const {bridge, calls, slept} = client([pending(), state("pending"), state("pending"),
                                           state(outcome)]);
    const result = await bridge.pair({onCode: (code) => codes.push(code), pollSeconds: 2});
    assert.deepEqual(codes, ["042917"], outcome);
    assert.equal(result.ok, expected.ok, outcome);
    assert.equal(result.state, expected.state, outcome);
    assert.equal(result.code, "042917", outcome);
    assert.equal(calls[0].url, "http://127.0.0.1:18787/v1/pairing");
    assert.equal(calls[0].init.method, "POST");
    assert.equal(calls[0].init.body, "{}");
    assert.deepEqual(calls.slice(1).map((c) => [c.url, c.init.method, c.init.targetAddressSpace]),
                     Array(3).fill([`http://127.0.0.1:18787/v1/pairing/${"a".repeat(32)}`, "GET",
                                    "loopback"]), outcome);
    assert.deepEqual(slept, [2000, 2000, 2000], outcome);
  }
});

test("pair() answers at once for an origin allowed already or refused", async () => {
  const cases = [
    [state("allowed"), {ok: true, state: "allowed"}],
    [reply(403, {error: "pairing_refused"}, {"Retry-After": "3542"}),
     {ok: false, status: 403, error: "pairing_refused", retryAfter: 3542}],
    [reply(403, {error: "origin_forbidden"}), {ok: false, status: 403, error: "origin_forbidden"}],
    // Three pages wait already and the first leaves in minutes: no page waits that long.
    [busy("240"), {ok: false, status: 503, error: "busy", retryAfter: 240}],
  ];
  for (const [answer, expected] of cases) {
    const codes = [];
    const {bridge, calls} = client([answer]);
    const result = await bridge.pair({onCode: (code) => codes.push(code)});
    for (const [name, value] of Object.entries(expected)) {
      assert.equal(result[name], value, `${name} of ${JSON.stringify(expected)}`);
    }
    assert.equal(calls.length, 1);
    assert.deepEqual(codes, []);
  }
});

test("pair() stops asking when the page gives up, the time is over or the bridge goes", async () => {
  const controller = new AbortController();
  const {bridge: stopped} = client([pending(), (url) => {
    controller.abort();
    return state("pending");
  }]);
  const aborted = await stopped.pair({signal: controller.signal});
  assert.deepEqual([aborted.ok, aborted.error, aborted.state], [false, "aborted", "pending"]);

  let clock = NOW;
  const {bridge: slow} = client([pending(), state("pending")],
                                {now: () => clock, sleep: async (ms) => { clock += ms; }});
  const late = await slow.pair({timeoutSeconds: 10, pollSeconds: 3});
  assert.deepEqual([late.ok, late.state], [false, "expired"]);
  assert.equal(clock - NOW, 12000);

  const {bridge: gone} = client([pending(), new TypeError("Failed to fetch")]);
  const unreached = await gone.pair();
  assert.equal(unreached.ok, false);
  assert.equal(unreached.status, 0);
  assert.equal(unreached.code, "042917");
});
