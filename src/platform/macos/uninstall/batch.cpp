/*
 * Turns a checked plan into one line of shell text to run as root, and reads what that shell
 * printed back into facts. build first refuses values that could break out of their place in the
 * text, then appends the steps in a fixed order, with the shell variables ok, failed and mvok
 * carrying success from one step to the next. Its random marker starts each report line, so ran
 * and parse_staged must be given the marker of the same build. listing_sha256 computes in C++ the
 * digest the script computes for a folder, so the two must change together.
 */
#include "platform/macos/uninstall/batch.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>

#include "core/ids.hpp"
#include "core/sys_paths.hpp"
#include "core/text.hpp"

namespace tolk::uninstall::batch {

namespace {

using platform::macos::apps::pinned_step;
using platform::macos::apps::sh_quote;

// A program path from the table may stand unquoted only when it holds nothing the shell reads.
std::variant<std::string, std::string> program(std::string_view key) {
  // The path is pasted bare into the script, also inside the probe that build wraps in single
  // quotes, where a quoted path would end the quoting. So /opt/my tools/find is refused for its
  // blank, and an empty path is refused too.
  std::string path = sys_paths::get(key);
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+';
  });
  if (!plain) return std::variant<std::string, std::string>(std::in_place_index<1>, "the program path for " + std::string(key) + " is not plain");
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(path));
}

