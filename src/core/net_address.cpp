/*
 * Works out whether a web URL or host name leads to this machine or elsewhere. A URL is split by
 * curl, its host is resolved, and each address found is reduced to a HostAddress, so that
 * different spellings of one address compare equal. That form is tested against the local ranges
 * and against the machine's interface addresses. Nothing is kept between calls, and failures come
 * back as absent or default results rather than exceptions of this code's own.
 */
#include "core/net_address.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/text.hpp"

namespace tolk::net {

namespace {

// An address reduced to what a connection reaches: IPv4 (also when written as an
// IPv4-mapped or -compatible IPv6 address) or IPv6.
struct HostAddress {
  bool v4 = false;
  // For IPv4 the other twelve bytes must stay zero, because the comparison below covers all
  // sixteen.
  std::array<std::uint8_t, 16> bytes{};  // v4: the first four

  bool operator==(const HostAddress&) const = default;
};

HostAddress from_v4(const in_addr& a) {
  HostAddress h;
  h.v4 = true;
  // s_addr is in network order, so bytes[0] is the first number of the dotted form: 127 for
  // 127.0.0.1. The range check relies on this.
  std::memcpy(h.bytes.data(), &a.s_addr, 4);
  return h;
}

HostAddress from_v6(const in6_addr& a) {
  const std::uint8_t* b = a.s6_addr;
  const bool zero_head = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; });
  const bool mapped = zero_head && b[10] == 0xFF && b[11] == 0xFF;
  // ::a.b.c.d (deprecated, but still routed to the IPv4 host by some stacks); :: and ::1
  // themselves stay IPv6.
  const bool compatible = zero_head && b[10] == 0 && b[11] == 0 && (b[12] | b[13]) != 0;
  HostAddress h;
  if (mapped || compatible) {
    h.v4 = true;
    std::memcpy(h.bytes.data(), b + 12, 4);
    return h;
  }
  std::memcpy(h.bytes.data(), b, 16);
  return h;
}

std::optional<HostAddress> from_sockaddr(const sockaddr* sa) {
  // An interface can be listed without an address, so null is ordinary input here.
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) return from_v4(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  if (sa->sa_family == AF_INET6) return from_v6(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  // Interface lists also hold other families, such as link-layer addresses, which are passed over.
  return std::nullopt;
}

std::optional<HostAddress> from_text(std::string_view text) {
  std::string t(text);
  // Cuts "fe80::1%en0" to "fe80::1", because inet_pton does not take a zone. HostAddress has no
  // place for one, so zones play no part in comparisons.
  if (const auto zone = t.find('%'); zone != std::string::npos) t.resize(zone);
  in_addr v4{};
  if (::inet_pton(AF_INET, t.c_str(), &v4) == 1) return from_v4(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, t.c_str(), &v6) == 1) return from_v6(v6);
  return std::nullopt;
}

// Loopback and the unspecified addresses, which every stack delivers to this machine.
bool is_local_by_range(const HostAddress& a) {
  if (a.v4) return a.bytes[0] == 127 || a.bytes[0] == 0;  // 127/8; 0/8, where 0.0.0.0 is this host
  const bool zero_head = std::all_of(a.bytes.begin(), a.bytes.begin() + 15, [](std::uint8_t x) { return x == 0; });
  return zero_head && (a.bytes[15] == 0 || a.bytes[15] == 1);  // :: and ::1
}

// Every address of this machine's interfaces, looked at afresh (an address can come and go).
std::vector<HostAddress> interface_addresses() {
  std::vector<HostAddress> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, and only the fixed local ranges can then be recognised.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (auto a = from_sockaddr(i->ifa_addr)) out.push_back(*a);
  }
  ::freeifaddrs(list);
  return out;
}

// The caller passes the interface list in, so one snapshot can serve a whole loop of addresses.
bool is_this_machine_address(const HostAddress& a, const std::vector<HostAddress>& own) {
  return is_local_by_range(a) || std::find(own.begin(), own.end(), a) != own.end();
}

