// The benchmark driver that bench/run.sh calls for the figures measured inside the bridge's
// own code.
//
// Without a command it runs the Google Benchmark cases its flags ask for (and takes every
// --benchmark_* flag besides):
//   --sha256_file=PATH                     sha256_file over PATH, one pass per iteration
//   --scan_dir=DIR --scan_handoffs=N,M...  one export scan over a workspace of N handoffs,
//                                          built once under DIR before timing
//   --container_file=PATH (repeatable)    the check of whether the writer of the export at
//                                          PATH (a whole one) has finished it, as the watcher
//                                          makes it once the export stands still
//   --refused_dir=DIR --refused_url=URL    one hour of the watcher's time, on a clock moved by
//                                          hand, with one 100 MiB export that the return
//                                          endpoint URL refuses: the counters `attempts` and
//                                          `bytes_sent` tell what the bridge sent
// With a command it times one transfer through the service and prints {"seconds", "bytes"}:
//   bridge_bench download WORKSPACE BASE_URL SOURCE_URL
//   bridge_bench upload WORKSPACE BASE_URL FILE

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/common/errors.h"
#include "agent/exports/container_check.h"
#include "agent/exports/digest_store.h"
#include "agent/service/bridge_service.h"
#include "bench/scan_fixture.h"
#include "bench/transfers.h"
#include "tests/unit/containers.h"

