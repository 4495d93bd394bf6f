#pragma once
// The three knowledge tools the model uses: write a note ("write_knowledge"), search the
// notes ("knowledge_search") and read one ("knowledge_read"). The write and read tools share
// one `KnowledgeSeen`, so a note is only replaced once this conversation has been shown its
// current text. Tools run on the harness's worker inside `with_session`; they take the
// database lock only for the index, after any file work, so the order orchestrator then
// database holds.
#include <filesystem>
#include <memory>

#include "journal/shared_db.hpp"
#include "knowledge/knowledge_seen.hpp"
#include "tolk-tools/tool.hpp"

namespace tolk::knowledge {

class WriteKnowledgeTool final : public tools::Tool {
 public:
  // `db` may be null: the tool then skips the reindex.
  WriteKnowledgeTool(std::filesystem::path knowledge_dir, std::shared_ptr<KnowledgeSeen> seen,
                     std::shared_ptr<journal::SharedDb> db);

  std::string_view name() const override { return "write_knowledge"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::SafeAction; }
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  // Saved: {"path","folded_from"}; refused: {"path","refused":"unread_existing","content"}.
  // Throws "Missing 'category'" (and the like), the resolution errors and "Failed to write {}".
  tools::ToolResult execute(const nlohmann::json& input) const override;

 private:
  std::filesystem::path knowledge_dir_;
  std::shared_ptr<KnowledgeSeen> seen_;
  std::shared_ptr<journal::SharedDb> db_;
};

class KnowledgeSearchTool final : public tools::Tool {
 public:
  // `db` may be null: the tool then answers from the files alone.
  KnowledgeSearchTool(std::filesystem::path knowledge_dir, std::shared_ptr<journal::SharedDb> db);

  std::string_view name() const override { return "knowledge_search"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;

 private:
  std::filesystem::path knowledge_dir_;
  std::shared_ptr<journal::SharedDb> db_;
};

class KnowledgeReadTool final : public tools::Tool {
 public:
  KnowledgeReadTool(std::filesystem::path knowledge_dir, std::shared_ptr<KnowledgeSeen> seen);

  std::string_view name() const override { return "knowledge_read"; }
  std::string_view description() const override;
  nlohmann::json input_schema() const override;
  tools::SafetyTier safety_tier() const override { return tools::SafetyTier::ReadOnly; }
  std::optional<std::string> input_error(const nlohmann::json& input) const override;
  tools::ToolResult execute(const nlohmann::json& input) const override;

 private:
  std::filesystem::path knowledge_dir_;
  std::shared_ptr<KnowledgeSeen> seen_;
};

// The knowledge folder's notes rebuilt into the index under the database lock; a failure is
// printed with `what` ("after write", "after delete") and swallowed.
void reindex_logged(journal::SharedDb& db, const std::filesystem::path& knowledge_dir, std::string_view what);

}  // namespace tolk::knowledge
