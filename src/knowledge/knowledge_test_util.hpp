#pragma once
// A knowledge folder with its category folders in a temporary data directory, and a
// migrated journal database beside it, for the knowledge tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "journal/db.hpp"
#include "journal/shared_db.hpp"
#include "knowledge/knowledge.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::knowledge::test {

class KnowledgeTest : public tolk::testing::TempEnvTest {
 protected:
  KnowledgeTest() : kd(init_knowledge_dir(data_dir())) {}

  // Writes a note relative to the knowledge folder.
  void note(const std::string& relative, const std::string& text) const {
    tolk::testing::write_file(kd / relative, text);
  }
  std::string read(const std::string& relative) const {
    std::error_code ec;
    return read_note(kd / relative, ec).value_or("<missing>");
  }
  bool exists(const std::string& relative) const {
    std::error_code ec;
    return std::filesystem::symlink_status(kd / relative, ec).type() != std::filesystem::file_type::not_found;
  }
  // A migrated journal, copied from one made once per test program: creating the schema
  // costs far more than the tests that use it.
  std::shared_ptr<journal::SharedDb> open_db() const {
    static tolk::testing::TempDir dir;
    static const std::filesystem::path made = [] {
      auto p = dir.path() / "journal.db";
      (void)journal::init_db(p.string());
      return p;
    }();
    std::filesystem::copy_file(made, data_dir() / "journal.db", std::filesystem::copy_options::overwrite_existing);
    return std::make_shared<journal::SharedDb>(journal::init_db((data_dir() / "journal.db").string()));
  }

  std::filesystem::path kd;
};

}  // namespace tolk::knowledge::test
