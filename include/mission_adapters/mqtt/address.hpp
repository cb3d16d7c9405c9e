/*
 * Takes an address string apart from left to right and throws at the first part it cannot use, so
 * a returned Endpoint has a non-empty host and a port from 1 to 65535. TLS is settled from the
 * scheme and the caller's wish before the port, because the default port depends on it. This is
 * text work only: no name is resolved and no connection is tried.
 */
#pragma once
// One broker address of an MQTT session (options.hpp): scheme, host and port, and
// whether it is dialled over TLS.

#include <stdexcept>
#include <string>

namespace mission_adapters::mqtt::detail {

struct Endpoint {
  std::string uri;
  std::string host;
  int port = 1883;
  bool tls = false;
  // Stays false when TLS came only from tls_wanted on a tcp or mqtt address.
  bool tls_scheme = false;  // ssl://, mqtts://, tls://
};

// Scheme, host and port of one address; TLS when the scheme says so or any TLS
// option was given. Throws std::invalid_argument naming what is wrong.
inline Endpoint parse_endpoint(const std::string& uri, bool tls_wanted) {
  Endpoint e;
  e.uri = uri;
  const auto sep = uri.find("://");
  if (sep == std::string::npos) throw std::invalid_argument("'" + uri + "' has no scheme (tcp://HOST:PORT)");
  const std::string scheme = uri.substr(0, sep);
  if (scheme == "tcp" || scheme == "mqtt") {
    e.tls = tls_wanted;
  } else if (scheme == "ssl" || scheme == "mqtts" || scheme == "tls") {
    e.tls = true;
    e.tls_scheme = true;
  } else if (scheme == "ws" || scheme == "wss") {
    throw std::invalid_argument("scheme '" + scheme +
                                "' (MQTT over WebSockets) is not supported by this client");
  } else {
    throw std::invalid_argument("scheme '" + scheme + "' is not an MQTT scheme (tcp, mqtt, ssl, mqtts)");
  }
  std::string rest = uri.substr(sep + 3);
  if (const auto slash = rest.find('/'); slash != std::string::npos) {
    if (slash + 1 != rest.size()) throw std::invalid_argument("'" + uri + "' has a path");
    rest.erase(slash);
  }
  if (rest.find('@') != std::string::npos)
    throw std::invalid_argument("'" + scheme +
                                "://...' carries credentials; give them apart from the address");
  std::string port_text;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) throw std::invalid_argument("'" + uri + "' has an unclosed '['");
    // The brackets keep the colons of an IPv6 address apart from the port's: "[::1]:1884" gives
    // host "::1" and port text "1884".
    e.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') throw std::invalid_argument("'" + uri + "' is not HOST:PORT");
      port_text = rest.substr(close + 2);
    }
  } else {
    const auto colon = rest.rfind(':');
    // Without a colon the position is npos, so the whole rest becomes the host.
    e.host = rest.substr(0, colon);
    if (colon != std::string::npos) port_text = rest.substr(colon + 1);
  }
  if (e.host.empty()) throw std::invalid_argument("'" + uri + "' has no host");
  e.port = e.tls ? 8883 : 1883;
  if (!port_text.empty() || rest.back() == ':') {
    // Five digits at most keep std::stoi from overflowing; "70000" passes here and fails the range
    // check below.
    if (port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string::npos)
      throw std::invalid_argument("'" + uri + "' has no valid port");
    e.port = std::stoi(port_text);
    if (e.port < 1 || e.port > 65535) throw std::invalid_argument("'" + uri + "' has no valid port");
  }
  return e;
}

}  // namespace mission_adapters::mqtt::detail
