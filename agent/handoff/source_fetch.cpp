#include "agent/handoff/source_fetch.h"

#include <boost/json.hpp>

#include <algorithm>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/clock.h"

namespace bridge {
namespace json = boost::json;

namespace {

// What a partial file's note says.
struct Note {
  std::string handoff_id;
  std::string url;
  std::string validator;
};

std::string note_text(const Note& note) {
  return json::serialize(json::object{
      {"handoff_id", note.handoff_id}, {"url", note.url}, {"validator", note.validator}});
}

std::optional<Note> read_note(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    const auto value = json::parse(*text);
    const auto& object = value.as_object();
    return Note{std::string(object.at("handoff_id").as_string()),
                std::string(object.at("url").as_string()),
                std::string(object.at("validator").as_string())};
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
  std::optional<std::string> validator;
  if (partial) validator = read_note(partial->note)->validator;
  int retries = 0;
  for (;;) {
    const bool ask_rest = partial && partial->size > 0;
    std::vector<HttpHeader> headers;
    if (!request.bearer.empty()) {
      headers.push_back({"Authorization", "Bearer " + request.bearer, true});
    }
    if (ask_rest) {
      headers.push_back({"Range", "bytes=" + std::to_string(partial->size) + "-"});
      headers.push_back({"If-Range", *validator});
    }
    std::unique_ptr<NewFile> file;
    bool progressed = false;
    bool rest_refused = false;
    const auto choose = [&](const HttpResponseHead& head) -> BodySink {
      if (head.status == 206) {
        const auto range = parse_content_range(head.header("Content-Range").value_or(""));
        if (!ask_rest || !range || range->first != partial->size) {
          rest_refused = true;
          throw TransferError("the server sent another part of the source than was asked for");
        }
        before_writing(range->complete
                           ? std::optional<std::int64_t>(*range->complete - range->first)
                           : head.content_length());
        file = std::make_unique<NewFile>(request.target, *partial);
        activity_.event(EventLevel::info, "download_resumed",
                        {{"handoff", request.handoff_id}, {"from", std::to_string(partial->size)}});
      } else {
        // The whole resource: what an earlier attempt left is of no use now.
        if (partial) NewFile::remove_partial(*partial);
        partial.reset();
        before_writing(head.content_length());
        file = std::make_unique<NewFile>(request.target);
        validator = validator_of(head);
        if (validator) {
          file->keep_partial(note_text(Note{request.handoff_id, request.url, *validator}));
        }
      }
      return [&](const char* data, std::size_t size) {
        file->write(data, size);
        if (size > 0) progressed = true;
      };
    };
    try {
      try {
        client.get(request.url, headers, choose, limits);
        file->finish();
        return file;
      } catch (const TransferError& e) {
        if (ask_rest && (rest_refused || e.status() == 416)) {
          // The rest cannot be had: start over, at once.
          if (file) file->discard_partial();
          file.reset();
          if (partial) NewFile::remove_partial(*partial);
          partial.reset();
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
