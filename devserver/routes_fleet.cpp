// The stand-in fleet dashboard: the endpoints a linked computer calls (enrollment, check-in,
// pending actions and their status and verification, session and playbook-run reports) and
// a small admin page for the person running the server, to hand out enrollment links, set a
// fleet's rules and playbooks, see computers and their check-ins, queue actions and read the
// reports.
//
// A computer authenticates with its device token as bearer; a removed computer gets 401, as
// a real dashboard answers a device its administrator removed. The admin page answers only
// requests addressed to this machine and refuses form posts from any other origin, and it
// escapes every value it shows.
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "devserver/http_util.hpp"
#include "devserver/server.hpp"

namespace tolk::devserver {

namespace {

constexpr const char* kAdminPath = "/admin/fleet";

// Escapes the characters that could end a text or a quoted attribute, so one function serves both
// places: a&b becomes a&amp;b. Other bytes, UTF-8 included, are copied as they are. Apply it once
// per value, as escaping twice would show the entity itself on the page.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The computer the bearer token names; none (and a 401 already set) otherwise.
std::optional<FleetDevice> device_of(const httplib::Request& req, httplib::Response& res, Store& store) {
  // The prefix is matched with its exact case and its one space; substr(7) skips those 7
  // characters. A missing header, another scheme and an unknown token all end in the same 401
  // below.
  const std::string auth = req.get_header_value("Authorization");
  std::optional<FleetDevice> device;
  if (auth.rfind("Bearer ", 0) == 0) device = store.fleet_device_by_token(auth.substr(7));
  if (!device) reply_error(res, 401, "unknown or removed device");
  return device;
}

// --- The computer's side. ---

void enroll(Store& store, const httplib::Request& req, httplib::Response& res) {
  auto body = json_object_body(req, res);
  if (!body) return;
  auto name = get_string(*body, "device_name");
  auto os = get_string(*body, "device_os");
  auto token = get_string(*body, "token");
  if (!name || !os || !token) {
    reply_error(res, 422, "device_name, device_os and token must be text");
    return;
  }
  // The fleet comes from the enrollment token and not from the body, so a computer cannot name its
  // own fleet.
  auto fleet_name = store.enrollment_fleet(*token);
  if (!fleet_name) {
    reply_error(res, 403, "unknown enrollment token");
    return;
  }
  auto [device, device_token] = store.enroll_fleet_device(*fleet_name, *name, *os);
  json answer{{"device_token", device_token}, {"device_id", device.device_id}, {"fleet_name", *fleet_name}};
  if (auto fleet = store.fleet(*fleet_name); fleet && fleet->enabled_categories)
    answer["enabled_categories"] = *fleet->enabled_categories;
  reply_json(res, 200, answer);
}

// Stores the reported health first, then answers with the fleet's current rules, so a change on
// the admin page reaches a computer at its next check-in.
void checkin(Store& store, const httplib::Request& req, httplib::Response& res) {
  auto device = device_of(req, res, store);
  if (!device) return;
  auto body = json_object_body(req, res);
  if (!body) return;
  auto categories = get_string(*body, "categories");
  auto grade = get_string(*body, "health_grade");
  auto score = get_int(*body, "health_score");
  // A score of 0 passes: the test is for a missing or wrongly typed value, since get_int gives an
  // optional.
  if (!categories || !grade || !score) {
    reply_error(res, 422, "categories and health_grade must be text, health_score a whole number");
    return;
  }
  // The device id is taken from the token's record; the body cannot name another computer.
  store.record_checkin({device->device_id, *score, *grade, *categories, 0});
  json answer{{"fleet_name", device->fleet_name}};
  if (auto fleet = store.fleet(device->fleet_name)) {
    // Each member is added only when the fleet has it, so a missing key means that nothing has
    // been set, while an empty list is sent as such.
    if (fleet->enabled_categories) answer["enabled_categories"] = *fleet->enabled_categories;
    if (fleet->policy) answer["policy"] = *fleet->policy;
    if (fleet->playbooks) answer["assigned_playbooks"] = *fleet->playbooks;
  }
  reply_json(res, 200, answer);
}

void pending_actions(Store& store, const httplib::Request& req, httplib::Response& res) {
  auto device = device_of(req, res, store);
  if (!device) return;
  // Started as an array so that a computer with no actions gets an empty list and not null.
  json list = json::array();
  for (const FleetActionRecord& a : store.fleet_actions(device->device_id, true)) {
    json item{{"id", a.id},
              {"check_id", a.check_id},
              {"check_label", a.check_label},
              {"action_hint", a.action_hint},
              {"created_at", a.created_at},
              {"action_type", a.action_type}};
    if (a.playbook_slug) item["playbook_slug"] = *a.playbook_slug;
    if (a.playbook_content) item["playbook_content"] = *a.playbook_content;
    if (a.issue_id) item["issue_id"] = *a.issue_id;
    list.push_back(std::move(item));
  }
  reply_json(res, 200, {{"actions", list}});
}

void action_status(Store& store, const httplib::Request& req, httplib::Response& res) {
  auto device = device_of(req, res, store);
  if (!device) return;
  auto body = json_object_body(req, res);
  if (!body) return;
  auto status = get_string(*body, "status");
  if (!status) {
    reply_error(res, 422, "status must be text");
    return;
  }
  // The action is looked up with the caller's device id beside the id from the path, and a false
  // result becomes a 404.
  if (!store.set_fleet_action_status(device->device_id, req.matches[1], *status)) {
    reply_error(res, 404, "no such action");
    return;
  }
  reply_json(res, 200, {{"ok", true}});
}

// Follows the same steps as action_status: identify the computer, read the body, check the field,
// then write. The order keeps a caller without a valid token from learning whether an action
// exists.
void action_verify(Store& store, const httplib::Request& req, httplib::Response& res) {
  auto device = device_of(req, res, store);
  if (!device) return;
  auto body = json_object_body(req, res);
  if (!body) return;
  auto score = get_int(*body, "score_after");
  if (!score) {
    reply_error(res, 422, "score_after must be a whole number");
    return;
  }
  if (!store.set_fleet_action_score(device->device_id, req.matches[1], *score)) {
    reply_error(res, 404, "no such action");
    return;
  }
  reply_json(res, 200, {{"ok", true}});
}

// Shared by the two report endpoints, which differ only in kind. Only session_id is checked, and
// it is not stored apart: the whole body is kept as received, other members included, for the
// admin page to show.
void report(Store& store, const char* kind, const httplib::Request& req, httplib::Response& res) {
  auto device = device_of(req, res, store);
  if (!device) return;
  auto body = json_object_body(req, res);
  if (!body) return;
  if (!get_string(*body, "session_id")) {
    reply_error(res, 422, "session_id must be text");
    return;
  }
  store.record_fleet_report({device->device_id, kind, req.body, 0});
  reply_json(res, 200, {{"ok", true}});
}

// --- The admin page. ---

// Addressed to this machine, and a form post only from the page's own origin.
bool admin_request_allowed(const httplib::Request& req) {
  // The port is cut at the last colon: localhost:8080 gives localhost. With no colon rfind gives
  // npos, and substr then keeps the whole name.
  const std::string host = req.get_header_value("Host");
  auto colon = host.rfind(':');
  const std::string name = host.substr(0, colon);
  if (name != "127.0.0.1" && name != "localhost") return false;
  // The whole Host, port included, is compared, so a page served from another port of this machine
  // counts as another origin.
  if (req.method == "POST" && req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host)
    return false;
  return true;
}

// A missing field and one with only spaces both come back as empty text, so the callers need a
// single empty test.
std::string form(const httplib::Request& req, const char* key) {
  return req.has_param(key) ? std::string(trim(req.get_param_value(key))) : std::string();
}

// Escapes the title but puts the body in as it is, because the body is markup. A caller has to
// escape the values it puts there.
std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
         "</title></head>\n<body>\n<h1>" + html_escape(title) + "</h1>\n" + body + "<p><a href=\"" + kAdminPath +
         "\">Back to the fleet</a></p>\n</body></html>\n";
}

void reply_page(httplib::Response& res, int status, const std::string& title, const std::string& body) {
  res.status = status;
  // The policy blocks scripts, styles and images, inline ones included, and lets forms post only
  // to this origin. A style or script added to the page would not work until this header is
  // changed.
  res.set_header("Content-Security-Policy", "default-src 'none'; form-action 'self'");
  res.set_content(page(title, body), "text/html; charset=utf-8");
}

// Name and label go in unescaped, so they have to be literals, as in the calls below. The name
// must equal the key that the handler reads with form().
std::string field(const char* name, const char* label, bool area = false) {
  std::string input = area ? std::string("<textarea name=\"") + name + "\" rows=\"6\" cols=\"80\"></textarea>"
                           : std::string("<input name=\"") + name + "\">";
  return std::string("<label>") + label + " " + input + "</label><br>\n";
}

// Builds the page from the store anew on each request: the entry forms first, then the tables.
// Stored text passes through html_escape on its way in; numbers and the linked state are produced
// here and need no escaping.
std::string admin_overview(Store& store) {
  std::string h;
  h += "<h2>New enrollment link</h2>\n<form method=\"post\" action=\"/admin/fleet/enrollments\">\n" +
       field("fleet_name", "Fleet name") + field("categories", "Enabled categories (comma-separated, optional)") +
       "<button>Create link</button></form>\n";
  h += "<h2>Fleet rules and playbooks</h2>\n<form method=\"post\" action=\"/admin/fleet/fleets\">\n" +
       field("fleet_name", "Fleet name") + field("policy", "Rules (JSON object, optional)", true) +
       field("playbooks", "Assigned playbooks (JSON list of {slug, name, content}, optional)", true) +
       "<button>Save</button></form>\n";
  h += "<h2>Queue an action</h2>\n<form method=\"post\" action=\"/admin/fleet/actions\">\n" +
       field("device_id", "Device id") + field("check_id", "Check id") + field("check_label", "Check label") +
       field("action_hint", "Hint") + field("action_type", "Type (hint or playbook)") +
       field("playbook_slug", "Playbook slug (optional)") + "<button>Queue</button></form>\n";

  h += "<h2>Computers</h2>\n<table border=\"1\"><tr><th>Device id</th><th>Name</th><th>OS</th><th>Fleet</th>"
       "<th>State</th><th></th></tr>\n";
  for (const FleetDevice& d : store.fleet_devices()) {
    h += "<tr><td>" + html_escape(d.device_id) + "</td><td>" + html_escape(d.device_name) + "</td><td>" +
         html_escape(d.device_os) + "</td><td>" + html_escape(d.fleet_name) + "</td><td>" +
         (d.removed ? "removed" : "linked") + "</td><td>";
    // A removed computer still gets a row, but no button, as there is nothing left to remove.
    if (!d.removed)
      h += "<form method=\"post\" action=\"/admin/fleet/devices/remove\"><input type=\"hidden\" name=\"device_id\" "
           "value=\"" +
           html_escape(d.device_id) + "\"><button>Remove</button></form>";
    h += "</td></tr>\n";
  }
  h += "</table>\n<h2>Check-ins</h2>\n<table border=\"1\"><tr><th>Device id</th><th>Score</th><th>Grade</th>"
       "<th>Categories</th></tr>\n";
  for (const FleetCheckin& c : store.fleet_checkins())
    h += "<tr><td>" + html_escape(c.device_id) + "</td><td>" + std::to_string(c.health_score) + "</td><td>" +
         html_escape(c.health_grade) + "</td><td>" + html_escape(c.categories) + "</td></tr>\n";
  h += "</table>\n<h2>Actions</h2>\n<table border=\"1\"><tr><th>Id</th><th>Device id</th><th>Check</th>"
       "<th>Type</th><th>Status</th><th>Score after</th></tr>\n";
  for (const FleetActionRecord& a : store.fleet_actions(std::nullopt, false))
    h += "<tr><td>" + html_escape(a.id) + "</td><td>" + html_escape(a.device_id) + "</td><td>" +
         html_escape(a.check_label) + "</td><td>" + html_escape(a.action_type) + "</td><td>" + html_escape(a.status) +
         "</td><td>" + (a.score_after ? std::to_string(*a.score_after) : std::string()) + "</td></tr>\n";
  h += "</table>\n<h2>Reports</h2>\n<table border=\"1\"><tr><th>Device id</th><th>Kind</th><th>Body</th></tr>\n";
  for (const FleetReport& r : store.fleet_reports())
    h += "<tr><td>" + html_escape(r.device_id) + "</td><td>" + html_escape(r.kind) + "</td><td><code>" +
         html_escape(r.body) + "</code></td></tr>\n";
  h += "</table>\n";
  return h;
}

// The categories typed on the form; none when left empty.
std::optional<std::vector<std::string>> categories_of(const std::string& text) {
  // Empty text means no choice was made and gives none. Otherwise blank parts are dropped and the
  // rest trimmed: "wifi, ,disk" gives wifi and disk, and a lone comma gives a list with no
  // entries, which is not the same as none.
  if (text.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (std::string_view c : split(text, ','))
    if (!trim(c).empty()) out.emplace_back(trim(c));
  return out;
}

// A JSON value typed on the form: none when empty; false when it does not read.
bool optional_json(const std::string& text, bool want_array, std::optional<json>& out) {
  if (text.empty()) return true;
  auto v = parse_lenient(text);
  // Text that parses but has the wrong shape is refused too: an object where a list is wanted, or
  // a list where an object is.
  if (!v || (want_array ? !v->is_array() : !v->is_object())) return false;
  out = std::move(v);
  return true;
}

void admin_overview_page(Store& store, const httplib::Request&, httplib::Response& res) {
  reply_page(res, 200, "Fleet dashboard", admin_overview(store));
}

void admin_create_enrollment(Store& store, const httplib::Request& req, httplib::Response& res) {
  const std::string fleet_name = form(req, "fleet_name");
  if (fleet_name.empty()) {
    reply_page(res, 422, "Not created", "<p>A fleet name is required.</p>\n");
    return;
  }
  // Starts from the stored fleet when there is one, so a second link for it keeps its rules and
  // playbooks, and its categories too when that field is left empty.
  FleetRecord fleet = store.fleet(fleet_name).value_or(FleetRecord{fleet_name, {}, {}, {}});
  if (auto categories = categories_of(form(req, "categories"))) fleet.enabled_categories = categories;
  store.put_fleet(fleet);
  // Uses the host and port by which the browser reached this page. admin_route has already limited
  // the name, so the link says localhost or 127.0.0.1.
  const std::string link = "http://" + req.get_header_value("Host") + "/enroll/" + store.create_enrollment(fleet_name);
  reply_page(res, 200, "Enrollment link",
             "<p>Paste this link into the application's fleet setting. It is shown only now.</p>\n<p><code>" +
                 html_escape(link) + "</code></p>\n");
}

void admin_save_fleet(Store& store, const httplib::Request& req, httplib::Response& res) {
  const std::string fleet_name = form(req, "fleet_name");
  FleetRecord fleet = store.fleet(fleet_name).value_or(FleetRecord{fleet_name, {}, {}, {}});
  // Both are cleared first because optional_json does not touch its target on empty text: an empty
  // field thus removes the stored rules or playbooks. The categories are kept, as this form has no
  // field for them.
  fleet.policy.reset();
  fleet.playbooks.reset();
  // The record is a copy, so a refusal at this point leaves the stored one as it was, even when
  // the rules have been read and the playbooks fail.
  if (fleet_name.empty() || !optional_json(form(req, "policy"), false, fleet.policy) ||
      !optional_json(form(req, "playbooks"), true, fleet.playbooks)) {
    reply_page(res, 422, "Not saved",
               "<p>A fleet name is required; rules must be a JSON object and playbooks a JSON list.</p>\n");
    return;
  }
  store.put_fleet(fleet);
  reply_page(res, 200, "Saved", "<p>Fleet " + html_escape(fleet_name) + " saved.</p>\n");
}

void admin_queue_action(Store& store, const httplib::Request& req, httplib::Response& res) {
  FleetActionRecord a;
  a.device_id = form(req, "device_id");
  a.check_id = form(req, "check_id");
  a.check_label = form(req, "check_label");
  a.action_hint = form(req, "action_hint");
  if (std::string type = form(req, "action_type"); !type.empty()) a.action_type = type;
  if (std::string slug = form(req, "playbook_slug"); !slug.empty()) a.playbook_slug = slug;
  if (a.device_id.empty() || a.check_id.empty() || a.check_label.empty()) {
    reply_page(res, 422, "Not queued", "<p>Device id, check id and check label are required.</p>\n");
    return;
  }
  // The record is given away here, so the page below uses only the returned id.
  std::string id = store.queue_fleet_action(std::move(a));
  reply_page(res, 200, "Queued", "<p>Action " + html_escape(id) + " queued.</p>\n");
}

void admin_remove_device(Store& store, const httplib::Request& req, httplib::Response& res) {
  const std::string device_id = form(req, "device_id");
  bool removed = store.remove_fleet_device(device_id);
  reply_page(res, removed ? 200 : 404, removed ? "Removed" : "Not found",
             "<p>Computer " + html_escape(device_id) + (removed ? " removed" : " not linked") + ".</p>\n");
}

using Endpoint = void (*)(Store&, const httplib::Request&, httplib::Response&);

// Wraps a plain function as a handler. The function pointer is copied and the store held by
// reference, so the store has to outlive the server. No check is made here: each computer endpoint
// does its own, by token.
httplib::Server::Handler computer_route(Store& store, Endpoint e) {
  return [&store, e](const httplib::Request& req, httplib::Response& res) { e(store, req, res); };
}

// An admin endpoint behind the address and origin check.
httplib::Server::Handler admin_route(Store& store, Endpoint e) {
  return [&store, e](const httplib::Request& req, httplib::Response& res) {
    // The admin endpoints do not make this check themselves, so each has to be registered through
    // this wrapper and not through computer_route.
    if (!admin_request_allowed(req)) {
      reply_page(res, 403, "Refused", "<p>The admin page answers this machine only.</p>\n");
      return;
    }
    e(store, req, res);
  };
}

// Endpoint is a bare function pointer with no room for the kind, so each kind needs a small
// function of its own.
void session_report(Store& store, const httplib::Request& req, httplib::Response& res) {
  report(store, "session", req, res);
}

void playbook_run_report(Store& store, const httplib::Request& req, httplib::Response& res) {
  report(store, "playbook_run", req, res);
}

}  // namespace

void register_fleet_routes(Routes& routes) {
  Store& store = routes.store;
  auto& http = routes.http;

  http.Post("/devices/enroll", computer_route(store, enroll));
  http.Post("/dashboard/checkin", computer_route(store, checkin));
  http.Get("/dashboard/actions/pending", computer_route(store, pending_actions));
  // The group becomes matches[1], the action id that action_status reads; it cannot be empty or
  // hold a slash.
  http.Post(R"(/dashboard/actions/([A-Za-z0-9_-]+)/status)", computer_route(store, action_status));
  http.Post(R"(/dashboard/actions/([A-Za-z0-9_-]+)/verify)", computer_route(store, action_verify));
  http.Post("/dashboard/session-report", computer_route(store, session_report));
  http.Post("/dashboard/playbook-run", computer_route(store, playbook_run_report));

  // kAdminPath is also the target of the link back that page() adds, while the form paths are
  // written out in full both here and in the forms, so the two have to change together.
  http.Get(kAdminPath, admin_route(store, admin_overview_page));
  http.Post("/admin/fleet/enrollments", admin_route(store, admin_create_enrollment));
  http.Post("/admin/fleet/fleets", admin_route(store, admin_save_fleet));
  http.Post("/admin/fleet/actions", admin_route(store, admin_queue_action));
  http.Post("/admin/fleet/devices/remove", admin_route(store, admin_remove_device));
}

}  // namespace tolk::devserver
