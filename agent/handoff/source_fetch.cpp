#include "agent/handoff/source_fetch.h"

#include <boost/json.hpp>

#include <algorithm>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/files/sha256.h"

namespace bridge {
namespace json = boost::json;

namespace {

// What a partial file's note says.
struct Note {
  std::string handoff_id;
  std::string url;
  std::string validator;
  // The whole source's length, where the server told it.
  std::optional<std::int64_t> length;
};

std::string note_text(const Note& note) {
  json::object out{
      {"handoff_id", note.handoff_id}, {"url", note.url}, {"validator", note.validator}};
  if (note.length) out["length"] = *note.length;
  return json::serialize(out);
}

std::optional<Note> read_note(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    const auto value = json::parse(*text);
    const auto& object = value.as_object();
    Note note{std::string(object.at("handoff_id").as_string()),
              std::string(object.at("url").as_string()),
              std::string(object.at("validator").as_string()), std::nullopt};
    // Notes written before lengths were noted have none.
    if (const auto* length = object.if_contains("length")) note.length = length->as_int64();
    return note;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What "If-Range" may carry: a strong entity tag, else the modification date. A weak tag
// cannot tell whether bytes are the same, so it cannot be resumed against.
std::optional<std::string> validator_of(const HttpResponseHead& head) {
  if (const auto tag = head.header("ETag"); tag && !tag->empty() && !tag->starts_with("W/")) {
    return tag;
  }
  if (const auto date = head.header("Last-Modified"); date && !date->empty()) return date;
  return std::nullopt;
}

// The base64 SHA-256 in a digest field ("sha-256=:<base64>:", RFC 9530), among whatever
// other algorithms it names; nothing when it names none.
std::optional<std::string> sha256_in(std::optional<std::string> field) {
  if (!field) return std::nullopt;
  std::string_view rest = *field;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    auto member = trim_ascii_space(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    member = member.substr(0, member.find(';'));
    const auto equals = member.find('=');
    if (equals == std::string_view::npos ||
        ascii_lower(trim_ascii_space(member.substr(0, equals))) != "sha-256") {
      continue;
    }
    const auto value = trim_ascii_space(member.substr(equals + 1));
    if (value.size() < 2 || value.front() != ':' || value.back() != ':') return std::nullopt;
    return std::string(value.substr(1, value.size() - 2));
  }
  return std::nullopt;
}

// The digest the server gives of the whole source: of the representation ("Repr-Digest"),
// and on a whole reply also of its content ("Content-Digest"), which is the same bytes.
std::optional<std::string> announced_sha256(const HttpResponseHead& head) {
  if (auto digest = sha256_in(head.header("Repr-Digest"))) return digest;
  if (head.status == 200) return sha256_in(head.header("Content-Digest"));
  return std::nullopt;
}

// The SHA-256 of the first `size` bytes of the file at `path`, read in pieces, into `digest`.
void hash_prefix(const std::filesystem::path& path, std::int64_t size, Sha256& digest) {
  InputFile file(path, Links::refuse);
  std::vector<char> piece(1 << 20);
  while (size > 0) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(size, static_cast<std::int64_t>(piece.size())));
    const auto n = file.read(piece.data(), want);
    if (n == 0) throw IoError("the partial download " + path_to_utf8(path) + " ended early");
    digest.update(piece.data(), n);
    size -= static_cast<std::int64_t>(n);
  }
}

bool takes_up(const NewFile::Partial& partial, const SourceRequest& request, double now) {
  const auto note = read_note(partial.note);
  return note && note->handoff_id == request.handoff_id && note->url == request.url &&
         !note->validator.empty() && now - partial.modified < SourceFetch::kPartialLifetime;
}

// The partial file a fetch of `request` may take up at `now`, if any.
std::optional<NewFile::Partial> resumable(const SourceRequest& request, double now) {
  std::optional<NewFile::Partial> best;
  for (auto& partial : NewFile::partials(request.target)) {
    if (takes_up(partial, request, now) && (!best || partial.modified > best->modified)) {
      best = std::move(partial);
    }
  }
  return best;
}

// One fetch across its requests: the part on disk and what it was fetched as (the version and
// the whole length), the digest of the bytes so far while the server announces one, and the
// retries and parts spent.
class Fetching final {
 public:
  Fetching(const SourceRequest& request, const BeforeWriting& before_writing, Activity& activity,
           std::optional<NewFile::Partial> partial)
      : request_(request),
        before_writing_(before_writing),
        activity_(activity),
        partial_(std::move(partial)) {
    if (partial_) note_ = read_note(partial_->note);
  }

