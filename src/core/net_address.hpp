#pragma once
// Whether a URL or a host leads to this machine, decided by the address the connection will
// use, never by how the name is spelled. `http://0:8080/`, `http://0x7f000001:8080/`,
// `http://2130706433:8080/`, `http://127.1:8080/`, `http://[::ffff:127.0.0.1]:8080/` and
// `http://localhost.:8080/` all reach this machine; each is found by parsing the URL as curl
// parses it (libcurl's URL API) and resolving the host as the resolver will (getaddrinfo),
// then comparing every address with this machine's: loopback of every family, the
// unspecified addresses, and each address of its own interfaces. "localhost" and the names
// below it, with or without a final dot, are this machine whatever the resolver answers.
//
// Doubt never reads as "elsewhere": a URL that does not parse, a host that does not resolve
// and an answer that mixes this machine with other hosts are each said as such, and callers
// treat them as closed. Pure code: no program runs, and the only outside question is the
// name lookup the connection itself would make.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolk::net {

// A web address as curl reads it.
struct WebTarget {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // as curl will look it up: IPv4 forms normalised, IPv6 without brackets
  int port = 0;        // the one named, else the scheme's default
};

// The web address read as curl reads it; none when curl would not take it or it is not
// http or https.
std::optional<WebTarget> parse_web_url(std::string_view url);

// Where a host leads.
enum class Reach {
  Elsewhere,    // every address belongs to another host
  ThisMachine,  // at least one address is this machine's
  Unknown,      // it could not be resolved
};

struct Resolution {
  Reach reach = Reach::Unknown;
  std::vector<std::string> addresses;  // numeric, each once, in the resolver's order
};

// The host's addresses as getaddrinfo gives them (any family, for a stream connection), and
// where they lead. An empty host, or one holding a NUL, is Unknown.
Resolution resolve_host(std::string_view host);

// A numeric IPv4 or IPv6 address (as inet_pton takes it, an IPv6 zone suffix allowed) that
// is this machine's: 127/8, 0/8, ::1, ::, an IPv4-mapped or -compatible form of one of
// those, or an address of one of this machine's interfaces. False for text that is not a
// numeric address.
bool is_this_machine(std::string_view numeric_address);

// "127.0.0.1:8080" or "[::1]:8080".
std::string address_with_port(std::string_view numeric_address, int port);

// Where a web address leads, read before any connection: the URL as curl reads it (none when
// curl would not take it) and its host resolved.
struct WebReach {
  std::optional<WebTarget> target;
  Resolution resolution;
};
WebReach reach_of_url(std::string_view url);

// "127.0.0.1:18431": the first of the host's addresses that is this machine's, with the port;
// the host as curl reads it when none is. Only for a reach with a target.
std::string reached_address(const WebReach& reach);

}  // namespace tolk::net
