// The cloud journal of knowledge notes: /knowledge/sync takes batches of changed notes,
// /knowledge/restore hands the notes back. A signed-in caller's notes belong to the account
// (and the computer that sent them is recorded as that person's); a device's own notes need
// its current device token.
#include "devserver/http_util.hpp"
#include "devserver/server.hpp"

namespace tolk::devserver {

namespace {

constexpr std::size_t kMaxBatch = 100;
constexpr std::size_t kRestorePage = 500;

// The owner whose journal the caller reaches, or none (and the answer already set). A
// device must present its current token; the error codes are the ones the application
// acts on.
std::optional<std::string> journal_owner(const httplib::Request& req, httplib::Response& res, Store& store,
                                         Caller& caller) {
  auto known = known_caller(req, res, store);
  if (!known) return std::nullopt;
  caller = *known;
  if (caller.account) return "account:" + *caller.account;
  if (!caller.device_token || !store.device(*caller.device_id)) {
    reply_error(res, 401, "device_not_bound");
    return std::nullopt;
  }
  if (!store.device_token_matches(*caller.device_id, *caller.device_token)) {
    reply_error(res, 401, "invalid_device_token");
    return std::nullopt;
  }
  return "device:" + *caller.device_id;
}

std::optional<KnowledgeDoc> doc_of(const json& v) {
  if (!v.is_object()) return std::nullopt;
  KnowledgeDoc d;
  auto compartment = get_string(v, "compartment");
  auto doc_id = get_string(v, "doc_id");
  auto body = get_string(v, "body_md");
  if (!compartment || !doc_id || !body || doc_id->empty()) return std::nullopt;
  if (*compartment != "profile" && *compartment != "case") return std::nullopt;
  d.compartment = *compartment;
  d.doc_id = *doc_id;
  d.body_md = *body;
  if (auto m = v.find("mtime"); m != v.end() && !m->is_null()) {
    if (!m->is_number_integer()) return std::nullopt;
    d.mtime = m->get<std::int64_t>();
  }
  if (auto del = v.find("deleted"); del != v.end()) {
    if (!del->is_boolean()) return std::nullopt;
    d.deleted = del->get<bool>();
  }
  return d;
}

}  // namespace

void register_knowledge_routes(Routes& routes) {
  Store& store = routes.store;

  routes.http.Post("/knowledge/sync", [&store](const httplib::Request& req, httplib::Response& res) {
    Caller caller;
    auto owner = journal_owner(req, res, store, caller);
    if (!owner) return;
    auto body = json_object_body(req, res);
    if (!body) return;
    auto docs = body->find("docs");
    if (docs == body->end() || !docs->is_array() || docs->size() > kMaxBatch) {
      reply_error(res, 422, "docs must be a list of at most 100 notes");
      return;
    }
    std::vector<KnowledgeDoc> parsed;
    for (const auto& v : *docs) {
      auto d = doc_of(v);
      if (!d) {
        reply_error(res, 422, "each doc needs compartment, doc_id and body_md");
        return;
      }
      parsed.push_back(std::move(*d));
    }
    for (const auto& d : parsed) store.put_knowledge(*owner, d);
    if (caller.account && caller.device_id && !caller.device_id->empty())
      store.claim_device(*caller.device_id, *caller.account);
    reply_json(res, 200, {{"ok", true}, {"accepted", parsed.size()}});
  });

  routes.http.Get("/knowledge/restore", [&store](const httplib::Request& req, httplib::Response& res) {
    Caller caller;
    auto owner = journal_owner(req, res, store, caller);
    if (!owner) return;
    bool truncated = false;
    json notes = json::array();
    for (const auto& d : store.knowledge(*owner, kRestorePage, truncated))
      notes.push_back({{"doc_id", d.doc_id}, {"body_md", d.body_md}});
    json machine = nullptr;
    if (!caller.account && notes.empty() && store.device_claimed(*caller.device_id)) machine = "claimed_by_a_person";
    reply_json(res, 200, {{"notes", notes}, {"truncated", truncated}, {"machine", machine}});
  });
}

}  // namespace tolk::devserver
