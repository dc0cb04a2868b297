#pragma once
// The HTTP face of pairing (see Pairing): a page of an origin not yet allowed asks and polls
// its request's state; the status page lists the requests and the allowed origins, allows or
// denies a request and removes a paired origin. The asking page's routes admit every origin
// that may ask, so that its page can read the replies; the person's routes answer the status
// page only.

#include "agent/api/routes.h"
#include "agent/pairing/pairing.h"

namespace bridge {

// POST /v1/pairing, GET /v1/pairing/<id>: the asking page's. GET /v1/pairing, POST
// /v1/pairing/<id>/allow and /deny, POST /v1/origins/remove: the status page's.
Routes pairing_routes(Pairing& pairing, const AllowedOrigins& origins);

}  // namespace bridge
