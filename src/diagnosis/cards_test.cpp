// The diagnosis cards from plain probe answers: each card's states with their exact texts,
// and the cached rows a card may use.
#include "diagnosis/cards.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/own_processes.hpp"
#include "core/sys_paths.hpp"
#include "core/time.hpp"
#include "journal/db.hpp"
#include "journal/scans.hpp"
#include "platform/macos/disk_audit.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/temp_env.hpp"

namespace tolk::diagnosis {
namespace {

using probe::Tri;

testing::FakeAnswer out(std::string text) {
  testing::FakeAnswer a;
  a.out = std::move(text);
  return a;
}

journal::ScanRow scan_row(std::string path, std::optional<std::string> category, std::optional<std::string> key,
                          double value, std::optional<std::string> text = std::nullopt,
                          std::optional<std::string> metadata = std::nullopt) {
  journal::ScanRow row;
  row.path = std::move(path);
  row.category = std::move(category);
  row.key = std::move(key);
  row.value_num = value;
  row.value_text = std::move(text);
  row.metadata = std::move(metadata);
  return row;
}

json head(const char* lead, const char* accent = "", const char* tail = "") { return headline(lead, accent, tail); }

// The commands a card ran, each as "program arg…" with the program's file name.
std::vector<std::string> runs(const testing::FakeProcessRunner& fake) {
  std::vector<std::string> lines;
  for (const auto& call : fake.calls()) {
    std::string line = std::filesystem::path(call.program).filename().string();
    for (const auto& arg : call.args) line += " " + arg;
    lines.push_back(std::move(line));
  }
  return lines;
}

TEST(HeadlineTest, KeysOnlyForTextsThatAreThere) {
  EXPECT_EQ(headline("a", "b", "c"), (json{{"accent", "b"}, {"lead", "a"}, {"tail", "c"}}));
  EXPECT_EQ(headline("a", "", ""), (json{{"lead", "a"}}));
  EXPECT_EQ(headline("a", "b", ""), (json{{"accent", "b"}, {"lead", "a"}}));
}

TEST(OtherCardTest, IsTheSameEveryTimeWithSortedKeys) {
  const std::string text = build_other().dump();
  EXPECT_EQ(text,
            "{\"chips\":[\"It restarts on its own\",\"An app keeps crashing\",\"Something looks off\",\"A device won't "
            "connect\"],\"cta\":\"Start chat\",\"headline\":{\"lead\":\"Tell me what's going on.\"},\"placeholder\":"
            "\"e.g. my Mac restarts at random, usually when I open Mail\u2026\",\"problem\":\"other\",\"shape\":\"free_"
            "form\",\"state\":\"unknown\"}");
  EXPECT_EQ(build_other(), build_other());
  for (const char* word : {"Slow", " slow", "", "disk"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(build_card(word, {}, std::nullopt), build_other());
  }
}

SlowVitals vitals(double used, double total) {
  SlowVitals v;
  v.memory_used_gb = used;
  v.memory_total_gb = total;
  v.cores = 8;
  v.startup_count = 2;
  return v;
}

TEST(SlowCardTest, MeasuresAndStates) {
  struct Case {
    const char* name;
    SlowVitals v;
    const char* memory;
    const char* state;
  };
  SlowVitals swap_heavy_mid = vitals(11.2, 16), low_swap = vitals(4, 16), pinned = vitals(4, 16),
             almost_pinned = vitals(4, 16), startup_9 = vitals(4, 16), startup_8 = vitals(4, 16);
  swap_heavy_mid.swap_used_gb = 1.0;
  low_swap.swap_used_gb = 1.2;
  pinned.top_cpu_process = probe::TopProcess{"spin", 85.0};
  startup_9.startup_count = 9;
  startup_8.startup_count = 8;
  const std::vector<Case> cases = {
      {"13.6 of 16", vitals(13.6, 16), "bad", "issue"},
      {"11.2 of 16", vitals(11.2, 16), "warn", "issue"},
      {"11.2 of 16, heavy swap", swap_heavy_mid, "bad", "issue"},
      {"4 of 16, 1.2 swap", low_swap, "warn", "issue"},
      {"4 of 16", vitals(4, 16), "ok", "healthy"},
      {"pinned at 85", pinned, "ok", "issue"},
      {"nine startup items", startup_9, "ok", "issue"},
      {"eight startup items", startup_8, "ok", "healthy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json card = build_slow_inner(c.v, {});
    EXPECT_EQ(card["memory"]["measure"], c.memory);
    EXPECT_EQ(card["state"], c.state);
    EXPECT_EQ(card["cta"], std::string(c.state) == "issue" ? "Fix the slowness" : "Find out why");
    EXPECT_EQ(card["headline"], std::string(c.state) == "issue" ? head("What's bogging your Mac down.")
                                                                : head("Here's your Mac's ", "live vitals", "."));
    EXPECT_EQ(card["problem"], "slow");
    EXPECT_EQ(card["shape"], "vitals");
    EXPECT_FALSE(card.contains("partial"));
  }
  json pinned_card = build_slow_inner(pinned, {});
  EXPECT_EQ(pinned_card["cpu"], (json{{"cores", 8}, {"measure", "warn"}, {"pinnedBy", "spin"}, {"pinnedPct", 85.0}}));
  json swap_card = build_slow_inner(low_swap, {});
  EXPECT_EQ(swap_card["memory"]["swap"], (json{{"measure", "warn"}, {"totalGb", nullptr}, {"usedGb", 1.2}}));
  EXPECT_FALSE(build_slow_inner(vitals(4, 16), {})["memory"].contains("swap"));
  EXPECT_EQ(build_slow_inner(vitals(4, 16), {})["startup"], (json{{"count", 2}, {"measure", "ok"}}));
}

TEST(SlowCardTest, NothingMeasuredAndInsaneCounts) {
  json none = build_slow_inner({}, {});
  EXPECT_EQ(none["state"], "unknown");
  EXPECT_EQ(none["headline"], head("Let's check your Mac's ", "live vitals", "."));
  EXPECT_EQ(none["cta"], "Find out why");
  EXPECT_EQ(none["reclaimableGb"], nullptr);
  EXPECT_EQ(none["memory"]["measure"], "unknown");
  EXPECT_EQ(none["cpu"]["measure"], "unknown");
  EXPECT_EQ(none["startup"]["measure"], "unknown");

  SlowVitals cores_only;
  cores_only.cores = 4;
  EXPECT_EQ(build_slow_inner(cores_only, {})["state"], "healthy");

  // Counts no machine has are misreads: shown as unknown, never drawn.
  SlowVitals insane;
  insane.cores = 0;
  insane.memory_total_gb = 0;
  insane.memory_used_gb = 3;
  EXPECT_EQ(build_slow_inner(insane, {})["cpu"]["cores"], nullptr);
  insane.cores = 1'000'000;
  EXPECT_EQ(build_slow_inner(insane, {})["cpu"]["cores"], nullptr);
  EXPECT_EQ(build_slow_inner(insane, {})["memory"]["measure"], "unknown");
}

TEST(SlowCardTest, ReclaimableSpaceFromCachedRows) {
  std::vector<DiskEntry> entries = {{"cache", "Caches", 524288}, {"media", "Movies", 1048576}};
  EXPECT_EQ(build_slow_inner({}, entries)["reclaimableGb"], 0.5);
}

TEST(SlowCardTest, PartialCardNeverClaimsHealthy) {
  testing::FakeProcessRunner fake;
  ScopedProcessRunner use(fake);
  fake.on("sysctl", {"-n", "hw.ncpu"}, out("8\n"));
  fake.on("sysctl", {"-n", "hw.memsize"}, out("17179869184\n"));
  fake.on("vm_stat", {}, out(testing::FakeProcessRunner::fixture("diagnosis/vm_stat.txt")));
  // Figures that read healthy: the early card still waits for the rest before it says so.
  json card = build_slow_partial({});
  EXPECT_EQ(card["headline"], head("Let's check your Mac's ", "live vitals", "."));
  EXPECT_EQ(card["state"], "unknown");
  EXPECT_EQ(card["cpu"]["cores"], 8);
  EXPECT_EQ(card["partial"], true);
  EXPECT_NE(card["state"], "healthy");
  EXPECT_EQ(card["cpu"]["pinnedBy"], nullptr);
  EXPECT_EQ(card["memory"]["topApp"], nullptr);
  EXPECT_EQ(card["startup"]["count"], nullptr);
}

TEST(SlowCardTest, OneProcessListingServesEveryReader) {
  const std::string listing_args = std::string(probe::kProcessListingColumns);
  struct Case {
    const char* name;
    std::string listing;
    std::optional<testing::FakeAnswer> comm;  // what `ps -p 42 -o comm=` answers
    json pinned_by;
    json pinned_pct;
    long ps_runs;
  };
  // The app is pid 500; what it started, its web view's processes included, is its own.
  ScopedAppPid app(500);
  const std::string mail = "  7 1  3.0 2097152 /Applications/Mail.app/Contents/MacOS/Mail\n  9 1  1.0   100 b\n";
  const std::string app_busy = "500 1 20.0 3145728 /usr/bin/tolk\n612 500 95.0 3145728 /usr/lib/WebKitWebProcess 9\n";
  const std::vector<Case> cases = {
      {"nothing pins the CPU", mail, std::nullopt, nullptr, nullptr, 1},
      {"a pinned process is named by its executable",
       mail + " 42 1 97.04  2048 /Applications/Google Chrome.app/Contents/MacOS/Google Chrome --type=renderer\n",
       out("/Applications/Google Chrome.app/Contents/MacOS/Google Chrome\n"), "Google Chrome", 97.0, 2},
      {"one that ended first is named by its command line", mail + " 42 1 88.0 2048 /usr/bin/spinner --fast\n",
       testing::FakeAnswer{.exit_code = 1}, "spinner", 88.0, 2},
      {"the app's busy web view is passed over for the next busiest process",
       app_busy + mail + " 42 1 88.0 2048 /usr/bin/spinner --fast\n", out("/usr/bin/spinner\n"), "spinner", 88.0, 2},
      {"the app's own busy processes alone pin nothing",
       app_busy + mail + "501 500 99.0 2048 /bin/ps -axo " + listing_args + "\n", std::nullopt, nullptr, nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys_paths::Scoped paths;
    testing::FakeProcessRunner fake;
    ScopedProcessRunner use(fake);
    fake.on("sysctl", {"-n", "hw.ncpu"}, out("8\n"));
    fake.on("sysctl", {"-n", "hw.memsize"}, out("17179869184\n"));
    fake.on("ps", {"-axo", listing_args}, out(c.listing));
    if (c.comm) fake.on("ps", {"-p", "42", "-o", "comm="}, *c.comm);
    const json card = build_slow({});
    EXPECT_EQ(card["memory"]["topApp"], (json{{"gb", 2.0}, {"name", "Mail"}}));
    EXPECT_EQ(card["cpu"]["pinnedBy"], c.pinned_by);
    EXPECT_EQ(card["cpu"]["pinnedPct"], c.pinned_pct);
    EXPECT_EQ(card["cpu"]["cores"], 8);
    const auto calls = fake.calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const ProcessSpec& s) { return s.program.ends_with("ps"); }),
              c.ps_runs);
  }
}

TEST(StorageCardTest, SystemDiskRowAndFillLevels) {
  struct Case {
    const char* name;
    double total, avail;
    const char* state;
    const char* tone;
    std::string detail, value;
    double impact;
  };
  const std::vector<Case> cases = {
      {"three quarters", 1e9, 2.5e8, "healthy", nullptr, "75% full, with 238 GB still available", "715 GB", 0.75},
      {"one kilobyte used", 1e9, 1e9 - 1, "healthy", nullptr, "0% full, with 954 GB still available", "0 GB", 0.08},
      {"just below where the figure reads 85", 1e6, 1e6 - 844999, "healthy", nullptr,
       "84% full, with 0.1 GB still available", "0.8 GB", 0.844999},
      {"the figure reads 85 at half a point below", 1e6, 1e6 - 845000, "issue", "warn",
       "85% full, with 0.1 GB still available", "0.8 GB", 0.845},
      {"84.9999 reads 85", 1e7, 1e7 - 8499999, "issue", "warn", "85% full, with 1.4 GB still available", "8.1 GB",
       0.8499999},
      {"at the warn level", 1000, 150, "issue", "warn", "85% full, with 0 GB still available", "0 GB", 0.85},
      {"94.5 reads 95", 1000, 55, "issue", "bad", "95% full, with 0 GB still available", "0 GB", 0.945},
      {"nearly full", 1e9, 1e7, "issue", "bad", "99% full, with 9.5 GB still available", "944 GB", 0.99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json card = build_storage_inner({}, std::make_pair(c.total, c.avail));
    ASSERT_EQ(card["rows"].size(), 1u);
    const json& row = card["rows"][0];
    EXPECT_EQ(row["detail"], c.detail);
    EXPECT_EQ(row["value"], c.value);
    // Below the first fill level the row has no tone at all, not an "ok" one.
    if (c.tone) {
      EXPECT_EQ(row.at("tone"), c.tone);
    } else {
      EXPECT_FALSE(row.contains("tone")) << row.dump();
    }
    EXPECT_DOUBLE_EQ(row["impact"].get<double>(), c.impact);
    EXPECT_EQ(row["label"], "used on your system disk");
    EXPECT_EQ(card["state"], c.state);
    EXPECT_EQ(card["totalReclaimableGb"], nullptr);
    EXPECT_EQ(card["cta"], std::string(c.state) == "issue" ? "Fix it" : "See where it went");
  }
  json full = build_storage_inner({}, std::make_pair(1e9, 1e7));
  EXPECT_EQ(full["headline"], head("Your disk is ", "99% full", " \u2014 it's nearly out of room."));
  EXPECT_EQ(build_storage_inner({}, std::make_pair(1000.0, 150.0))["headline"], head("Your disk is ", "85% full", "."));
  EXPECT_STREQ(disk_fill_tone(84.9), "ok");
  EXPECT_STREQ(disk_fill_tone(95.0), "bad");

  json nothing = build_storage_inner({}, std::nullopt);
  EXPECT_EQ(nothing["rows"], json::array());
  EXPECT_EQ(nothing["state"], "unknown");
  EXPECT_EQ(nothing["headline"], head("Here's where your ", "storage", " stands."));
  EXPECT_EQ(nothing["goodNews"], nullptr);
}

// `df -k` as macOS prints it for the data volume and for the root.
std::string df_k(const char* volume, long long total, long long used, long long avail) {
  return std::string("Filesystem     1024-blocks      Used  Available Capacity iused      ifree %iused  Mounted on\n") +
         "/dev/disk3s5   " + std::to_string(total) + " " + std::to_string(used) + " " + std::to_string(avail) +
         "    75% 1234567 4881234567    0%   " + volume + "\n";
}

TEST(StorageCardTest, MeasuresTheSystemDiskOnlyWithoutCategoryRows) {
  struct Case {
    const char* name;
    std::vector<DiskEntry> entries;
    std::optional<testing::FakeAnswer> data_df, root_df;  // unset: the program cannot start
    json rows;                                            // "detail", "value" and "impact" of each row
    const char* state;
    json total;
    std::vector<std::string> df_runs;
  };
  const testing::FakeAnswer failing{.out = "df: /System/Volumes/Data: No such file or directory\n", .exit_code = 1};
  const auto row = [](const char* detail, const char* value, double impact) {
    return json{{"detail", detail}, {"impact", impact}, {"value", value}};
  };
  const std::string data = "df -k /System/Volumes/Data", root = "df -k /";
  const std::vector<Case> cases = {
      {"the data volume, three quarters used", {},
       out(df_k("/System/Volumes/Data", 1000000000, 740000000, 250000000)), std::nullopt,
       json::array({row("75% full, with 238 GB still available", "715 GB", 0.75)}), "healthy", nullptr, {data}},
      {"one kilobyte used of a large disk", {}, out(df_k("/System/Volumes/Data", 1000000000, 1, 999999999)),
       std::nullopt, json::array({row("0% full, with 954 GB still available", "0 GB", 0.08)}), "healthy", nullptr,
       {data}},
      {"no data volume: the root", {}, failing, out(df_k("/", 1000000000, 740000000, 250000000)),
       json::array({row("75% full, with 238 GB still available", "715 GB", 0.75)}), "healthy", nullptr,
       {data, root}},
      {"df failing for both", {}, failing, failing, json::array(), "unknown", nullptr, {data, root}},
      {"df missing", {}, std::nullopt, std::nullopt, json::array(), "unknown", nullptr, {data, root}},
      {"an unreadable answer is not asked again on the root", {}, out("Filesystem 1024-blocks\n"),
       out(df_k("/", 1000000000, 740000000, 250000000)), json::array(), "unknown", nullptr, {data}},
      {"category rows: no df at all",
       {{"cache", "Caches", 2097152}, {"media", "Movies", 10485760}},
       out(df_k("/System/Volumes/Data", 1000000000, 740000000, 250000000)), std::nullopt,
       json::array({row("big video/audio files taking up room", "10 GB", 1.0),
                    row("safe to clear \u2014 they rebuild automatically", "2 GB", 0.2)}),
       "issue", 12.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeProcessRunner fake;
    ScopedProcessRunner use(fake);
    if (c.data_df) fake.on("df", {"-k", "/System/Volumes/Data"}, *c.data_df);
    if (c.root_df) fake.on("df", {"-k", "/"}, *c.root_df);
    const json card = build_storage(c.entries);
    json rows = json::array();
    for (const auto& r : card["rows"])
      rows.push_back({{"detail", r["detail"]}, {"impact", r["impact"]}, {"value", r["value"]}});
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(card["state"], c.state);
    EXPECT_EQ(card["totalReclaimableGb"], c.total);
    const bool issue = std::string(c.state) == "issue";
    EXPECT_EQ(card["cta"], issue ? "Fix it" : "See where it went");
    EXPECT_EQ(card["headline"],
              issue ? head("You can get back ", "12 GB", ".") : head("Here's where your ", "storage", " stands."));
    EXPECT_EQ(card["goodNews"], nullptr);
    EXPECT_EQ(card["shape"], "ranked");
    EXPECT_EQ(runs(fake), c.df_runs);
  }
}

TEST(StorageCardTest, RankedCategoriesFromCachedRows) {
  json card = build_storage_inner({{"cache", "", 2097152}, {"media", "", 10485760}, {"weird", "", 5e9}}, std::nullopt);
  ASSERT_EQ(card["rows"].size(), 2u);
  EXPECT_EQ(card["rows"][0], (json{{"detail", "big video/audio files taking up room"}, {"icon", "harddrive"},
                                   {"impact", 1.0}, {"label", "Large media"}, {"value", "10 GB"}}));
  EXPECT_EQ(card["rows"][1]["label"], "System & app caches");
  EXPECT_EQ(card["rows"][1]["value"], "2 GB");
  EXPECT_EQ(card["rows"][1]["impact"], 0.2);
  // The total holds every row, media too; the category nobody shows is left out.
  EXPECT_EQ(card["totalReclaimableGb"], 12.0);
  EXPECT_EQ(card["headline"], head("You can get back ", "12 GB", "."));
  EXPECT_EQ(card["state"], "issue");
  EXPECT_EQ(card["cta"], "Fix it");

  json user_files = build_storage_inner({{"media", "", 10485760}, {"other", "", 1153434}}, std::nullopt);
  EXPECT_EQ(user_files["rows"].size(), 2u);
  EXPECT_EQ(user_files["rows"][1]["value"], "1.1 GB");
  EXPECT_EQ(user_files["totalReclaimableGb"], 11.1);
  EXPECT_EQ(user_files["state"], "issue");
  EXPECT_EQ(user_files["headline"], head("You can get back ", "11.1 GB", "."));
  EXPECT_EQ(user_files["cta"], "Fix it");

  json tie = build_storage_inner({{"devtools", "", 100}, {"cache", "", 100}}, std::nullopt);
  EXPECT_EQ(tie["rows"][0]["label"], "System & app caches");

  json tiny = build_storage_inner({{"cache", "", 500}}, std::nullopt);
  EXPECT_EQ(tiny["rows"][0]["value"], "0 GB");
  EXPECT_EQ(tiny["rows"][0]["impact"], 1.0);
  EXPECT_EQ(tiny["totalReclaimableGb"], 0.0);
  EXPECT_EQ(tiny["headline"]["accent"], "0 GB");
  EXPECT_EQ(tiny["state"], "issue");
  EXPECT_EQ(tiny["cta"], "Fix it");
  EXPECT_EQ(build_storage_inner({{"cache", "", 2621440}}, std::nullopt)["rows"][0]["value"], "2.5 GB");
}

TEST(StorageCardTest, EachByteCountsOnceUnderItsNearestRow) {
  using Totals = std::map<std::string, double>;
  struct Case {
    const char* name;
    std::vector<DiskEntry> entries;
    Totals totals;
  };
  const std::vector<Case> cases = {
      {"a folder keeps what its subfolders do not",
       {{"other", "", 10, "/h/Library"}, {"cache", "", 6, "/h/Library/Caches"}}, {{"other", 4}, {"cache", 6}}},
      {"a grandchild counts against its nearest measured folder",
       {{"other", "", 10, "/h/L"}, {"other", "", 8, "/h/L/C"}, {"cache", "", 5, "/h/L/C/x/y"}},
       {{"other", 5}, {"cache", 5}}},
      {"a name that only begins like a folder is not inside it",
       {{"media", "", 10, "/h/Movies"}, {"other", "", 3, "/h/Movies Old"}}, {{"media", 10}, {"other", 3}}},
      {"a trailing slash changes nothing", {{"other", "", 10, "/h/L/"}, {"cache", "", 4, "/h/L/C"}},
       {{"other", 6}, {"cache", 4}}},
      {"subfolders measured larger leave their folder nothing",
       {{"other", "", 3, "/h/L"}, {"cache", "", 5, "/h/L/C"}}, {{"other", 0}, {"cache", 5}}},
      {"rows without a path stand alone", {{"cache", "", 2, ""}, {"cache", "", 3, ""}}, {{"cache", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kb_by_category(c.entries), c.totals);
  }
}

TEST(StorageCardTest, DfReading) {
  const std::vector<std::pair<std::string, std::optional<std::pair<double, double>>>> cases = {
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/disk1s2 1000 400 600 40% /\n",
       std::make_pair(1000.0, 600.0)},
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\n", std::nullopt},
      {"header\n/dev/disk1s2 1000 400\n", std::nullopt},
      {"header\n/dev/disk1s2 0 0 0\n", std::nullopt},
      {"header\n/dev/disk1s2 1000 0 1001\n", std::nullopt},
      {"header\n/dev/disk1s2 big 0 1\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(::tolk::platform::macos::parse_df_total_avail_kb(text), want);
  }
}

WifiAnswers wifi_answers(std::optional<std::int32_t> signal, std::optional<std::string> gateway, Tri ping, Tri dns,
                         std::optional<std::uint64_t> neighbors = std::nullopt) {
  return {signal, std::move(gateway), ping, dns, neighbors};
}

const char* const kRouterDownExplanation =
    "Your Mac and Wi-Fi are fine, but the router isn't responding \u2014 so nothing past it can load.";
const char* const kDnsDownExplanation =
    "Your Mac, Wi-Fi and router are fine \u2014 and you're still online \u2014 but the service that turns site "
    "names into addresses is timing out. That's why pages won't load.";
const char* const kSlowRouterExplanation =
    "You're connected, but the router is sluggish \u2014 enough to make pages feel like they're crawling.";
const char* const kReachableExplanation =
    "Your Mac can trace a route out from here. If a specific site is flaky, I can check DNS, latency and local "
    "settings next.";
const char* const kNoAnswerExplanation =
    "Tolk couldn't read the live network status here yet \u2014 but you can still run a real network pass (ping, "
    "DNS, flush) from the chat.";

TEST(WifiCardTest, VerdictsAndHops) {
  struct Case {
    const char* name;
    WifiAnswers a;
    const char* state;
    json headline;
    const char* explanation;
    std::vector<std::string> hops;  // wifi, router, dns
  };
  const json unreachable = head("Your ", "router", " isn't reachable.");
  const json slow_router = head("Your ", "router", " is slow to respond.");
  const json dns_down = head("Your ", "DNS", " isn't responding.");
  const json reachable = head("Your ", "connection", " is reachable.");
  const std::vector<Case> cases = {
      {"nothing answered", wifi_answers(std::nullopt, std::nullopt, Tri::Unknown, Tri::Unknown), "unknown",
       head("A network check ", "isn't available", " here yet."), kNoAnswerExplanation,
       {"unknown", "unknown", "unknown"}},
      {"all fine", wifi_answers(-70, "10.0.0.1", Tri::Yes, Tri::Yes), "healthy", reachable, kReachableExplanation,
       {"ok", "ok", "ok"}},
      {"no gateway", wifi_answers(-60, std::nullopt, Tri::Unknown, Tri::Unknown), "issue", unreachable,
       kRouterDownExplanation, {"ok", "fail", "unknown"}},
      {"no gateway and no address for the name", wifi_answers(-60, std::nullopt, Tri::Unknown, Tri::No), "issue",
       unreachable, kRouterDownExplanation, {"ok", "fail", "fail"}},
      {"only the name answered, without an address", wifi_answers(std::nullopt, std::nullopt, Tri::Unknown, Tri::No),
       "issue", unreachable, kRouterDownExplanation, {"unknown", "fail", "fail"}},
      // A name that resolved went out through a router, whatever the route said.
      {"no route read, the name resolves", wifi_answers(-60, std::nullopt, Tri::Unknown, Tri::Yes), "healthy",
       reachable, kReachableExplanation, {"ok", "unknown", "ok"}},
      {"the ping counts no reply", wifi_answers(-60, "10.0.0.1", Tri::No, Tri::Unknown), "issue", slow_router,
       kSlowRouterExplanation, {"ok", "warn", "unknown"}},
      {"the ping counts no reply, the name resolves", wifi_answers(-60, "10.0.0.1", Tri::No, Tri::Yes), "issue",
       slow_router, kSlowRouterExplanation, {"ok", "warn", "ok"}},
      {"a DNS outage comes before a slow router", wifi_answers(-60, "10.0.0.1", Tri::No, Tri::No), "issue", dns_down,
       kDnsDownExplanation, {"ok", "warn", "fail"}},
      {"a DNS outage", wifi_answers(-60, "10.0.0.1", Tri::Yes, Tri::No), "issue", dns_down, kDnsDownExplanation,
       {"ok", "ok", "fail"}},
      {"no reply to the ping, the name resolves", wifi_answers(-60, "10.0.0.1", Tri::Unknown, Tri::Yes), "healthy",
       reachable, kReachableExplanation, {"ok", "ok", "ok"}},
      {"a gateway and nothing else", wifi_answers(std::nullopt, "10.0.0.1", Tri::Unknown, Tri::Unknown), "healthy",
       reachable, kReachableExplanation, {"ok", "ok", "unknown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json card = build_wifi_inner(c.a);
    EXPECT_EQ(card["state"], c.state);
    EXPECT_EQ(card["headline"], c.headline);
    EXPECT_EQ(card["verdict"], (json{{"explanation", c.explanation}, {"headline", c.headline}}));
    EXPECT_EQ(card["cta"], std::string(c.state) == "issue" ? "Fix it" : "Find out why");
    EXPECT_EQ(card["problem"], "wifi");
    EXPECT_EQ(card["shape"], "chain");
    EXPECT_EQ(card["hops"], (json::array({
                                {{"label", "Your Mac"}, {"node", "mac"}, {"status", "ok"}},
                                {{"label", "Wi-Fi"}, {"node", "wifi"}, {"status", c.hops[0]}},
                                {{"label", "Router"}, {"node", "router"}, {"status", c.hops[1]}},
                                {{"label", "DNS"}, {"node", "dns"}, {"status", c.hops[2]}},
                                {{"label", "Internet"}, {"node", "internet"}, {"status", "ok"}},
                            })));
  }
}

json signal_chip(const char* big, const char* tone) {
  return json{{"big", big}, {"icon", "wifi"}, {"label", "signal where you sit"}, {"tone", tone}};
}
json networks_chip(const char* big, const char* tone) {
  return json{{"big", big}, {"icon", "router"}, {"label", "sharing the airwaves nearby"}, {"tone", tone}};
}
const json kRouteFoundChip = {
    {"big", "Route found"}, {"icon", "router"}, {"label", "default gateway is configured"}, {"tone", "ok"}};
json route_check_chip(const char* tone) {
  return json{{"big", "Route check"}, {"icon", "router"}, {"label", "ready for a deeper network pass"}, {"tone", tone}};
}

TEST(WifiCardTest, Chips) {
  struct Case {
    const char* name;
    WifiAnswers a;
    json chips;
  };
  const std::vector<Case> cases = {
      {"-66", wifi_answers(-66, "g", Tri::Yes, Tri::Yes), json::array({signal_chip("-66 dBm", "ok")})},
      {"-67", wifi_answers(-67, "g", Tri::Yes, Tri::Yes), json::array({signal_chip("-67 dBm", "warn")})},
      {"-79", wifi_answers(-79, "g", Tri::Yes, Tri::Yes), json::array({signal_chip("-79 dBm", "warn")})},
      {"-80 and 9 networks", wifi_answers(-80, "g", Tri::Yes, Tri::Yes, 9),
       json::array({signal_chip("-80 dBm", "bad"), networks_chip("9 networks", "warn")})},
      {"8 networks", wifi_answers(std::nullopt, "g", Tri::Yes, Tri::Yes, 8),
       json::array({networks_chip("8 networks", "ok")})},
      {"route found", wifi_answers(std::nullopt, "g", Tri::Yes, Tri::Yes), json::array({kRouteFoundChip})},
      {"no route, something answered", wifi_answers(std::nullopt, std::nullopt, Tri::Unknown, Tri::Yes),
       json::array({route_check_chip("warn")})},
      {"nothing", wifi_answers(std::nullopt, std::nullopt, Tri::Unknown, Tri::Unknown),
       json::array({route_check_chip("unknown")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_wifi_inner(c.a)["secondary"], c.chips);
  }
}

// The card as its probes build it, from what the commands print on a Mac.
TEST(WifiCardTest, FromTheProbesCommands) {
  const auto airport_info = [](const char* rssi) {
    return out(std::string("     agrCtlRSSI: ") + rssi +
               "\n     agrExtRSSI: 0\n    agrCtlNoise: -92\n    agrExtNoise: 0\n          state: running\n"
               "        op mode: station \n     lastTxRate: 144\n        maxRate: 144\n    802.11 auth: open\n"
               "      link auth: wpa2-psk\n           SSID: Home\n        channel: 36,80\n");
  };
  const testing::FakeAnswer airport_off = out("AirPort: Off\n");
  const testing::FakeAnswer route_found =
      out("   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n"
          "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n"
          " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
          "       0         0         0         0         0         0      1500         0 \n");
  const testing::FakeAnswer no_route{.err = "route: writing to routing socket: not in table\n", .exit_code = 1};
  const testing::FakeAnswer reply =
      out("PING 192.168.1.1 (192.168.1.1): 56 data bytes\n64 bytes from 192.168.1.1: icmp_seq=0 ttl=64 time=3.012 ms\n"
          "\n--- 192.168.1.1 ping statistics ---\n1 packets transmitted, 1 packets received, 0.0% packet loss\n"
          "round-trip min/avg/max/stddev = 3.012/3.012/3.012/0.000 ms\n");
  const testing::FakeAnswer no_reply{
      .out = "PING 192.168.1.1 (192.168.1.1): 56 data bytes\n\n--- 192.168.1.1 ping statistics ---\n"
             "1 packets transmitted, 0 packets received, 100.0% packet loss\n",
      .exit_code = 2};
  const testing::FakeAnswer resolves =
      out("apple.com has address 17.253.144.10\napple.com mail is handled by 10 mx-in.g.apple.com.\n");
  const testing::FakeAnswer ipv6_only = out("apple.com has IPv6 address 2001:db8::10\n");
  const testing::FakeAnswer host_fails{.out = ";; connection timed out; no servers could be reached\n", .exit_code = 1};
  const testing::FakeAnswer two_networks =
      out("                            SSID BSSID             RSSI CHANNEL HT CC SECURITY (auth/unicast/group)\n"
          "                            Home aa:bb:cc:dd:ee:01 -52  36,+1   Y  -- WPA2(PSK/AES/AES) \n"
          "                            Cafe aa:bb:cc:dd:ee:02 -71  6       Y  -- WPA2(PSK/AES/AES) \n");
  const testing::FakeAnswer header_only =
      out("                            SSID BSSID             RSSI CHANNEL HT CC SECURITY (auth/unicast/group)\n");
  const testing::FakeAnswer no_scan = out("");

  struct Case {
    const char* name;
    testing::FakeAnswer airport_i, route, host, airport_s;
    std::optional<testing::FakeAnswer> ping;  // unset: no rule, and the ping must not run
    const char* state;
    json headline;
    std::vector<std::string> hops;  // wifi, router, dns
    json chips;
  };
  const json reachable = head("Your ", "connection", " is reachable.");
  const json unreachable = head("Your ", "router", " isn't reachable.");
  const std::vector<Case> cases = {
      {"no signal line, no gateway, host failing", airport_off, no_route, host_fails, no_scan, std::nullopt, "unknown",
       head("A network check ", "isn't available", " here yet."), {"unknown", "unknown", "unknown"},
       json::array({route_check_chip("unknown")})},
      {"-70 dBm, the router answers, the name resolves", airport_info("-70"), route_found, resolves, two_networks,
       reply, "healthy", reachable, {"ok", "ok", "ok"},
       json::array({signal_chip("-70 dBm", "warn"), networks_chip("2 networks", "ok")})},
      {"a scan of its header alone counts no networks", airport_info("-80"), route_found, resolves, header_only,
       reply, "healthy", reachable, {"ok", "ok", "ok"}, json::array({signal_chip("-80 dBm", "bad")})},
      {"a signal that is not a number", airport_info("strong"), route_found, resolves, no_scan, reply, "healthy",
       reachable, {"ok", "ok", "ok"}, json::array({kRouteFoundChip})},
      {"a signal but no gateway", airport_info("-61"), no_route, host_fails, no_scan, std::nullopt, "issue",
       unreachable, {"ok", "fail", "unknown"}, json::array({signal_chip("-61 dBm", "ok")})},
      {"no gateway, but the name resolves", airport_info("-61"), no_route, resolves, no_scan, std::nullopt, "healthy",
       reachable, {"ok", "unknown", "ok"}, json::array({signal_chip("-61 dBm", "ok")})},
      {"the ping gets no reply", airport_info("-61"), route_found, resolves, no_scan, no_reply, "healthy", reachable,
       {"ok", "ok", "ok"}, json::array({signal_chip("-61 dBm", "ok")})},
      {"a name with only an IPv6 address", airport_info("-61"), route_found, ipv6_only, no_scan, reply, "issue",
       head("Your ", "DNS", " isn't responding."), {"ok", "ok", "fail"}, json::array({signal_chip("-61 dBm", "ok")})},
      {"host failing with a router that answers", airport_info("-61"), route_found, host_fails, no_scan, reply,
       "healthy", reachable, {"ok", "ok", "unknown"}, json::array({signal_chip("-61 dBm", "ok")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeProcessRunner fake;
    ScopedProcessRunner use(fake);
    fake.on("airport", {"-I"}, c.airport_i);
    fake.on("airport", {"-s"}, c.airport_s);
    fake.on("route", {"-n", "get", "default"}, c.route);
    fake.on_any("host", c.host);
    if (c.ping) fake.on("ping", {"-c", "1", "-t", "2", "192.168.1.1"}, *c.ping);
    const json card = build_wifi();
    EXPECT_EQ(card["state"], c.state);
    EXPECT_EQ(card["headline"], c.headline);
    EXPECT_EQ(card["cta"], std::string(c.state) == "issue" ? "Fix it" : "Find out why");
    std::vector<std::string> hops;
    for (const auto& hop : card["hops"]) hops.push_back(hop["status"]);
    EXPECT_EQ(hops, (std::vector<std::string>{"ok", c.hops[0], c.hops[1], c.hops[2], "ok"}));
    EXPECT_EQ(card["secondary"], c.chips);
    const auto ran = runs(fake);
    EXPECT_EQ(std::count_if(ran.begin(), ran.end(), [](const std::string& r) { return r.starts_with("ping "); }),
              c.ping ? 1 : 0);
    // The card asks nothing past the name it resolves.
    EXPECT_EQ(ran.size(), c.ping ? 5u : 4u);
  }
}

TEST(SecurityCardTest, StatesRowsAndGoodNews) {
  const UpdateAnswer pass{"pass", ""};
  json healthy = build_security_inner(Tri::Yes, 0, Tri::Yes, pass);
  EXPECT_EQ(healthy["state"], "healthy");
  EXPECT_EQ(healthy["headline"], head("Your security ", "posture", " is active."));
  EXPECT_EQ(healthy["rows"][1], (json{{"detail", "from your last update check"}, {"icon", "download"},
                                      {"label", "Security updates"}, {"status", "Up to date"}, {"tone", "ok"}}));
  EXPECT_EQ(healthy["goodNews"], nullptr);
  EXPECT_EQ(healthy["cta"], "Double-check it");

  json three = build_security_inner(Tri::Yes, 3, Tri::Yes, pass);
  EXPECT_EQ(three["state"], "issue");
  EXPECT_EQ(three["headline"]["accent"], "tidy up");
  EXPECT_EQ(three["rows"][2]["detail"], "3 launch at login \u2014 worth a quick review");
  EXPECT_EQ(three["goodNews"]["label"], "3 of 4 are already in good shape \u2014 this is a quick tidy, not an emergency.");
  EXPECT_EQ(three["cta"], "Fix it");

  EXPECT_EQ(build_security_inner(Tri::No, 0, Tri::Yes, pass)["headline"]["accent"], "exposed");

  json unknown = build_security_inner(Tri::Unknown, std::nullopt, Tri::Unknown, std::nullopt);
  EXPECT_EQ(unknown["state"], "unknown");
  EXPECT_EQ(unknown["headline"], head("Let's check your security ", "posture", "."));
  for (const auto& row : unknown["rows"]) {
    EXPECT_EQ(row["status"], "Review");
    EXPECT_EQ(row["tone"], "warn");
  }
  EXPECT_EQ(unknown["goodNews"], nullptr);

  json failed_update = build_security_inner(Tri::Yes, 0, Tri::Yes, UpdateAnswer{"fail", "macOS 15.2"});
  EXPECT_EQ(failed_update["rows"][1]["tone"], "bad");
  EXPECT_EQ(failed_update["rows"][1]["detail"], "macOS 15.2");
  EXPECT_EQ(failed_update["headline"]["accent"], "exposed");

  json all_warn = build_security_inner(Tri::Unknown, std::nullopt, Tri::No, std::nullopt);
  EXPECT_EQ(all_warn["state"], "issue");
  EXPECT_EQ(all_warn["goodNews"], nullptr);
}

TEST(StartupCardTest, IsFixed) {
  json card = build_startup_inner();
  EXPECT_EQ(card, build_startup_inner());
  EXPECT_EQ(card["state"], "unknown");
  EXPECT_EQ(card["headline"], head("Let's check what ", "launches", " at startup."));
  EXPECT_EQ(card["cta"], "See what runs at startup");
  EXPECT_EQ(card["rows"].size(), 1u);
  EXPECT_EQ(card["rows"][0]["label"], "Startup programs");
}

TEST(BackupCardTest, Verdicts) {
  struct Case {
    const char* name;
    std::optional<probe::LastBackup> last;
    Tri destination;
    const char* state;
    json headline;
    const char* label;
  };
  const std::vector<Case> cases = {
      {"never, no disk", std::nullopt, Tri::No, "issue", head("Your Mac ", "isn't backed up", "."),
       "No Time Machine backups found."},
      {"never, disk unknown", std::nullopt, Tri::Unknown, "unknown", head("Let's check your ", "backups", "."),
       "Backup history needs a closer look."},
      {"today", probe::LastBackup{0, "March 4"}, Tri::Yes, "healthy", head("Your latest backup is ", "current", "."),
       "Time Machine last ran on March 4."},
      {"two days", probe::LastBackup{2, "March 2"}, Tri::Yes, "healthy", head("Your latest backup is ", "current", "."),
       "Time Machine last ran on March 2."},
      {"three days", probe::LastBackup{3, "March 1"}, Tri::Yes, "issue",
       head("It's been ", "3 days", " since your last backup."), "Time Machine last ran on March 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json card = build_backup_inner(c.last, c.destination, Tri::Yes);
    EXPECT_EQ(card["state"], c.state);
    EXPECT_EQ(card["headline"], c.headline);
    EXPECT_EQ(card["lastBackupLabel"], c.label);
    EXPECT_EQ(card["daysSince"], c.last ? json(c.last->days) : json(nullptr));
    EXPECT_EQ(card["cta"], std::string(c.state) == "issue" ? "Fix it" : "Make sure it's safe");
    EXPECT_EQ(card["goodNews"].is_null(), std::string(c.state) != "issue");
    EXPECT_EQ(card["secondary"][1]["tone"], "warn");
  }
  json three = build_backup_inner(probe::LastBackup{3, "March 1"}, Tri::Yes, Tri::Unknown);
  EXPECT_EQ(three["explanation"], "If your Mac were lost or died today, that's 3 days of work you couldn't get back.");
  EXPECT_EQ(three["secondary"][1]["label"], "Cloud backup review");
  EXPECT_EQ(build_backup_inner(std::nullopt, Tri::No, Tri::No)["secondary"][0]["label"], "No backup disk configured");
  EXPECT_EQ(build_backup_inner(std::nullopt, Tri::Unknown, Tri::No)["secondary"][0]["label"],
            "Backup destination review");
}

class CachedRowsTest : public testing::TempEnvTest {
 protected:
  CachedRowsTest() : db(journal::init_db((root() / "journal.db").string())) {}
  void stamp(const std::string& path, const std::string& when, bool long_unopened = false) {
    db.exec("UPDATE system_scan_results SET scanned_at = '" + when + "', stale = " + (long_unopened ? "1" : "0") +
            " WHERE path = '" + path + "'");
  }
  journal::Db db;
};

TEST_F(CachedRowsTest, OnlyCurrentUsableRowsCount) {
  const auto now = *parse_rfc3339("2026-03-10T12:00:00Z");
  journal::upsert_scan_results(db, "disk",
                               {scan_row("/a", "cache", "Caches", 100.0), scan_row("/b", std::nullopt, "no category", 100.0),
                                scan_row("/c", "media", std::nullopt, 0.0), scan_row("/d", "media", std::nullopt, 50.0),
                                scan_row("/old", "cache", std::nullopt, 70.0),
                                scan_row("/future", "cache", std::nullopt, 60.0),
                                scan_row("/stale", "cache", std::nullopt, 40.0)});
  stamp("/a", "2026-03-09T12:00:00Z");
  stamp("/d", "2026-03-10T11:00:00Z");
  stamp("/old", "2025-12-01T12:00:00Z");
  stamp("/future", "2026-04-01T12:00:00Z");
  stamp("/stale", "2026-03-10T11:00:00Z", true);
  auto entries = read_disk_entries(db, now);
  // A folder not opened for 90 days is current all the same: it is what is worth clearing.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].label, "Caches");
  EXPECT_EQ(entries[0].path, "/a");
  EXPECT_EQ(entries[1].label, "/d");
  EXPECT_EQ(entries[2].label, "/stale");

  EXPECT_EQ(read_updates_cache(db, now), std::nullopt);
  journal::upsert_scan_results(db, "updates",
                               {scan_row("updates.brew", std::nullopt, "Homebrew", 5.0, "fail"),
                                scan_row("updates.os", std::nullopt, "macOS", 1.0, std::nullopt, "2 updates")});
  stamp("updates.os", "2026-03-08T12:00:00Z");
  auto updates = read_updates_cache(db, now);
  ASSERT_TRUE(updates);
  EXPECT_EQ(updates->status, "warn");
  EXPECT_EQ(updates->detail, "2 updates");
  // An answer from months ago is not "up to date" today.
  stamp("updates.os", "2025-11-08T12:00:00Z");
  EXPECT_EQ(read_updates_cache(db, now), std::nullopt);
}

}  // namespace
}  // namespace tolk::diagnosis
