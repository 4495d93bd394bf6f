// What the knowledge search tool costs over a large knowledge base, against the index query
// it is built on. 10,000 generated notes in eight categories are written to a temporary
// knowledge folder and indexed in a fresh journal database. One run reports:
//
// 1. The full index rebuild (`reindex`): read every note, rewrite the FTS5 table in one
//    transaction. Median of a few rebuilds.
// 2. `knowledge_search` (the tool, ranked path: terms and synonyms, the query, the answer
//    text and data) and the same FTS5 statement with the same match expression run directly
//    on the same connection: the median time of each per query, and the tool's time as a
//    ratio to the bare query. The ratio shows what the tool adds around the index.
//
// Each figure is a median over a fixed time budget; the queries cycle through a fixed list.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "journal/db.hpp"
#include "journal/shared_db.hpp"
#include "knowledge/knowledge.hpp"
#include "knowledge/knowledge_index.hpp"
#include "knowledge/knowledge_tools.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tolk;

constexpr int kNotes = 10'000;
constexpr auto kBudget = std::chrono::seconds(2);

const std::vector<std::string> kWords = {
    "printer", "toner",   "duplex",  "wifi",    "router",  "vpn",      "sleep",   "battery", "drain",  "fan",
    "kernel",  "panic",   "disk",    "backup",  "restore", "keychain", "mail",    "safari",  "zoom",   "slack",
    "update",  "install", "license", "monitor", "dock",    "bluetooth", "mouse",  "keyboard", "login", "profile",
    "certificate", "proxy", "dns",   "timeout", "crash",   "freeze",   "memory",  "swap",    "cache",  "spotlight"};

std::string note_text(std::mt19937& rng, int i) {
  std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
  std::string text = "---\ndescription: note " + std::to_string(i) + "\n---\n# " + kWords[pick(rng)] + " " +
                     kWords[pick(rng)] + " " + std::to_string(i) + "\n\n";
  for (int para = 0; para < 4; ++para) {
    for (int w = 0; w < 40; ++w) text += kWords[pick(rng)] + (w % 12 == 11 ? ".\n" : " ");
    text += "\n\n";
  }
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
std::vector<double> timed(F&& f) {
  std::vector<double> samples;
  auto end = Clock::now() + kBudget;
  while (Clock::now() < end || samples.size() < 5) {
    auto t0 = Clock::now();
    f();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return samples;
}

}  // namespace

int main() {
  fs::path root = fs::temp_directory_path() / ("tolk-knowledge-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::path kd = knowledge::init_knowledge_dir(root);
  std::mt19937 rng(42);
  for (int i = 0; i < kNotes; ++i) {
    std::string_view category = knowledge::kCategories[static_cast<std::size_t>(i) % 8];
    (void)write_atomic(kd / category / ("note-" + std::to_string(i) + ".md"), note_text(rng, i));
  }
  auto db = std::make_shared<journal::SharedDb>(journal::init_db((root / "journal.db").string()));

  std::size_t indexed = 0;
  std::vector<double> rebuilds;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    indexed = knowledge::knowledge_index::reindex(*db->lock(), kd);
    rebuilds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  const std::vector<std::string> queries = {"printer toner jam", "wifi keeps dropping", "kernel panic after sleep",
                                            "fan runs hot", "backup restore keychain"};
  knowledge::KnowledgeSearchTool tool(kd, db);
  std::size_t qi = 0, ti = 0;
  auto tool_samples = timed([&] {
    auto r = tool.execute(nlohmann::json{{"pattern", queries[ti++ % queries.size()]}});
    if (r.data["results"].empty()) std::abort();
  });
  auto direct_samples = timed([&] {
    const std::string& q = queries[qi++ % queries.size()];
    auto conn = db->lock();
    auto stmt = conn->prepare(
        "SELECT path, title, snippet(knowledge_fts, 2, '', '', ' … ', 12) FROM knowledge_fts "
        "WHERE knowledge_fts MATCH ?1 AND (?3 = '' OR substr(path, 1, length(?3)) = ?3) "
        "ORDER BY bm25(knowledge_fts) LIMIT ?2");
    stmt.bind(1, knowledge::knowledge_index::match_expression(knowledge::knowledge_index::query_terms(q)))
        .bind(2, 15)
        .bind(3, "");
    int rows = 0;
    while (stmt.step()) {
      (void)stmt.text(0);
      ++rows;
    }
    if (rows == 0) std::abort();
  });

  double tool_us = median(tool_samples), direct_us = median(direct_samples);
  std::printf("notes indexed:                 %zu\n", indexed);
  std::printf("full index rebuild:            %.1f ms (median of %zu)\n", median(rebuilds), rebuilds.size());
  std::printf("knowledge_search (tool):       %.1f us per query (median of %zu)\n", tool_us, tool_samples.size());
  std::printf("same FTS5 query, direct:       %.1f us per query (median of %zu)\n", direct_us, direct_samples.size());
  std::printf("tool / direct:                 %.3f\n", tool_us / direct_us);
  fs::remove_all(root);
  return 0;
}
