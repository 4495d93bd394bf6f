// The golden card payloads, shared with the frontend's tests as files under
// tests/fixtures/cards/: each file holds the exact payload text the core returns for the call
// named here, followed by one line feed. This test fails when a payload drifts from its file.
// After a deliberate change, rewrite the files and review the diff:
//   TOLK_WRITE_CARD_FIXTURES=1 build/src/cards/tolk_cards_test --gtest_filter='CardFixturesTest.*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cards/card_payload.hpp"
#include "cards/checklist_rewrite.hpp"
#include "core/fs.hpp"

#ifndef TOLK_SOURCE_DIR
// Used when the build does not define the macro: the fixture path then starts at the working
// directory, so the test must be started from the source root to find its files.
#define TOLK_SOURCE_DIR "."
#endif

namespace tolk::cards {
namespace {

// One golden case: `file` is the fixture's name without ".json" and also the label in failure
// messages, `tool` picks the card builder, and `input` is the JSON text of the tool's arguments.
struct Fixture {
  std::string file;
  std::string tool;
  // Kept as text and parsed only inside the test loop, so malformed JSON shows up as a test
  // failure there and not while the table is being built.
  std::string input;
};

// Each `file` must be unique: two rows with one name would write the same file in turn, and the
// earlier row would then fail against the later row's payload unless the two were equal. Line
// breaks and indentation between JSON tokens in these raw strings vanish when the input is parsed,
// so they can be re-wrapped freely, but spaces inside a quoted value count. Removing a row leaves
// its file on disk, because write mode only creates or overwrites.
const std::vector<Fixture> kFixtures = {
    {"spa_flat", "ui_spa",
     R"({"situation_md":"Disk is full","action_label":"Fix it","action_type":"RUN_STEP"})"},
    {"spa_full", "ui_spa",
     R"({"situation_md":"Your Wi-Fi drops because the router's DNS is **slow**.","plan_md":"Switch DNS, then re-test.",
         "findings":[{"label":"Ping, avg","value":"18ms","tone":"good","sub":"avg, 3 packets"},{"label":"DNS","value":"Failed","tone":"bad"},
                     {"label":"Router","value":"192.168.1.1","tone":"neutral"}],
         "steps":[{"label":"Flush the DNS cache","status":"done"},{"label":"Switch to a public resolver","status":"active","detail":"Faster lookups"},
                  {"label":"Re-run the check"}],
         "action_label":"Fix it","action_type":"RUN_STEP","qr_data":"WIFI:T:WPA;S:Home;P:x;;"})"},
    {"spa_wait_for_user", "ui_spa",
     R"({"situation_md":"Turn on Bluetooth so I can see the headphones.","steps":[{"label":"Open Control Centre"},{"label":"Click Bluetooth"}],
         "action_label":"I've done this","action_type":"WAIT_FOR_USER"})"},
    {"info", "ui_info", R"({"summary_md":"Your Mac has **42 GB** free &mdash; plenty of room."})"},
    {"done", "ui_done",
     R"({"summary_md":"Freed 7.6 GB of caches.","findings":[{"label":"Freed","value":"7.6 GB","tone":"good"},{"label":"Free now","value":"61 GB"}]})"},
    {"done_cta", "ui_done",
     R"({"summary_md":"Moved Zoom and its files to the Trash.","cta":{"action":"open_trash","label":"Open Trash","summary_md":"Empty it to free 1.2 GB."}})"},
    {"done_resume", "ui_done",
     R"({"summary_md":"This conversation got long — a fresh one keeps Tolk quick.","cta":{"action":"resume_handoff","label":"Continue in a new chat"}})"},
    {"verify", "ui_verify",
     R"({"prompt_md":"Output's on your headphones now — does the sound come through clearly?","symptom":"muffled headphone audio",
         "outcomes":[{"label":"Yes, sounds clear","result":"resolved"},{"label":"No, still muffled","result":"unresolved"},
                     {"label":"It was fine already","result":"not_applicable"}]})"},
    {"question_options", "ui_user_question",
     R"({"questions":[{"header":"Printer","question_md":"Which printer is acting up?","options":[{"label":"Office LaserJet","description":"2nd floor"},
         {"label":"Home inkjet","description":"USB"}],"free_text_option":"Something else — I'll describe it"}]})"},
    {"question_checklist", "ui_user_question",
     R"({"questions":[{"header":"Remove Zoom","question_md":"Pick what to remove.","multiSelect":true,"approves_change":true,
         "free_text_option":"Other","options":[{"label":"Zoom","description":"the app","ref":"s-0123456789ab:r1"},
         {"label":"Caches","description":"logs","ref":"s-0123456789ab:g:cache_log"}]}]})"},
    {"question_text_input", "ui_user_question",
     R"({"questions":[{"header":"Server","question_md":"What's the server address?","text_input":{"placeholder":"https://…","default":"https://"}}]})"},
    {"question_secure_input", "ui_user_question",
     R"({"questions":[{"header":"API key","question_md":"Paste your API key.","secure_input":{"secret_name":"api_key","placeholder":"sk-…"}}]})"},
    {"view_inform", "ui_view",
     R"({"version":"1","intent":"inform","blocks":[{"type":"markdown","text":"Your disk is **94%** full."},
         {"type":"status","label":"Internet connection","state":"healthy"},
         {"type":"status","label":"Memory pressure","state":"degraded","live":"mem.pressure"},
         {"type":"metric","label":"CPU load","value":37,"tone":"neutral","live":"cpu.load_pct","sub":"of 10 cores"},
         {"type":"metric","label":"Free disk space","value":"28","unit":"GB","tone":"warn"}]})"},
    {"view_propose_action", "ui_view",
     R"({"intent":"propose_action","blocks":[{"type":"markdown","text":"Three steps should bring Wi-Fi back."},
         {"type":"steps","steps":[{"label":"Renew the DHCP lease","status":"done"},{"label":"Flush DNS","status":"active","detail":"Clears stale answers"},
          {"label":"Re-test the connection"}]}],
         "actions":[{"type":"run_action","label":"Run the fix"},{"type":"run_action","label":"I'll do it","mode":"WAIT_FOR_USER"}]})"},
    {"view_request_input", "ui_view",
     R"({"intent":"request_input","blocks":[{"type":"choices","question":"Which files should go?","multi":true,"approves_change":true,
         "options":[{"label":"Caches","description":"Rebuilt on demand"},{"label":"Old installers","description":"3.1 GB"},{"label":"Downloads"}]}]})"},
    {"view_verify_actions", "ui_view",
     R"({"intent":"inform","blocks":[{"type":"markdown","text":"I restarted the audio service."}],
         "actions":[{"type":"verify","label":"Sound is back","result":"resolved"},{"type":"verify","label":"Still silent","result":"unresolved"}]})"},
    {"view_complete", "ui_view",
     R"({"intent":"complete","summary":"Freed 7.6 GB. Your Mac has room for updates again.",
         "evidence":[{"label":"Freed","value":7.6,"unit":"GB","tone":"good"},{"label":"Free now","value":"61","unit":"GB"},{"label":"Swap","value":"0","unit":"MB","sub":"was 3 GB"}],
         "cta":{"action":"system_restart","label":"Restart now"}})"},
    {"view_verify_outcome", "ui_view",
     R"({"intent":"verify_outcome","question":"Output's on your headphones now — does the sound come through clearly?","symptom":"muffled headphone audio",
         "outcomes":[{"label":"Yes, sounds clear","result":"resolved"},{"label":"No, still muffled","result":"unresolved"},
                     {"label":"It's a different problem","result":"not_applicable"}],
         "evidence":[{"label":"Output","value":"AirPods Pro"},{"label":"Sample rate","value":"48","unit":"kHz"}]})"},
};

