#include "agent/api/http_reply.h"

#include <boost/beast/http/status.hpp>

#include <cstdio>

#include "agent/common/civil_time.h"
#include "agent/common/product.h"

namespace bridge {

std::string http_date(double wall_seconds) {
  const auto at = utc_civil(wall_seconds);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[at.weekday], at.day,
                kMonths[at.month - 1], at.year, at.hour, at.minute, at.second);
  return buf;
}

std::string serialize_reply(const HttpResponse& response, double wall_seconds) {
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(response.status));
  std::string out;
  out.reserve(256 + response.body.size());
  out += "HTTP/1.0 ";
  out += std::to_string(response.status);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\nServer: tevak-jianying-bridge/";
  out += BRIDGE_VERSION;
  out += "\r\nDate: ";
  out += http_date(wall_seconds);
  out += "\r\n";
  for (const auto& h : response.headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "\r\n";
  if (!response.omit_body) out += response.body;
  return out;
}

}  // namespace bridge
