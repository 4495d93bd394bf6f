/*
 * Connects the frontend to content kept on the server: knowledge restore, surface documents,
 * reports and the opening message for a fix. Commands that need the server first look up the
 * current credential from the data directory. Without one, the report commands fail, while the
 * document and acquisition commands answer null.
 */
#include "backend/client.hpp"
#include "backend/credentials.hpp"
#include "commands/server_content.hpp"

#include "app/app_state.hpp"
#include "commands/settings.hpp"
#include "backend/credentials.hpp"
#include "consumer/knowledge_restore.hpp"
#include "consumer/reports.hpp"
#include "consumer/server_documents.hpp"
#include "consumer/sign_in.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "machine/machine_context.hpp"

namespace tolk::commands::consumer {

namespace restore = ::tolk::consumer::knowledge_restore;

namespace {

// The value f returns becomes the success answer, and an exception becomes a failure with its
// outermost message. Commands can so refuse input with a plain throw.
template <class F>
CommandAnswer answer(F&& f) {
  try {
    return CommandAnswer::success(f());
  } catch (const std::exception& e) {
    return CommandAnswer::failure(top_message(e));
  }
}

const std::filesystem::path& data_dir_of(const Context& ctx) { return ctx.state<app::AppState>().app_data_dir; }

// Converts by way of text, as the consumer functions return the plain JSON type and answers use
// the ordered one.
ojson to_ojson(const json& v) { return ojson::parse(v.dump()); }

}  // namespace

CommandAnswer consumer_restore_knowledge_now(const Context& ctx, const Args&) {
  auto& state = ctx.state<app::AppState>();
  auto r = restore::restore_and_reindex(state.app_data_dir, state.knowledge_dir, *state.db,
                                        "reindex after sign-in restore failed");
  // The event goes out before r.error is looked at, so listeners hear of a failed restore too. An
  // exception from emit is dropped, because it must not hide the result of a restore that has
  // already run.
  try {
    ctx.app()->emit("knowledge-restore-sign-in", nullptr);
  } catch (...) {
  }
  if (r.error) return CommandAnswer::failure(*r.error);
  return CommandAnswer::success(r.written);
}

CommandAnswer consumer_knowledge_restore_sign_in_pending(const Context& ctx, const Args&) {
  return CommandAnswer::success(restore::sign_in_offer_pending(data_dir_of(ctx)));
}

CommandAnswer consumer_dismiss_knowledge_restore_sign_in(const Context& ctx, const Args&) {
  return answer([&] {
    restore::dismiss_sign_in_offer(data_dir_of(ctx));
    return ojson(nullptr);
  });
}

CommandAnswer consumer_surface_document(const Context& ctx, const Args& args) {
  // The return type is spelled out because the branches return both nullptr and ojson, from which
  // no common type could be deduced.
  return answer([&]() -> ojson {
    const std::string& name = args.text("name");
    // The name is checked before the credential is looked up, so a bad name is an error even for a
    // user without one.
    if (!::tolk::consumer::is_valid_surface_name(name)) throw Error("invalid surface name");
    auto credential = backend::current_auth(data_dir_of(ctx)).credential();
    if (!credential) return nullptr;
    auto doc = ::tolk::consumer::fetch_surface_document(name, *credential);
    // A document that was not found gives null, the same answer as a missing credential.
    return doc ? to_ojson(*doc) : ojson(nullptr);
  });
}

CommandAnswer consumer_get_report(const Context& ctx, const Args& args) {
  return answer([&] {
    std::string_view id = trim(args.text("id"));
    // The check follows the trim, so an id of blanks alone is refused as well.
    if (id.empty()) throw Error("report id required");
    auto credential = backend::current_auth(data_dir_of(ctx)).credential();
    if (!credential) throw Error("no auth available");
    return to_ojson(::tolk::consumer::fetch_report(id, *credential));
  });
}

CommandAnswer consumer_report_email(const Context& ctx, const Args& args) {
  return answer([&] {
    std::string_view email = trim(args.text("email"));
    if (email.empty()) throw Error("email required");
    const auto& data_dir = data_dir_of(ctx);
    auto credential = backend::current_auth(data_dir).credential();
    if (!credential) throw Error("no auth available");
    auto reply = ::tolk::consumer::report_email(email, args.value("scan"), *credential);
    // The request is remembered only if the reply says a link was sent; otherwise there is no
    // sign-in to wait for.
    if (reply.link_sent) ::tolk::consumer::remember_sign_in_request(data_dir);
    return ::tolk::consumer::to_json(reply);
  });
}

CommandAnswer fix_intent_message(const Context&, const Args& args) {
  // The leading :: is needed: inside this namespace a plain consumer:: would mean the commands'
  // own namespace, where a function of the same name lives.
  auto message = ::tolk::consumer::fix_intent_message(args.text("slug"), ::tolk::consumer::public_site_origin());
  return CommandAnswer::success(message ? ojson(*message) : ojson(nullptr));
}

CommandAnswer acquisition_intent_message(const Context& ctx, const Args&) {
  // Each step needs the one before it: build id, credential, slug, message. The first that is
  // missing ends the chain with null, and an exception does the same, so the frontend sees "no
  // message" and never a failure.
  try {
    const auto& data_dir = data_dir_of(ctx);
    auto build_id = machine::MachineContext::load_or_gather(data_dir).build_id;
    // Leaving here saves the credential lookup and the server request, which could not be made
    // without a build id.
    if (!build_id) return CommandAnswer::success(nullptr);
    auto credential = backend::current_auth(data_dir).credential();
    if (!credential) return CommandAnswer::success(nullptr);
    auto slug = ::tolk::consumer::fetch_acquisition_intent(*build_id, *credential);
    if (!slug) return CommandAnswer::success(nullptr);
    auto message = ::tolk::consumer::fix_intent_message(*slug, ::tolk::consumer::public_site_origin());
    return CommandAnswer::success(message ? ojson(*message) : ojson(nullptr));
  } catch (const std::exception&) {
    return CommandAnswer::success(nullptr);
  }
}

}  // namespace tolk::commands::consumer
