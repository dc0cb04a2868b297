#pragma once
// The failures the bridge raises: one base, BridgeError, and six kinds below it: BadValue,
// NameConflict, Busy, JsonError, IoError (a file or a transfer), with TransferError under it,
// and ExportChanged. They are raised where they happen and caught where the next step is
// decided:
// - the HTTP handler, which turns each kind into its reply (400, 409, 503, 502, 500), and the
//   server below it, where a failure the handler let through ends that connection only;
// - the export watcher: each export's failure stays with that export (shown, and looked at
//   again when it changes), an upload's becomes its outcome (retried later or refused), and
//   a failure of the workspace's own files fails one pass, which is repeated;
// - the start (`serve`, `--check`, `main`), which turns a failure into its message and exit
//   status;
// - and wherever a failure is deliberately turned into a state, with a comment saying so: a
//   record that cannot be read counts as none (catalog, schedule, digests, settings), a
//   transfer cut short is resumed, a log that cannot be written is done without.
// Clean-up on the way out (`catch (...)`, undo, rethrow) decides nothing and may stand
// anywhere.

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace bridge {

class BridgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Input that cannot be used as given (answered 400).
class BadValue final : public BridgeError {
 public:
  using BridgeError::BridgeError;
};

// A source file name that is already taken (answered 409).
class NameConflict final : public BridgeError {
 public:
  explicit NameConflict(const std::string& message, std::string code = "source_name_conflict")
      : BridgeError(message), code_(std::move(code)) {}
  static NameConflict source_exists(const std::string& path);
  // A handoff id that the file system would take for an existing handoff's `existing`.
  static NameConflict id_spelled_otherwise(const std::string& id, const std::string& existing);
  // The machine-readable "code" of the 409 reply.
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// Work that cannot be taken on now but may be in a moment (answered 503 with Retry-After).
class Busy final : public BridgeError {
 public:
  Busy(const std::string& what, int retry_after_seconds)
      : BridgeError(what), retry_after_seconds_(retry_after_seconds) {}
  int retry_after_seconds() const { return retry_after_seconds_; }

 private:
  int retry_after_seconds_;
};

// Text that is not valid JSON, or JSON that is not of the expected shape.
class JsonError final : public BridgeError {
 public:
  using BridgeError::BridgeError;
};

// A failure of the file system or of a network transfer.
class IoError : public BridgeError {
 public:
  using BridgeError::BridgeError;
};

// A network transfer that did not complete: no connection, time-out, a status
// other than 2xx, or a body cut short.
class TransferError final : public IoError {
 public:
  // Why a transfer ended, where it matters to what comes next: a connection that ended early
  // may be taken up again at once; a transfer given up (too slow, or abandoned) may not.
  // A connection the bridge dropped because the computer woke from sleep (it was dead) is
  // taken up again at once too, whether or not bytes had come.
  enum class Cause { other, connection_lost, given_up, dropped_on_wake };
  // What stood in the way, as people are told it: nothing listens at the address, the name is
  // unknown, no answer in time, a certificate this computer does not trust, a proxy that
  // wants credentials, or a server that answered with a refusal (its status).
  enum class Kind {
    other,
    cannot_connect,
    name_not_found,
    timed_out,
    certificate,
    proxy_refused,
    refused
  };

  explicit TransferError(const std::string& what, Cause cause = Cause::other,
                         Kind kind = Kind::other)
      : IoError(what), cause_(cause), kind_(kind) {}
  // A request the server answered with `status` (not 2xx) and the reply body `reply`.
  TransferError(const std::string& what, long status, std::string reply, Kind kind = Kind::refused)
      : IoError(what), status_(status), reply_(std::move(reply)), kind_(kind) {}

  // The server's status when it answered, else 0; its reply body, as received.
  long status() const { return status_; }
  const std::string& reply() const { return reply_; }
  Cause cause() const { return cause_; }
  Kind kind() const { return kind_; }

 private:
  long status_ = 0;
  std::string reply_;
  Cause cause_ = Cause::other;
  Kind kind_ = Kind::other;
};

// The kind's name in JSON and the log ("cannot_connect", ...).
std::string_view kind_name(TransferError::Kind kind);

// An export file that changed while it was being sent: what the platform received is not
// what the folder now holds, so nothing about it may be recorded.
class ExportChanged final : public BridgeError {
 public:
  using BridgeError::BridgeError;
};

}  // namespace bridge
