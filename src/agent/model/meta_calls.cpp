// The meta calls: a session title, a session summary for the user, and the compressed
// summary of older history. One attempt each, on the shared client with its total limit.
#include "agent/model/errors.hpp"
#include "agent/model/llm_client.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace tolk::agent::model {

namespace {

constexpr std::uint32_t kTitleMaxTokens = 30;
constexpr std::uint32_t kSessionSummaryMaxTokens = 200;
constexpr std::uint32_t kContextSummaryMaxTokens = 500;
// A title without a text block falls back to the start of the user's message.
constexpr std::size_t kTitleFallbackChars = 60;

constexpr const char* kCompressionPrompt =
    "Compress this older IT support session history into a concise handoff for the main model.\n"
    "Preserve only durable facts the assistant still needs:\n"
    "- current diagnosis or strongest working theory\n"
    "- notable tool findings and error messages\n"
    "- actions already taken and their results\n"
    "- pending user follow-up or approval state if mentioned\n"
    "- dead ends worth avoiding repeating\n"
    "Omit chit-chat, duplicated logs, and routine command output.\n"
    "Use Markdown with these sections when relevant:\n"
    "## Current state\n"
    "## Actions taken\n"
    "## Pending / watch-outs\n"
    "Keep it compact and factual.\n";

}  // namespace

const char* const kTitlePrompt =
    "Generate a short title (max 6 words) for a computer support session based on the user's message. Output only "
    "the title, nothing else. No quotes.";
const char* const kSessionSummaryPrompt =
    "Summarize this IT support session in 2-3 short bullet points. Focus on: what was the problem, what was done, "
    "and the outcome. Be concise. Use plain language.";

std::string context_summary_prompt(const std::optional<std::string>& existing_summary) {
  std::string prompt = kCompressionPrompt;
  if (existing_summary && !trim(*existing_summary).empty()) {
    prompt += "\nExisting compressed summary:\n";
    prompt += *existing_summary;
    prompt += "\n\nMerge the new history into that summary and return a single updated summary.\n";
  }
  return prompt;
}

std::string LlmClient::generate_title(std::string_view user_message) const {
  return meta_call({effective_model_or(kMetaModel), kTitleMaxTokens, kTitlePrompt,
                    std::string(cut_chars(user_message, kTitleFallbackChars)), "Title generation request failed",
                    "Failed to parse title response"},
                   user_message);
}

std::string LlmClient::generate_session_summary(std::string_view transcript) const {
  return meta_call({effective_model_or(kMetaModel), kSessionSummaryMaxTokens, kSessionSummaryPrompt,
                    "Session completed.", "Summary generation request failed", "Failed to parse summary response"},
                   transcript);
}

std::string LlmClient::generate_context_summary(std::string_view transcript,
                                                const std::optional<std::string>& existing_summary) const {
  // Always the meta alias: a model chosen for turns does not apply to compression.
  return meta_call({kMetaModel, kContextSummaryMaxTokens, context_summary_prompt(existing_summary), "",
                    "Context summary request failed", "Failed to parse context summary response"},
                   transcript);
}

std::string LlmClient::meta_call(const MetaCall& call, std::string_view user_input) const {
  ApiRequest api;
  api.model = call.model;
  api.max_tokens = call.max_tokens;
  api.system = system_text(call.system);
  api.messages = {Message{"user", std::string(user_input)}};

  std::optional<HttpResponse> resp;
  try {
    HttpRequest req = HttpRequest::post(api_url());
    req.header("anthropic-version", kAnthropicVersion);
    req.header("content-type", "application/json");
    req.header("x-tolk-call-kind", "meta");
    attach_body_with_integrity(req, api);
    apply_auth(req);
    resp.emplace(http_.send(req));
  } catch (const std::exception& e) {
    throw Error(e.what()).context(call.send_failed);
  }

  if (!resp->is_success()) {
    throw Error(friendly_api_error(resp->status(), backend::read_body_capped_text(*resp, kErrorBodyCeiling)));
  }
  Response reply;
  try {
    reply = read_response(backend::read_body_capped(*resp, kReplyCeiling));
  } catch (const std::exception& e) {
    throw Error(e.what()).context(call.unreadable);
  }
  for (const auto& block : reply.content) {
    if (const auto* text = std::get_if<TextBlock>(&block)) return std::string(trim(text->text));
  }
  return call.fallback;
}

}  // namespace tolk::agent::model