// With the fallback "." this gives ./tests/fixtures/cards.
std::filesystem::path fixture_dir() {
  return std::filesystem::path(TOLK_SOURCE_DIR) / "tests" / "fixtures" / "cards";
}

// Only the exact value "1" turns writing on; unset, empty, "0" or "true" all leave the tests
// comparing. The null check must come first, since building a std::string from a null pointer is
// undefined.
bool writing() {
  const char* v = std::getenv("TOLK_WRITE_CARD_FIXTURES");
  return v && std::string(v) == "1";
}

// Both tests end here. In write mode nothing is compared, so a passing run with the variable set
// says nothing about drift; run again without it to check the new files.
void check_or_write(const std::string& file, const std::string& payload) {
  const auto path = fixture_dir() / (file + ".json");
  if (writing()) {
    // An ofstream does not create missing parent directories, so this has to come before the
    // write. It does nothing when the directory is already there.
    std::filesystem::create_directories(fixture_dir());
    // Binary mode keeps the line feed as one byte on Windows too, which the exact comparison
    // relies on. Opening truncates the old file, and the temporary stream is flushed and closed at
    // the end of this statement.
    std::ofstream(path, std::ios::binary) << payload << '\n';
    return;
  }
  auto stored = read_file(path);
  // ASSERT leaves only this helper, not the calling test, so the loop still goes on to the
  // remaining fixtures. It also guards the dereference of `stored` below.
  ASSERT_TRUE(stored) << "missing fixture " << path;
  // The comparison is byte for byte: a changed key order or added whitespace fails just as a
  // changed value does. A fixture file saved by an editor that drops the last line feed fails too.
  EXPECT_EQ(*stored, payload + "\n");
}

