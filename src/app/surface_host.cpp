/*
 * Wraps HTML bodies into whole pages, keeps a bounded list of them in memory and answers scheme
 * requests from it. A request passes from the handler to serve_surface, which reduces the URI to a
 * path and gets a copy of the matching page. One mutex guards the list.
 */
#include "app/surface_host.hpp"

namespace tolk::app {

std::string wrap_surface_page(std::string_view body) {
  std::string page;
  // The wrapper and policy together take under 512 bytes, so this one reservation holds the whole
  // page.
  page.reserve(body.size() + 512);
  page += "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  page += kSurfaceCsp;
  page += "\">\n<style>\n";
  page += "  html,body { margin:0; padding:0; overflow:hidden; background:transparent; }\n";
  page += "  *,*::before,*::after { box-sizing:border-box; }\n";
  page += "</style>\n</head>\n<body>\n";
  page += body;
  page += "\n</body>\n</html>";
  return page;
}

std::string SurfaceHostState::stage(std::string_view body, std::string_view token) {
  std::string page = wrap_surface_page(body);
  std::string path = "/" + std::string(token);
  std::lock_guard l(mu_);
  docs_.push_back({std::string(token), std::move(page)});
  // Trimming follows the push, so a ninth document erases 9 - 8 = 1 from the front. Documents
  // sharing a token count separately.
  if (docs_.size() > kMaxStagedDocuments)
    docs_.erase(docs_.begin(), docs_.begin() + static_cast<std::ptrdiff_t>(docs_.size() - kMaxStagedDocuments));
  return path;
}

std::optional<std::string> SurfaceHostState::body_for(std::string_view path) const {
  // "//tok" gives "tok", and a path of slashes alone gives the empty token. A trailing slash stays
  // part of the token.
  auto first = path.find_first_not_of('/');
  std::string_view token = first == std::string_view::npos ? std::string_view{} : path.substr(first);
  std::lock_guard l(mu_);
  for (const auto& d : docs_) {
    if (d.token == token) return d.page;
  }
  return std::nullopt;
}

void SurfaceHostState::clear() {
  std::lock_guard l(mu_);
  docs_.clear();
}

void SurfaceHostState::clear_token(std::string_view token) {
  std::lock_guard l(mu_);
  std::erase_if(docs_, [&](const StagedDocument& d) { return d.token == token; });
}

std::string request_path(std::string_view uri) {
  std::string_view rest = uri;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    rest = rest.substr(scheme_end + 3);
    auto authority_end = rest.find_first_of("/?#");
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  }
  auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  if (rest.empty()) return "/";
  return std::string(rest);
}

SchemeResponse serve_surface(const SurfaceHostState* state, const SchemeRequest& request) {
  std::optional<std::string> page;
  if (state) page = state->body_for(request_path(request.uri));
  if (!page) return {404, {{"Content-Security-Policy", std::string(kSurfaceCsp)}}, {}};
  try {
    SchemeResponse ok;
    ok.status = 200;
    ok.headers = {{"Content-Type", "text/html; charset=utf-8"},
                  {"Content-Security-Policy", std::string(kSurfaceCsp)},
                  {"Cache-Control", "no-store"}};
    // The page is this call's own copy, so moving it leaves the staged document in place for later
    // requests.
    ok.body = std::move(*page);
    return ok;
  } catch (...) {
    return {500, {}, {}};
  }
}

SchemeResponse surface_scheme_handler(const AppHandlePtr& app, const SchemeRequest& request) {
  // Holding the shared pointer here keeps the state alive while serve_surface works through the
  // raw one.
  std::shared_ptr<SurfaceHostState> state;
  if (app) state = app->state().try_get<SurfaceHostState>();
  return serve_surface(state.get(), request);
}

}  // namespace tolk::app
