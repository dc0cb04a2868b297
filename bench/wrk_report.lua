-- wrk script for the bridge's HTTP benchmarks. With BENCH_WRK_BODY set, every request is a
-- POST of that JSON body; otherwise wrk's own GET. At the end it writes one line,
-- "BENCH_WRK {...}", with the counts and latency percentiles (microseconds) that
-- bench/bridge_bench_py/http_load.py reads.

local body = os.getenv("BENCH_WRK_BODY")
if body ~= nil and body ~= "" then
  wrk.method = "POST"
  wrk.body = body
  wrk.headers["Content-Type"] = "application/json"
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    'BENCH_WRK {"requests": %d, "duration_us": %d, "connect_errors": %d, "read_errors": %d, ' ..
    '"write_errors": %d, "status_errors": %d, "timeouts": %d, ' ..
    '"p50_us": %d, "p90_us": %d, "p99_us": %d, "max_us": %d}\n',
    summary.requests, summary.duration, e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max))
end