// /a/b gives /a, /a gives / and a name without a slash gives empty text, which build then refuses
// through inert.
std::string parent_text(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<std::string_view> trimmed_lines(std::string_view output) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the end so that a last line without a line feed still counts. The views
  // point into output, which must outlive them.
  for (std::size_t i = 0; i <= output.size(); ++i) {
    if (i == output.size() || output[i] == '\n' || output[i] == '\r') {
      out.push_back(trim(output.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view s) {
  // One leading plus is allowed, so +5 reads as 5, while -5, 5x and a value too large for T give
  // none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  T v{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

void list_below(const std::string& dir, const std::string& rel, std::string& out) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const std::string& n : names) {
    const std::string full = dir + "/" + n;
    const std::string shown = rel + "/" + n;
    struct stat st {};
    // lstat keeps a link a plain entry: it is listed by name, without a size, and is not entered.
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      out += "f " + std::to_string(static_cast<std::uint64_t>(st.st_size)) + " " + shown + "\n";
    } else {
      out += shown + "\n";
      if (S_ISDIR(st.st_mode)) list_below(full, shown, out);
    }
  }
}

}  // namespace

std::optional<std::string> inert(std::string_view description, std::string_view value) {
  // The explicit length keeps the leading NUL in the set; a view made from the bare literal would
  // end there and match nothing.
  const bool bad = value.empty() || value.find_first_of(std::string_view("\0\n\r\"$'`\\", 9)) != std::string_view::npos;
  if (!bad) return std::nullopt;
  return "the " + std::string(description) + " is not safe to put in an elevated command";
}

std::optional<std::string> listing_sha256(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  // Opened only to learn whether the folder can be read, because list_below passes silently over
  // one that cannot.
  std::unique_ptr<DIR, int (*)(DIR*)> probe(::opendir(folder.c_str()), &::closedir);
  if (!probe) return std::nullopt;
  std::string text = ".\n";
  list_below(folder, ".", text);
  // Sorted as `sort` sorts lines, so a name holding a line feed gives the same text on both sides.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  // std::string compares bytes as unsigned values, which matches the LC_ALL=C sort in the script.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const std::string& l : lines) joined += l + "\n";
  return sha256_hex(joined);
}

std::variant<Built, std::string> build(const BatchPlan& plan) {
  using Result = std::variant<Built, std::string>;
  auto fail = [](std::string text) { return Result(std::in_place_index<1>, std::move(text)); };
  const std::string staging = decode_lossy(plan.staging);
  const std::string parent = parent_text(staging);
  if (auto e = inert("staging folder", staging)) return fail(*e);
  if (auto e = inert("staging parent", parent)) return fail(*e);
  if (auto e = inert("run id", plan.run_id)) return fail(*e);
  auto plain_id = [](const std::string& id) {
    return std::all_of(id.begin(), id.end(), [](char c) {
      return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
  };
  if (!plain_id(plan.run_id)) return fail("the run id is not plain");
  // An empty id would satisfy plain_id, so it is tested apart. These ids become find -name
  // patterns, where a * would match other run folders too.
  for (const std::string& keep : plan.keep_runs)
    if (keep.empty() || !plain_id(keep)) return fail("the run id is not plain");
  if (auto e = inert("owner", plan.owner)) return fail(*e);
  // Quoting does not help here, as the program would still see the leading dash.
  for (const std::string& id : plan.forget)
    if (id.starts_with("-")) return fail("receipt id " + id + " would be read as a flag");

  std::map<std::string, std::string, std::less<>> prog;
  for (const char* key : {"date", "launchctl", "chown", "mkdir", "chmod", "find", "rm", "mv", "sh", "shasum", "cut",
                          "stat", "sort", "pkgutil"}) {
    auto p = program(key);
    if (p.index() == 1) return fail(std::get<1>(p));
    prog[key] = std::get<0>(p);
  }

  Built built;
  std::string hex = uuid_v4();
  std::erase(hex, '-');
  built.marker = "TOLK_" + hex;
  std::string& s = built.script;
  // If date prints nothing the comparison fails as well, so the script exits before its first
  // step.
  s = "[ \"$(" + prog["date"] + " +%s)\" -lt " + std::to_string(unix_secs(plan.deadline)) + " ] || exit " +
      std::to_string(platform::macos::apps::kAdminLateExit) + "; ";
  s += "S='" + staging + "'; P='" + parent + "'; R=\"$S/" + plan.run_id + "\"; N='" + built.marker +
       "'; mvok=1; ok=0; failed=0";
  for (const std::string& target : plan.bootout)
    s += "; " + prog["launchctl"] + " bootout " + sh_quote(target) + " >/dev/null 2>&1 || true";
  for (const auto& item : plan.chown)
    s += "; " + pinned_step(item, prog["chown"] + " -RPx " + std::to_string(plan.uid) + ":" + std::to_string(plan.gid));
  if (!plan.moves.empty()) {
    // ok=1 is reached only when the whole && chain held. The second mkdir has no -p, so a run
    // folder that already exists breaks the chain. mvok=0 follows a semicolon and is set either
    // way.
    s += "; " + prog["mkdir"] + " -p \"$S\" && [ ! -L \"$P\" ] && [ ! -L \"$S\" ] && [ -d \"$S\" ] && " + prog["chown"] +
         " " + plan.owner + " \"$S\" && " + prog["chmod"] + " 0700 \"$S\" && " + prog["mkdir"] +
         " -m 0700 \"$R\" && [ ! -L \"$R\" ] && ok=1; mvok=0";
    std::string keep;
    for (const std::string& id : plan.keep_runs) keep += " ! -name '" + id + "'";
    // failed is cleared here, so an earlier chown that failed does not count against the moves.
    s += "; if [ \"$ok\" = 1 ]; then " + prog["find"] + " \"$S\" -mindepth 1 -maxdepth 1 -type d -name 'run-*'" + keep +
         " -mtime +" + std::to_string(kReapDays) + " -exec " + prog["rm"] + " -rf {} + >/dev/null 2>&1; failed=0";
    // A move that fails sets failed=1 and the next one still runs, but one failure is enough to
    // leave mvok at 0.
    for (const RootMove& m : plan.moves) s += "; " + pinned_step(m.source, prog["mv"] + " -fh", sh_quote(m.destination));
    s += "; [ \"$failed\" = 0 ] && mvok=1; fi";
    // Runs under sh -c with the marker as $0 and the destination as $1. The text must hold no
    // single quote, since it is itself wrapped in them. It prints one line per destination,
    // present or missing, which lets parse_staged match by position.
    const std::string probe =
        "if [ -e \"$1\" ] || [ -L \"$1\" ]; then h=-; if [ -f \"$1\" ] && [ ! -L \"$1\" ]; then h=$(" + prog["shasum"] +
        " -a 256 \"$1\" | " + prog["cut"] + " -d \" \" -f 1); elif [ -d \"$1\" ] && [ ! -L \"$1\" ]; then h=$(cd \"$1\" && " +
        prog["find"] + " . \\( -type f -exec " + prog["stat"] + " -f \"f %z %N\" {} + \\) -o -print | LC_ALL=C " +
        prog["sort"] + " | " + prog["shasum"] + " -a 256 | " + prog["cut"] + " -d \" \" -f 1); fi; printf \"%s present %s %s\\n\" \"$0\" \"$(" +
        prog["stat"] + " -f \"%z %Lp %u %g\" \"$1\")\" \"$h\"; else printf \"%s missing\\n\" \"$0\"; fi";
    for (const RootMove& m : plan.moves)
      s += "; " + prog["sh"] + " -c '" + probe + "' \"$N\" " + sh_quote(m.destination) + " 2>/dev/null";
  }
  if (!plan.forget.empty()) {
    // With no moves mvok is still 1 from the start, so the receipts are forgotten.
    s += "; if [ \"$mvok\" = 1 ]; then";
    for (const std::string& id : plan.forget) s += " " + prog["pkgutil"] + " --forget " + sh_quote(id) + " >/dev/null 2>&1;";
    s += " fi";
  }
  // Tested after the moves, so a plist that was moved away is skipped.
  for (const auto& [path, target] : plan.disable)
    s += "; if [ -e " + sh_quote(path) + " ] || [ -L " + sh_quote(path) + " ]; then " + prog["launchctl"] + " disable " +
         sh_quote(target) + "; fi >/dev/null 2>&1";
  s += "; printf '%s done\\n' \"$N\"; true";
  return Result(std::in_place_index<0>, std::move(built));
}

bool ran(std::string_view output, std::string_view marker) {
  const std::string done = std::string(marker) + " done";
  for (std::string_view line : trimmed_lines(output))
    if (line == done) return true;
  return false;
}

std::vector<std::optional<StagedFacts>> parse_staged(std::string_view output, std::string_view marker, std::size_t n) {
  std::vector<std::optional<StagedFacts>> out;
  const std::string prefix = std::string(marker) + " ";
  for (std::string_view line : trimmed_lines(output)) {
    if (!line.starts_with(prefix)) continue;
    const std::string_view body = line.substr(prefix.size());
    if (body == "done") continue;
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= body.size(); ++i)
      if (i == body.size() || body[i] == ' ') {
        fields.push_back(body.substr(start, i - start));
        start = i + 1;
      }
    // A marked line that does not fit still takes its place as an empty entry, so later lines keep
    // their index.
    std::optional<StagedFacts> entry;
    if (fields.size() == 6 && fields[0] == "present") {
      auto size = number<std::uint64_t>(fields[1]);
      auto uid = number<std::uint32_t>(fields[3]);
      auto gid = number<std::uint32_t>(fields[4]);
      if (size && uid && gid) {
        entry = StagedFacts{*size, std::string(fields[2]), *uid, *gid,
                            fields[5] == "-" ? std::nullopt : std::optional<std::string>(std::string(fields[5]))};
      }
    }
    out.push_back(std::move(entry));
  }
  // Pads with empty entries when the report was cut short and drops those beyond n.
  out.resize(n);
  return out;
}

}  // namespace tolk::uninstall::batch
