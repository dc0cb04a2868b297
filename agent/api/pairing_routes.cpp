#include "agent/api/pairing_routes.h"

#include <boost/json/array.hpp>

#include <algorithm>

#include "agent/common/errors.h"

namespace bridge {
namespace json = boost::json;

namespace {

JsonReply error_reply(int status, std::string_view code) {
  json::object body;
  body["error"] = code;
  return {status, std::move(body)};
}

// 202 with the pending request, 200 for an origin allowed already; 403 for one denied within
// the hour and 503 while too many wait, both with when to come back.
JsonReply ask_reply(Pairing& pairing, std::string_view origin) {
  // Only a browser says which page asks; a program without an Origin has nobody to pair.
  if (origin.empty()) return error_reply(400, "origin_required");
  const auto asked = pairing.ask(origin);
  switch (asked.outcome) {
    case PairingAsk::Outcome::asked: {
      json::object body;
      body["id"] = asked.request.id;
      body["code"] = asked.request.code;
      body["state"] = pairing_state_name(asked.request.state);
      return {202, std::move(body)};
    }
    case PairingAsk::Outcome::allowed_already: {
      json::object body;
      body["state"] = pairing_state_name(PairingState::allowed);
      return {200, std::move(body)};
    }
    case PairingAsk::Outcome::refused: {
      auto reply = error_reply(403, "pairing_refused");
      reply.retry_after_seconds = asked.retry_after_seconds;
      return reply;
    }
    case PairingAsk::Outcome::busy: {
      auto reply = error_reply(503, "busy");
      reply.retry_after_seconds = asked.retry_after_seconds;
      return reply;
    }
    case PairingAsk::Outcome::not_pairable:
      break;
  }
  return error_reply(403, "origin_forbidden");
}

// {"state"} for the page that asked; 404 for any other, as for an id nobody gave.
JsonReply state_reply(Pairing& pairing, const RouteCall& call) {
  // A path below a request's is no route at all.
  if (call.rest.find('/') != std::string_view::npos) return error_reply(404, "not_found");
  const auto state = pairing.state_for(call.rest, call.origin);
  if (!state) return error_reply(404, "unknown_pairing");
  json::object body;
  body["state"] = pairing_state_name(*state);
  return {200, std::move(body)};
}

// "<id>/allow" or "<id>/deny": {"id", "origin", "state"} once decided; 409 with the state
// for a request decided or expired already.
JsonReply decision_reply(Pairing& pairing, std::string_view rest) {
  const auto slash = rest.find('/');
  const auto verb = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (verb != "allow" && verb != "deny") return error_reply(404, "not_found");
  const auto decided = pairing.decide(rest.substr(0, slash), verb == "allow");
  if (decided.outcome == PairingDecided::Outcome::unknown) {
    return error_reply(404, "unknown_pairing");
  }
  json::object body;
  if (decided.outcome == PairingDecided::Outcome::not_pending) {
    body["error"] = "pairing_decided";
    body["state"] = pairing_state_name(decided.request.state);
    return {409, std::move(body)};
  }
  body["id"] = decided.request.id;
  body["origin"] = decided.request.origin;
  body["state"] = pairing_state_name(decided.request.state);
  return {200, std::move(body)};
}

std::string_view source_name(AllowedOrigins::Source source) {
  switch (source) {
    case AllowedOrigins::Source::built_in:
      return "built_in";
    case AllowedOrigins::Source::platform:
      return "platform";
    case AllowedOrigins::Source::configured:
      return "configured";
  }
  return "configured";
}

// {"requests": [{"id", "origin", "code", "secondsLeft"}], "origins": [{"origin", "source"}]},
// a configured origin that was paired having "paired" as its source (the ones a person may
// remove).
json::object overview(Pairing& pairing, const AllowedOrigins& origins) {
  json::array requests;
  for (const auto& request : pairing.pending()) {
    requests.push_back(json::object{{"id", request.id},
                                    {"origin", request.origin},
                                    {"code", request.code},
                                    {"secondsLeft", request.seconds_left}});
  }
  const auto paired = pairing.paired();
  json::array listed;
  for (const auto& entry : origins.all()) {
    const bool was_paired = entry.source == AllowedOrigins::Source::configured &&
                            std::find(paired.begin(), paired.end(), entry.origin) != paired.end();
    listed.push_back(json::object{{"origin", entry.origin},
                                  {"source", was_paired ? "paired" : source_name(entry.source)}});
  }
  json::object out;
  out["requests"] = std::move(requests);
  out["origins"] = std::move(listed);
  return out;
}

// {"origin", "removed": true}; 404 for an origin that was not paired.
JsonReply remove_reply(Pairing& pairing, const json::object& body) {
  const auto* given = body.if_contains("origin");
  if (given == nullptr || !given->is_string() || given->get_string().empty()) {
    throw BadValue("origin must be a string");
  }
  if (!pairing.remove(given->get_string())) return error_reply(404, "unknown_origin");
  json::object out;
  out["origin"] = given->get_string();
  out["removed"] = true;
  return {200, std::move(out)};
}

}  // namespace

Routes pairing_routes(Pairing& pairing, const AllowedOrigins& origins) {
  return {
      {.method = "POST",
       .path = "/v1/pairing",
       .call = [&pairing](const RouteCall& call) { return ask_reply(pairing, call.origin); },
       .admits = &Pairing::may_ask},
      {.method = "GET",
       .path = "/v1/pairing/",
       .call = [&pairing](const RouteCall& call) { return state_reply(pairing, call); },
       .under = true,
       .admits = &Pairing::may_ask},
      {.method = "GET",
       .path = "/v1/pairing",
       .answer =
           [&pairing, &origins](const json::object&) {
             return JsonReply{200, overview(pairing, origins)};
           },
       .own_page = true,
       .own_page_only = true},
      {.method = "POST",
       .path = "/v1/pairing/",
       .refused_event = "pairing_decision_failed",
       .own_page = true,
       .own_page_only = true,
       .call = [&pairing](const RouteCall& call) { return decision_reply(pairing, call.rest); },
       .under = true},
      {.method = "POST",
       .path = "/v1/origins/remove",
       .answer = [&pairing](const json::object& body) { return remove_reply(pairing, body); },
       .refused_event = "origin_remove_refused",
       .own_page = true,
       .own_page_only = true},
  };
}

}  // namespace bridge
