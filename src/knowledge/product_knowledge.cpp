/*
 * Fetches Tolk's product facts as JSON and turns them into a plain-text brief that the tool
 * returns. The body is parsed strictly into a record, and the record is rendered in a fixed order
 * of sections. Client set-up, sending and reading are each guarded, so a failure there becomes a
 * readable sentence plus a short error code instead of an exception. Nothing is kept between
 * calls, so each one asks the server again.
 */
#include "knowledge/product_knowledge.hpp"

#include <optional>


#include "backend/client.hpp"
#include "core/error.hpp"
#include "core/http_client.hpp"

namespace tolk::knowledge {

namespace {

// Absent and null both give none, while a value of the wrong type throws. An empty string is a
// value and comes back as "".
std::optional<std::string> opt_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Error(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

// Only absence or null is an error here; an empty string passes.
std::string req_text(const json& obj, const char* key) {
  auto v = opt_text(obj, key);
  if (!v) throw Error(std::string("missing field `") + key + "`");
  return *v;
}

// Calls `f` on each element in order. A missing or null key means an empty list, and an exception
// from `f` ends the walk and reaches the caller of the parser.
template <typename F>
void each(const json& obj, const char* key, F&& f) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_array()) throw Error(std::string("invalid type for `") + key + "`: expected an array");
  for (const auto& v : *it) f(v);
}

tools::ToolResult result(std::string output, nlohmann::json data) {
  tools::ToolResult r;
  r.output = std::move(output);
  r.data = std::move(data);
  return r;
}

// Leaves only the unreserved URL characters as they are and works byte by byte, so UTF-8 text
// needs no special case: a space becomes "%20" and "é" becomes "%C3%A9". The bytes are read as
// unsigned because a negative `char` shifted by 4 would index before the start of `kHex`.
std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Without facts the header is left out as well, so no empty section appears. The fallback is used
// only when no header was published.
void section(std::string& out, const std::optional<std::string>& header, std::string_view fallback,
             const std::vector<std::string>& facts) {
  if (facts.empty()) return;
  out += "\n" + (header ? *header : std::string(fallback)) + "\n";
  for (const auto& f : facts) out += "- " + f + "\n";
}

}  // namespace

// All or nothing: one bad element throws and no partial record is returned. A pricing option
// without a price, for example, fails with "missing field `price`", while a missing unit or detail
// becomes "".
ProductKnowledge parse_product_knowledge(std::string_view body) {
  json v = parse_strict(body);
  if (!v.is_object()) throw Error("invalid type: expected an object");
  ProductKnowledge pk;
  pk.version = opt_text(v, "version");
  pk.pricing_header = opt_text(v, "pricing_header");
  each(v, "pricing", [&](const json& o) {
    if (!o.is_object()) throw Error("invalid type for a pricing option: expected an object");
    // The braces fill the members by position, so the order name, price, unit, detail has to
    // follow the struct's declaration.
    pk.pricing.push_back({req_text(o, "name"), req_text(o, "price"), opt_text(o, "unit").value_or(""),
                          opt_text(o, "detail").value_or("")});
  });
  pk.pricing_note = opt_text(v, "pricing_note");
  each(v, "faq", [&](const json& o) {
    if (!o.is_object()) throw Error("invalid type for a faq entry: expected an object");
    pk.faq.push_back({req_text(o, "q"), req_text(o, "a")});
  });
  pk.client_header = opt_text(v, "client_header");
  each(v, "client_facts", [&](const json& s) {
    if (!s.is_string()) throw Error("invalid type for `client_facts`: expected strings");
    pk.client_facts.push_back(s.get<std::string>());
  });
  pk.account_header = opt_text(v, "account_header");
  each(v, "account_facts", [&](const json& s) {
    if (!s.is_string()) throw Error("invalid type for `account_facts`: expected strings");
    pk.account_facts.push_back(s.get<std::string>());
  });
  return pk;
}

