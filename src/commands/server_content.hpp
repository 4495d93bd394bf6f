#pragma once
// The commands that bring the frontend content from the backend and the public web site:
// the knowledge restore and its sign-in offer, named server documents, reports and intents.
// Each reads the credential afresh; errors reach the frontend as their outermost message.
#include "commands/dispatcher.hpp"

namespace tolk::commands::consumer {

// Runs the knowledge restore now (reindexing what it wrote) and emits
// "knowledge-restore-sign-in" whatever happened; the number of notes written, or the
// request's error when the restore asked the backend and failed.
CommandAnswer consumer_restore_knowledge_now(const Context& ctx, const Args& args);
CommandAnswer consumer_knowledge_restore_sign_in_pending(const Context& ctx, const Args& args);
CommandAnswer consumer_dismiss_knowledge_restore_sign_in(const Context& ctx, const Args& args);

CommandAnswer consumer_surface_document(const Context& ctx, const Args& args);

CommandAnswer consumer_get_report(const Context& ctx, const Args& args);
// A report e-mail that sends a sign-in link records the link as asked for, as the link
// request does, so the link can complete the sign-in.
CommandAnswer consumer_report_email(const Context& ctx, const Args& args);
CommandAnswer fix_intent_message(const Context& ctx, const Args& args);
CommandAnswer acquisition_intent_message(const Context& ctx, const Args& args);

}  // namespace tolk::commands::consumer