  // One request: the finished file, or nothing when another request is to follow at once.
  std::unique_ptr<NewFile> attempt(HttpClient& client, const TransferLimits& limits);

 private:
  std::vector<HttpHeader> headers() const;
  BodySink choose(const HttpResponseHead& head);
  void take_up_rest(const HttpResponseHead& head);
  void start_whole(const HttpResponseHead& head);
  std::unique_ptr<NewFile> completed();
  bool again_after(const TransferError& e);

  const SourceRequest& request_;
  const BeforeWriting& before_writing_;
  Activity& activity_;
  std::optional<NewFile::Partial> partial_;
  std::optional<Note> note_;
  int retries_ = 0;
  int rests_ = 0;
  std::unique_ptr<Sha256> running_;
  std::int64_t hashed_ = 0;
  std::optional<std::string> expected_sha256_;
  // The request under way: whether it asks for the rest, the file it writes, whether bytes
  // came, and whether the server's part was refused.
  bool ask_rest_ = false;
  std::unique_ptr<NewFile> file_;
  bool progressed_ = false;
  bool rest_refused_ = false;
};

std::unique_ptr<NewFile> Fetching::attempt(HttpClient& client, const TransferLimits& limits) {
  ask_rest_ = partial_ && partial_->size > 0;
  file_.reset();
  progressed_ = false;
  rest_refused_ = false;
  try {
    try {
      client.get(
          request_.url, headers(), [this](const HttpResponseHead& head) { return choose(head); },
          limits);
      return completed();
    } catch (const TransferError& e) {
      if (!again_after(e)) throw;
      return nullptr;
    }
  } catch (const TransferError&) {
    throw;
  } catch (...) {
    // A disk failure or a refusal: nothing is kept for a later attempt.
    if (file_) file_->discard_partial();
    throw;
  }
}

std::vector<HttpHeader> Fetching::headers() const {
  std::vector<HttpHeader> headers;
  if (!request_.bearer.empty()) {
    headers.push_back({"Authorization", "Bearer " + request_.bearer, true});
  }
  if (ask_rest_) {
    headers.push_back({"Range", "bytes=" + std::to_string(partial_->size) + "-"});
    headers.push_back({"If-Range", note_->validator});
  }
  return headers;
}

BodySink Fetching::choose(const HttpResponseHead& head) {
  if (head.status == 206) {
    take_up_rest(head);
  } else {
    start_whole(head);
  }
  return [this](const char* data, std::size_t size) {
    file_->write(data, size);
    if (running_) {
      running_->update(data, size);
      hashed_ += static_cast<std::int64_t>(size);
    }
    if (size > 0) progressed_ = true;
  };
}

void Fetching::take_up_rest(const HttpResponseHead& head) {
  // Only the rest of the very version on disk may be put after it: a server that ignores
  // If-Range sends the rest of another.
  const auto range = parse_content_range(head.header("Content-Range").value_or(""));
  const bool same = ask_rest_ && range && range->first == partial_->size && range->complete &&
                    (!note_->length || *note_->length == *range->complete) &&
                    validator_of(head) == note_->validator;
  if (!same) {
    rest_refused_ = true;
    throw TransferError(
        "the server sent another part or version of the source than was "
        "asked for");
  }
  note_->length = range->complete;
  before_writing_(*range->complete - range->first);
  try {
    file_ = std::make_unique<NewFile>(request_.target, *partial_);
  } catch (const IoError&) {
    // Not a partial file that may be written to (a link put in its place, say).
    rest_refused_ = true;
    throw TransferError("the partial download cannot be taken up");
  }
  if (auto digest = announced_sha256(head)) expected_sha256_ = std::move(digest);
  if (expected_sha256_ && (!running_ || hashed_ != partial_->size)) {
    running_ = std::make_unique<Sha256>();
    hash_prefix(partial_->file, partial_->size, *running_);
    hashed_ = partial_->size;
  }
  activity_.event(EventLevel::info, "download_resumed",
                  {{"handoff", request_.handoff_id}, {"from", std::to_string(partial_->size)}});
}

void Fetching::start_whole(const HttpResponseHead& head) {
  // The whole resource: what an earlier attempt left is of no use now.
  if (partial_) NewFile::remove_partial(*partial_);
  partial_.reset();
  before_writing_(head.content_length());
  file_ = std::make_unique<NewFile>(request_.target);
  const auto validator = validator_of(head);
  note_ = Note{request_.handoff_id, request_.url, validator.value_or(""), head.content_length()};
  if (validator) file_->keep_partial(note_text(*note_));
  expected_sha256_ = announced_sha256(head);
  running_.reset();
  if (expected_sha256_) running_ = std::make_unique<Sha256>();
  hashed_ = 0;
}

std::unique_ptr<NewFile> Fetching::completed() {
  if (note_ && !note_->validator.empty() && note_->length && file_->size() < *note_->length) {
    // A part of the rest (a server may send the rest in parts): the next part is asked for,
    // under the same rules; a file is never committed short.
    if (!progressed_ || ++rests_ > SourceFetch::kMostParts) {
      throw TransferError("the server keeps sending less of the source than it has");
    }
    file_->keep_partial(note_text(*note_));
    partial_ = file_->partial();
    file_.reset();
    return nullptr;
  }
  file_->finish();
  if (expected_sha256_ &&
      base64(std::string_view(reinterpret_cast<const char*>(running_->finish().data()), 32)) !=
          *expected_sha256_) {
    // Corrupt on the way, or cut and spliced: nothing of it is kept.
    file_->discard_partial();
    throw TransferError(
        "the downloaded source does not match the SHA-256 digest the server sent for it");
  }
  return std::move(file_);
}

// Whether to ask again at once after `e`, keeping what may be kept.
bool Fetching::again_after(const TransferError& e) {
  if (ask_rest_ && (rest_refused_ || e.status() == 416)) {
    // The rest cannot be had: start over from the first byte, at once.
    if (file_) file_->discard_partial();
    file_.reset();
    if (partial_) NewFile::remove_partial(*partial_);
    partial_.reset();
    running_.reset();
    return true;
  }
  const bool woke = e.cause() == TransferError::Cause::dropped_on_wake;
  const bool kept = file_ && file_->kept();
  if (!kept && !woke) return false;
  const bool again =
      (woke || (e.cause() == TransferError::Cause::connection_lost && progressed_)) &&
      retries_ < SourceFetch::kRetries;
  if (!again) return false;
  ++retries_;
  // Without a part to take up (no validator, or no byte yet), the wake's drop asks again for
  // what was asked before: the whole source, or the rest of the part on disk.
  if (kept) partial_ = file_->partial();
  file_.reset();
  activity_.event(EventLevel::warning, "download_retried",
                  {{"handoff", request_.handoff_id},
                   {"attempt", std::to_string(retries_ + 1)},
                   {"error", e.what()}});
  return true;
}

}  // namespace

void SourceFetch::clear_partials(const SourceRequest& request) const {
  const auto kept = resumable(request, clock_.wall_seconds());
  NewFile::remove_partial_files(request.target, kept ? kept->file : std::filesystem::path());
}

std::unique_ptr<NewFile> SourceFetch::fetch(const SourceRequest& request,
                                            const BeforeWriting& before_writing,
                                            const TransferLimits& limits) const {
  HttpClient client(transport_);
  Fetching fetching(request, before_writing, activity_, resumable(request, clock_.wall_seconds()));
  for (;;) {
    if (auto file = fetching.attempt(client, limits)) return file;
  }
}

}  // namespace bridge
