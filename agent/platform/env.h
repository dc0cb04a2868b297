#pragma once
// What the bridge asks of the system beyond files: clocks, HTTP transfers and processes.
// The service is built with the system's own; tests hand in stand-ins for the parts they
// drive (a clock moved by hand, a transfer that fails on cue, processes that only record).
// Files stay the real ones in every test, but for which of them are cloud placeholders: no
// test machine can make one. The objects must outlive whatever is built with
// them.

#include <filesystem>
#include <functional>

#include "agent/platform/net/http_client.h"
#include "agent/platform/system/clock.h"
#include "agent/platform/system/process.h"

namespace bridge {

struct Env {
  const Clock* clock;
  HttpTransport* http;
  Processes* processes;
  // The limits `http` holds its transfers to, when it holds them to any.
  Bandwidth* bandwidth = nullptr;
  // Whether a file is a cloud placeholder; empty: the system's answer.
  std::function<bool(const std::filesystem::path&)> is_placeholder = {};

  // The system's clocks, HTTP client (with the process's one pair of bandwidth limits, none
  // until they are set) and processes; thread-safe.
  static Env system() {
    static Bandwidth bandwidth;
    static SystemHttpTransport http(system_clock(), &bandwidth);
    static SystemProcesses processes;
    return Env{&system_clock(), &http, &processes, &bandwidth};
  }
};

}  // namespace bridge