TEST(CardFixturesTest, PayloadsMatchTheSharedFiles) {
  for (const auto& f : kFixtures) {
    // The assertions sit in a shared helper and would all report the same location; the trace adds
    // the fixture's name so a failure can be tied to its row.
    SCOPED_TRACE(f.file);
    // An exception here, from bad JSON or from a builder rejecting the input, ends the whole test,
    // so the rows after it go unchecked.
    const std::string payload = ui_payload_from_tool_call(f.tool, json::parse(f.input));
    check_or_write(f.file, payload);
  }
}

// The checklist the user sees after the rows are bound to a scan: the frontend renders the
// scan's own texts and `scan_item` records from it.
TEST(CardFixturesTest, RewrittenChecklistMatchesTheSharedFile) {
  // The payload is first built the normal way from four options: three row refs, r1 to r3, and one
  // group ref. The two "Data" options differ only in description and ref.
  const std::string built = ui_payload_from_tool_call(
      "ui_user_question",
      json::parse(
          R"({"questions":[{"header":"Remove Zoom","question_md":"Pick what to remove.","multiSelect":true,"approves_change":true,
        "options":[{"label":"Zoom","description":"the app","ref":"s-0123456789ab:r1"},{"label":"Data","description":"x","ref":"s-0123456789ab:r2"},
        {"label":"Data","description":"y","ref":"s-0123456789ab:r3"},{"label":"Caches","description":"logs","ref":"s-0123456789ab:g:cache_log"}]}]})"));
  // Plays the part of the scan: it picks an item by the end of the ref alone and ignores the scan
  // id in front. Adding an option with a new ending lands in the group branch unless a case is
  // added for it.
  auto resolver = [](std::string_view ref) {
    ScanItem item;
    // Defaults for every item; the r1 branch replaces the destination with "admin", and the last
    // branch replaces the kind with "group".
    item.kind = "row";
    item.destination = "trash";
    if (ref.ends_with(":r1")) {
      item.name = "zoom.us.app";
      item.klass = "app";
      item.folder = "/Applications";
      item.size = "412 MB";
      item.destination = "admin";
    } else if (ref.ends_with(":r2") || ref.ends_with(":r3")) {
      // r2 and r3 get the same name and class, so the folder is the only thing that tells them
      // apart. Keep the two folders different, or the case of equal names is no longer covered.
      item.name = "Data";
      item.klass = "user_data";
      item.folder = ref.ends_with(":r2") ? "~/Library/Application Support/zoom.us"
                                         : "~/Library/Containers/us.zoom";
    } else {
      // Reached by the ref ending in "g:cache_log". The group sets a count of 3 and leaves name
      // and size as ScanItem initialises them.
      item.kind = "group";
      item.klass = "cache_log";
      item.folder = "~/Library/Caches";
      item.count = 3;
    }
    return ScanRefLookup::of_item(item);
  };
  // The rewrite takes the finished payload text, not the tool input, so it must follow the build
  // above. This file name must stay out of kFixtures, or the two tests would compete for one file.
  check_or_write("question_checklist_rewritten", rewrite_ref_options(built, resolver).payload);
}

}  // namespace
}  // namespace tolk::cards