namespace {
namespace fs = std::filesystem;

constexpr int kReturnedExports = 100;
constexpr int kStrayExports = 10;
constexpr std::size_t kExportBytes = 1 << 20;

// --- sha256_file ---------------------------------------------------------------------------

void register_sha256(const fs::path& file) {
  const auto bytes = static_cast<std::int64_t>(fs::file_size(file));
  benchmark::RegisterBenchmark(
      "sha256_file",
      [file, bytes](benchmark::State& state) {
        std::string digest;
        for (auto _ : state) {
          digest = bridge::sha256_file(file);
          benchmark::DoNotOptimize(digest.data());
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
        state.SetLabel(digest);
      })
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

// --- the container check ----------------------------------------------------------------------

void register_container(const fs::path& file) {
  benchmark::RegisterBenchmark(("container_check/" + file.filename().string()).c_str(),
                               [file](benchmark::State& state) {
                                 bool whole = true;
                                 for (auto _ : state) {
                                   const auto verdict = bridge::check_export_file(file);
                                   whole = whole && verdict.complete();
                                   benchmark::DoNotOptimize(verdict.state);
                                 }
                                 if (!whole)
                                   state.SkipWithError("a whole export was judged unfinished");
                                 state.counters["bytes"] = static_cast<double>(fs::file_size(file));
                               })
      ->UseRealTime()
      ->MinTime(0.2)
      ->Unit(benchmark::kMicrosecond);
}

// --- export scan ---------------------------------------------------------------------------

struct ScanCase {
  bench::ScanFixture fixture;
  std::unique_ptr<bridge::BridgeService> service;
  std::atomic<int> uploads{0};
  // Set when the workspace does not behave as built; the case then reports it, untimed.
  std::string fault;
};

std::vector<std::unique_ptr<ScanCase>>& scan_cases() {
  static std::vector<std::unique_ptr<ScanCase>> cases;
  return cases;
}

// Returned exports must find their manifests with the return recorded, and strays none;
// otherwise the scan would be timed on a workspace other than the one described. Outside a
// scan every lookup lists the handoffs afresh, so a sample is checked: the first exports of
// each matching rule and the first stray of each kind.
std::string check_matching(ScanCase& c) {
  constexpr std::size_t kReturnedSample = 6;
  constexpr std::size_t kStraySample = 2;
  const auto& returned = c.fixture.returned_exports;
  for (std::size_t i = 0; i < returned.size() && i < kReturnedSample; ++i) {
    const auto manifest = c.service->matcher().manifest_for_export(returned[i]);
    const auto name = returned[i].filename().string();
    if (!manifest || !manifest->returned_exports.contains(name)) {
      return "export " + name + " is not tied to its returned handoff";
    }
  }
  const auto& strays = c.fixture.stray_exports;
  for (std::size_t i = 0; i < strays.size() && i < kStraySample; ++i) {
    if (c.service->matcher().manifest_for_export(strays[i])) {
      return "export " + strays[i].filename().string() + " matches a handoff";
    }
  }
  return {};
}

void register_scan(const fs::path& dir, int handoffs) {
  auto c = std::make_unique<ScanCase>();
  const auto started = std::chrono::steady_clock::now();
  c->fixture = bench::build_scan_fixture(dir / ("workspace-" + std::to_string(handoffs)), handoffs,
                                         kReturnedExports, kStrayExports, kExportBytes);
  bridge::BridgeConfig config;
  config.workspace_dir = c->fixture.workspace.string();
  config.export_stable_seconds = 0;
  auto* uploads = &c->uploads;
  c->service = std::make_unique<bridge::BridgeService>(
      config, [uploads](const bridge::UploadJob&) -> std::string {
        ++*uploads;
        throw bridge::TransferError("refused", 503, "");
      });
  c->fault = check_matching(*c);
  // The first scan reads every manifest and hashes every export, as the watcher's first
  // pass after start-up does; the timed scans are the ones that follow it.
  if (c->fault.empty() && !c->service->scan_exports().empty())
    c->fault = "the first scan recorded a return";
  if (c->fault.empty() && c->uploads != 0) c->fault = "the first scan offered an upload";
  const double build_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr, "scan workspace of %d handoffs ready in %.1f s\n", handoffs, build_seconds);

  auto* raw = c.get();
  scan_cases().push_back(std::move(c));
  benchmark::RegisterBenchmark(("scan_exports/" + std::to_string(handoffs)).c_str(),
                               [raw, handoffs](benchmark::State& state) {
                                 if (!raw->fault.empty()) {
                                   state.SkipWithError(raw->fault.c_str());
                                   return;
                                 }
                                 std::size_t recorded = 0;
                                 for (auto _ : state) {
                                   raw->service->walk_exports_next_scan();
                                   recorded += raw->service->scan_exports().size();
                                 }
                                 if (recorded != 0 || raw->uploads != 0) {
                                   state.SkipWithError("a scan offered an export already returned");
                                 }
                                 state.counters["handoffs"] = handoffs;
                               })
      ->UseRealTime()
      ->MinTime(1.0)
      ->Unit(benchmark::kMillisecond);
}

// --- a refused export ------------------------------------------------------------------------

// Watcher time without waiting for it: moved by hand, read from the upload threads too.
class HandClock final : public bridge::Clock {
 public:
  double wall_seconds() const override { return 1.8e9 + elapsed_.load(); }
  double steady_seconds() const override { return 1000.0 + elapsed_.load(); }
  void advance(double seconds) { elapsed_.store(elapsed_.load() + seconds); }

 private:
  std::atomic<double> elapsed_{0.0};
};

// The system's transport, counting the bytes each upload moved (whether or not it was taken).
class CountingTransport final : public bridge::HttpTransport {
 public:
  void perform(const bridge::OutgoingRequest& request, bridge::HttpExchange& exchange) override {
    if (request.method != "POST") return system_.perform(request, exchange);
    attempts += 1;
    // Sees what the exchange is told, and passes it on.
    struct Counted final : bridge::HttpExchange {
      bridge::HttpExchange& inner;
      std::atomic<std::int64_t> sent{0};
      explicit Counted(bridge::HttpExchange& e) : inner(e) {}
      void head(const bridge::HttpResponseHead& head) override { inner.head(head); }
      void body(const char* data, std::size_t size) override { inner.body(data, size); }
      std::optional<std::string> check(std::int64_t out, std::int64_t in) override {
        sent = out;
        return inner.check(out, in);
      }
    } counted(exchange);
    try {
      system_.perform(request, counted);
      bytes_sent += counted.sent.load();
    } catch (...) {
      bytes_sent += counted.sent.load();
      throw;
    }
  }

  std::atomic<int> attempts{0};
  std::atomic<std::int64_t> bytes_sent{0};

 private:
  bridge::SystemHttpTransport system_;
};

void register_refused(const fs::path& dir, const std::string& url) {
  benchmark::RegisterBenchmark(
      "refused_export",
      [dir, url](benchmark::State& state) {
        constexpr double kHour = 3600.0;
        constexpr double kStep = 1.0;  // the watcher passes at least this often
        for (auto _ : state) {
          state.PauseTiming();
          fs::remove_all(dir);
          bridge::BridgeConfig config;
          config.workspace_dir = dir.string();
          config.export_stable_seconds = 2.0;
          HandClock clock;
          CountingTransport transport;
          auto env = bridge::Env::system();
          env.clock = &clock;
          env.http = &transport;
          bridge::BridgeService service(config, bridge::BridgeService::to_platform, env);
          bridge::HandoffManifest handoff;
          handoff.handoff_id = "refused";
          handoff.project_id = handoff.task_id = handoff.source_node_id = "p";
          handoff.source_version_id = handoff.created_by = "p";
          handoff.source_media_url = "/unused";
          handoff.handoff_token = "token";
          handoff.return_url = url;
          const auto manifest = service.workspace.handoffs_dir / "refused" / "manifest.json";
          fs::create_directories(manifest.parent_path());
          bridge::write_manifest(manifest, handoff);
          {
            const auto path = service.workspace.exports_dir / "refused__cut.mp4";
            std::ofstream out(path, std::ios::binary);
            const std::string piece(1 << 20, 'x');
            // A finished MP4 around the 100 MiB, as only a whole container is returned.
            const auto [head, tail] = bridge::test_support::media_frame(100 * piece.size(), path);
            out << head;
            for (int i = 0; i < 100; ++i) out << piece;
            out << tail;
          }
          state.ResumeTiming();
          for (double t = 0; t <= kHour; t += kStep) {
            service.scan_exports();
            clock.advance(kStep);
          }
          state.counters["attempts"] = transport.attempts.load();
          state.counters["bytes_sent"] = static_cast<double>(transport.bytes_sent.load());
        }
      })
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kSecond);
}

// --- transfers -----------------------------------------------------------------------------

int run_transfer(const std::string& command, const std::vector<std::string>& args) {
  if (args.size() != 3) {
    std::cerr << "usage: bridge_bench " << command << " WORKSPACE BASE_URL "
              << (command == "download" ? "SOURCE_URL" : "FILE") << "\n";
    return 2;
  }
  const auto timing = command == "download" ? bench::time_download(args[0], args[1], args[2])
                                            : bench::time_upload(args[0], args[1], args[2]);
  std::printf("{\"seconds\": %.6f, \"bytes\": %lld}\n", timing.seconds,
              static_cast<long long>(timing.bytes));
  return 0;
}

std::optional<std::string> flag_value(const std::string& arg, std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  if (arg.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return arg.substr(prefix.size());
}

std::vector<int> parse_sizes(const std::string& text) {
  std::vector<int> sizes;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) sizes.push_back(std::stoi(item));
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 2 && (std::string(argv[1]) == "download" || std::string(argv[1]) == "upload")) {
      return run_transfer(argv[1], std::vector<std::string>(argv + 2, argv + argc));
    }