// Sections come out as account, client, pricing, FAQ, and empty ones are skipped.
std::string render_brief(const ProductKnowledge& pk) {
  std::string out = "Tolk product knowledge (live from the server \xE2\x80\x94 quote these, don't guess):\n";
  // Headers, version and pricing note do not count as knowledge: a record with only those still
  // gives the "nothing published" text.
  if (pk.account_facts.empty() && pk.client_facts.empty() && pk.pricing.empty() && pk.faq.empty()) {
    out += "\n(No product knowledge is currently published.)\n";
    return out;
  }
  section(out, pk.account_header, "Your Tolk account", pk.account_facts);
  section(out, pk.client_header, "This copy of Tolk", pk.client_facts);
  if (!pk.pricing.empty()) {
    out += "\n" + pk.pricing_header.value_or("Pricing") + "\n";
    for (const auto& o : pk.pricing) {
      // The unit follows the price with no space, so it has to bring its own separator: "Pro",
      // "$10", "/month" and detail "billed yearly" read "- Pro: $10/month — billed yearly".
      out += "- " + o.name + ": " + o.price + o.unit;
      if (!o.detail.empty()) out += " \xE2\x80\x94 " + o.detail;
      out += "\n";
    }
    // Sits inside the pricing block, so a note without any pricing option is not shown.
    if (pk.pricing_note && !pk.pricing_note->empty()) out += "(" + *pk.pricing_note + ")\n";
  }
  if (!pk.faq.empty()) {
    out += "\nFAQ\n";
    for (const auto& f : pk.faq) out += "Q: " + f.q + "\nA: " + f.a + "\n";
  }
  return out;
}

// This wording has an effect: it tells whoever picks a tool which questions belong here and not to
// the user's machine, so narrowing it changes when the tool is called.
std::string_view ProductKnowledgeTool::description() const {
  return "Answer anything whose subject is Tolk itself, rather than the user's machine \xE2\x80\x94 what Tolk is and "
         "does, what version/build this is, whether Tolk updates itself and whether an update prompt claiming to "
         "be from Tolk is genuine, pricing and plans, how to cancel or unsubscribe, billing and refunds, and "
         "privacy. Call this instead of answering from memory, and especially instead of saying you don't have "
         "that information. Returns the current, authoritative answer fetched live from Tolk's servers, "
         "including facts about the copy of Tolk running on this machine right now.";
}

// There is no "required" list, so a call without a query is valid, and `execute` accepts one.
nlohmann::json ProductKnowledgeTool::input_schema() const {
  return nlohmann::json{
      {"type", "object"},
      {"properties",
       {{"query",
         {{"type", "string"},
          {"description", "The user's product question (e.g. 'how much does Tolk cost?', 'how do I cancel?'). "
                          "Optional \xE2\x80\x94 the full product-knowledge brief is returned regardless."}}}}},
  };
}

// Every reported failure pairs a sentence fit to show with a code in `data`:
// "client_build_failed", "fetch_failed", "http_error" or "parse_failed". A query of the wrong
// type, or an empty one, is ignored rather than reported.
tools::ToolResult ProductKnowledgeTool::execute(const nlohmann::json& input) const {
  std::optional<std::string> query;
  // The order of the tests matters: `operator[]` on a const object needs an existing key, so
  // `contains` has to come first, and the text can be read only once the type is known.
  if (input.is_object() && input.contains("query") && input["query"].is_string() &&
      !input["query"].get<std::string>().empty())
    query = input["query"].get<std::string>();

  std::string url = backend::base_url() + "/product/knowledge";
  // Optional so that it can be built inside the try and still be alive for the send below.
  std::optional<HttpClient> client;
  try {
    client.emplace(backend::client());
  } catch (const std::exception& e) {
    return result(std::string("Couldn't initialize the request: ") + e.what(), {{"error", "client_build_failed"}});
  }
  // Encoding keeps the question within its parameter: "a&b" is sent as "?q=a%26b" and not as two
  // parameters.
  if (query) url += "?q=" + percent_encode(*query);
  HttpRequest req = HttpRequest::get(url);
  backend::apply_current_identity(req);

  std::optional<HttpResponse> res;
  try {
    res.emplace(client->send(req));
  } catch (const std::exception& e) {
    return result("Couldn't reach Tolk's servers for product info right now.",
                  {{"error", "fetch_failed"}, {"detail", e.what()}});
  }
  // Checked before the body is read, so an error page is never handed to the parser; the status
  // goes into `data`.
  if (!res->is_success())
    return result("Product information isn't available right now.", {{"error", "http_error"}, {"status", res->status()}});

  ProductKnowledge pk;
  // Reading the chunks is inside the try as well, so a connection lost halfway is reported as
  // "parse_failed", like malformed JSON.
  try {
    std::string body;
    while (auto chunk = res->read_chunk()) body += *chunk;
    pk = parse_product_knowledge(body);
  } catch (const std::exception& e) {
    return result("Product information couldn't be read right now.", {{"error", "parse_failed"}, {"detail", e.what()}});
  }
  // The "version" key is present even when the server gave none; it is then null.
  return result(render_brief(pk), {{"version", pk.version ? nlohmann::json(*pk.version) : nlohmann::json(nullptr)}});
}

}  // namespace tolk::knowledge
