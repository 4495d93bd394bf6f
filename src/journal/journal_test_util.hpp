#pragma once
// Small helpers shared by the journal tests (header only, so it stays out of the library).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "core/time.hpp"
#include "journal/db.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::journal::test {

class JournalTest : public tolk::testing::TempEnvTest {
 protected:
  JournalTest() { std::filesystem::create_directories(data_dir()); }
  std::string db_path() const { return (data_dir() / "journal.db").string(); }
};

// A migrated database on a manual clock, for the stores.
class StoreTest : public JournalTest {
 protected:
  StoreTest() : db(init_db(db_path())) {}
  ManualClock clock_;
  ScopedClock scoped_{clock_};
  Db db;
};

// The first column of the first row, as text ("" when there is no row or it is NULL).
inline std::string scalar(Db& db, const std::string& sql) {
  Stmt st = db.prepare(sql);
  if (!st.step() || st.is_null(0)) return "";
  if (sqlite3_column_type(st.handle(), 0) == SQLITE_INTEGER) {
    return std::to_string(st.int64(0));
  }
  return st.text(0);
}

inline std::int64_t count_rows(Db& db, const std::string& table) {
  return std::stoll(scalar(db, "SELECT COUNT(*) FROM " + table));
}

// Runs `f`, expecting a tolk::Error; gives its chain (outermost first).
template <class F>
std::vector<std::string> error_chain(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.chain();
  }
  ADD_FAILURE() << "no error was thrown";
  return {};
}

}  // namespace tolk::journal::test