    std::optional<fs::path> sha256_file;
    std::optional<fs::path> scan_dir;
    std::vector<int> scan_sizes;
    std::optional<fs::path> refused_dir;
    std::optional<std::string> refused_url;
    std::vector<fs::path> container_files;
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (auto v = flag_value(arg, "sha256_file")) {
        sha256_file = *v;
      } else if (auto d = flag_value(arg, "scan_dir")) {
        scan_dir = *d;
      } else if (auto n = flag_value(arg, "scan_handoffs")) {
        scan_sizes = parse_sizes(*n);
      } else if (auto r = flag_value(arg, "refused_dir")) {
        refused_dir = *r;
      } else if (auto u = flag_value(arg, "refused_url")) {
        refused_url = *u;
      } else if (auto c = flag_value(arg, "container_file")) {
        container_files.emplace_back(*c);
      } else {
        rest.push_back(argv[i]);
      }
    }
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 2;

    if (sha256_file) register_sha256(*sha256_file);
    if (!scan_sizes.empty()) {
      if (!scan_dir) {
        std::cerr << "bridge_bench: --scan_handoffs needs --scan_dir\n";
        return 2;
      }
      for (const int size : scan_sizes) register_scan(*scan_dir, size);
    }
    if (refused_dir && refused_url) register_refused(*refused_dir, *refused_url);
    for (const auto& file : container_files) register_container(file);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bridge_bench: " << e.what() << "\n";
    return 1;
  }
}