std::string numeric_text(const sockaddr* sa, socklen_t len) {
  char buf[NI_MAXHOST] = {};
  // NI_NUMERICHOST formats the address without asking a name server; a failure gives empty text.
  if (::getnameinfo(sa, len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return buf;
}

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies the part and releases curl's own buffer with curl_free, so callers have nothing to free.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// "localhost" and the names below it, with or without the final dot, are this machine
// whatever the resolver says (curl and the system resolvers answer them with loopback
// without asking anyone).
bool is_localhost_name(std::string_view host) {
  std::string h = ascii_lower(host);
  if (h.ends_with('.')) h.pop_back();
  // The dot in ".localhost" matters: "a.localhost" matches but "notlocalhost" does not.
  return h == "localhost" || h.ends_with(".localhost");
}

}  // namespace

std::optional<WebTarget> parse_web_url(std::string_view url) {
  // curl takes a C string and would stop at the NUL, judging only the front of the URL.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return std::nullopt;
  unsigned flags = 0;
#ifdef CURLU_PUNYCODE
  flags |= CURLU_PUNYCODE;  // an international name as the resolver is asked for it
#endif
  // No default scheme is requested, so text without one is refused here.
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), flags) != CURLUE_OK) return std::nullopt;
  WebTarget t;
  const auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  t.scheme = ascii_lower(*scheme);
  if (t.scheme != "http" && t.scheme != "https") return std::nullopt;
  auto host = url_part(u.get(), CURLUPART_HOST, flags);
  if (!host || host->empty()) return std::nullopt;
  // "[::1]" becomes "::1", the form the resolver takes; address_with_port puts the brackets back.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  t.host = std::move(*host);
  // With this flag curl supplies the scheme's port when the URL has none, such as 443 for https.
  const auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const auto n = port ? parse_decimal_u64(*port) : std::nullopt;
  if (!n || *n == 0 || *n > 65535) return std::nullopt;
  t.port = static_cast<int>(*n);
  return t;
}

Resolution resolve_host(std::string_view host) {
  Resolution r;
  if (host.empty() || host.find('\0') != std::string_view::npos) return r;
  // Answered without a lookup, with both loopback addresses.
  if (is_localhost_name(host)) return {Reach::ThisMachine, {"127.0.0.1", "::1"}};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would return each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return r;
  const std::vector<HostAddress> own = interface_addresses();
  bool local = false;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const auto address = from_sockaddr(a->ai_addr);
    if (!address) continue;
    // One local address among several is enough to make the whole name count as this machine.
    local = local || is_this_machine_address(*address, own);
    std::string text = numeric_text(a->ai_addr, a->ai_addrlen);
    // Keeps the resolver's order and drops repeated texts.
    if (!text.empty() && std::find(r.addresses.begin(), r.addresses.end(), text) == r.addresses.end())
      r.addresses.push_back(std::move(text));
  }
  ::freeaddrinfo(found);
  // A lookup that yields no printable address is treated like a failed one.
  if (r.addresses.empty()) return r;
  r.reach = local ? Reach::ThisMachine : Reach::Elsewhere;
  return r;
}

bool is_this_machine(std::string_view numeric_address) {
  const auto a = from_text(numeric_address);
  return a && is_this_machine_address(*a, interface_addresses());
}

// "::1" with port 8080 gives "[::1]:8080", since the port's colon would otherwise run into the
// address. A host name has no colon and stays bare.
std::string address_with_port(std::string_view numeric_address, int port) {
  const bool v6 = numeric_address.find(':') != std::string_view::npos;
  return (v6 ? "[" : "") + std::string(numeric_address) + (v6 ? "]" : "") + ":" + std::to_string(port);
}

WebReach reach_of_url(std::string_view url) {
  WebReach r;
  r.target = parse_web_url(url);
  // Without a valid target nothing is looked up, and the resolution keeps its default.
  if (r.target) r.resolution = resolve_host(r.target->host);
  return r;
}

// Gives the first resolved address that belongs to this machine, or else the URL's host as parsed.
// reach.target must be present. The interfaces are read again for each address tried, so the
// answer reflects this moment and not the earlier resolution.
std::string reached_address(const WebReach& reach) {
  for (const std::string& a : reach.resolution.addresses)
    if (is_this_machine(a)) return address_with_port(a, reach.target->port);
  return address_with_port(reach.target->host, reach.target->port);
}

}  // namespace tolk::net
