#include "agent/handoff/source_fetch.h"

#include <boost/json.hpp>

#include <algorithm>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/files/sha256.h"
#include "agent/platform/system/clock.h"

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

// The partial file a fetch of `request` may take up, if any.
std::optional<NewFile::Partial> resumable(const SourceRequest& request) {
  std::optional<NewFile::Partial> best;
  const double now = wall_clock_seconds();
  for (auto& partial : NewFile::partials(request.target)) {
    if (takes_up(partial, request, now) && (!best || partial.modified > best->modified)) {
      best = std::move(partial);
    }
  }
  return best;
}

}  // namespace

void SourceFetch::clear_partials(const SourceRequest& request) {
  const auto kept = resumable(request);
  NewFile::remove_partial_files(request.target, kept ? kept->file : std::filesystem::path());
}

std::unique_ptr<NewFile> SourceFetch::fetch(const SourceRequest& request,
                                            const BeforeWriting& before_writing,
                                            const TransferLimits& limits) {
  HttpClient client(transport_);
  auto partial = resumable(request);
  // What the bytes on disk were fetched as: the version (validator) and the whole length.
  std::optional<Note> note;
  if (partial) note = read_note(partial->note);
  int retries = 0;
  int rests = 0;
  // The digest of the bytes so far, kept while the server announces one.
  std::unique_ptr<Sha256> running;
  std::int64_t hashed = 0;
  std::optional<std::string> expected_sha256;
  for (;;) {
    const bool ask_rest = partial && partial->size > 0;
    std::vector<HttpHeader> headers;
    if (!request.bearer.empty()) {
      headers.push_back({"Authorization", "Bearer " + request.bearer, true});
    }
    if (ask_rest) {
      headers.push_back({"Range", "bytes=" + std::to_string(partial->size) + "-"});
      headers.push_back({"If-Range", note->validator});
    }
    std::unique_ptr<NewFile> file;
    bool progressed = false;
    bool rest_refused = false;
    const auto choose = [&](const HttpResponseHead& head) -> BodySink {
      if (head.status == 206) {
        // Only the rest of the very version on disk may be put after it: a server that
        // ignores If-Range sends the rest of another.
        const auto range = parse_content_range(head.header("Content-Range").value_or(""));
        const bool same = ask_rest && range && range->first == partial->size && range->complete &&
                          (!note->length || *note->length == *range->complete) &&
                          validator_of(head) == note->validator;
        if (!same) {
          rest_refused = true;
          throw TransferError(
              "the server sent another part or version of the source than was "
              "asked for");
        }
        note->length = range->complete;
        before_writing(*range->complete - range->first);
        try {
          file = std::make_unique<NewFile>(request.target, *partial);
        } catch (const IoError&) {
          // Not a partial file that may be written to (a link put in its place, say).
          rest_refused = true;
          throw TransferError("the partial download cannot be taken up");
        }
        if (auto digest = announced_sha256(head)) expected_sha256 = std::move(digest);
        if (expected_sha256 && (!running || hashed != partial->size)) {
          running = std::make_unique<Sha256>();
          hash_prefix(partial->file, partial->size, *running);
          hashed = partial->size;
        }
        activity_.event(EventLevel::info, "download_resumed",
                        {{"handoff", request.handoff_id}, {"from", std::to_string(partial->size)}});
      } else {
        // The whole resource: what an earlier attempt left is of no use now.
        if (partial) NewFile::remove_partial(*partial);
        partial.reset();
        before_writing(head.content_length());
        file = std::make_unique<NewFile>(request.target);
        const auto validator = validator_of(head);
        note = Note{request.handoff_id, request.url, validator.value_or(""), head.content_length()};
        if (validator) file->keep_partial(note_text(*note));
        expected_sha256 = announced_sha256(head);
        running.reset();
        if (expected_sha256) running = std::make_unique<Sha256>();
        hashed = 0;
      }
      return [&](const char* data, std::size_t size) {
        file->write(data, size);
        if (running) {
          running->update(data, size);
          hashed += static_cast<std::int64_t>(size);
        }
        if (size > 0) progressed = true;
      };
    };
    try {
      try {
        client.get(request.url, headers, choose, limits);
        if (note && !note->validator.empty() && note->length && file->size() < *note->length) {
          // A part of the rest (a server may send the rest in parts): the next part is asked
          // for, under the same rules; a file is never committed short.
          if (!progressed || ++rests > kMostParts) {
            throw TransferError("the server keeps sending less of the source than it has");
          }
          file->keep_partial(note_text(*note));
          partial = file->partial();
          file.reset();
          continue;
        }
        file->finish();
        if (expected_sha256 &&
            base64(std::string_view(reinterpret_cast<const char*>(running->finish().data()), 32)) !=
                *expected_sha256) {
          // Corrupt on the way, or cut and spliced: nothing of it is kept.
          file->discard_partial();
          throw TransferError(
              "the downloaded source does not match the SHA-256 digest the server sent for it");
        }
        return file;
      } catch (const TransferError& e) {
        if (ask_rest && (rest_refused || e.status() == 416)) {
          // The rest cannot be had: start over from the first byte, at once.
          if (file) file->discard_partial();
          file.reset();
          if (partial) NewFile::remove_partial(*partial);
          partial.reset();
          running.reset();
          continue;
        }
        if (!file || !file->kept()) throw;
        const bool again =
            e.cause() == TransferError::Cause::connection_lost && progressed && retries < kRetries;
        if (!again) throw;
        ++retries;
        partial = file->partial();
        file.reset();
        activity_.event(EventLevel::warning, "download_retried",
                        {{"handoff", request.handoff_id},
                         {"attempt", std::to_string(retries + 1)},
                         {"error", e.what()}});
      }
    } catch (const TransferError&) {
      throw;
    } catch (...) {
      // A disk failure or a refusal: nothing is kept for a later attempt.
      if (file) file->discard_partial();
      throw;
    }
  }
}

}  // namespace bridge
