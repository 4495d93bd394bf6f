/*
 * Stores an HTML document in the shared host state under a new UUID and answers with its localhost
 * URL; the clear command takes such a URL back and clears its token, or clears the whole host when
 * no URL is given.
 */
#include "commands/surface_documents.hpp"

#include "app/surface_host.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace tolk::commands::consumer {

CommandAnswer surface_document_stage(const Context& ctx, const Args& args) {
  const std::string& html = args.text("html");
  if (trim(html).empty()) return CommandAnswer::failure("empty surface document");
  std::string path = ctx.state<app::SurfaceHostState>().stage(html, uuid_v4());
  std::string url(app::kSurfaceScheme);
  url.append("://localhost").append(path);
  return CommandAnswer::success(std::move(url));
}

CommandAnswer surface_document_clear(const Context& ctx, const Args& args) {
  auto& host = ctx.state<app::SurfaceHostState>();
  auto url = args.optional_text("url");
  if (!url) {
    host.clear();
    return CommandAnswer::success(nullptr);
  }
  // The token is the text after the last slash, so a URL ending in "/" clears nothing.
  auto slash = url->rfind('/');
  std::string token = slash == std::string::npos ? *url : url->substr(slash + 1);
  if (!token.empty() && url->find(app::kSurfaceScheme) != std::string::npos) host.clear_token(token);
  return CommandAnswer::success(nullptr);
}

}  // namespace tolk::commands::consumer
