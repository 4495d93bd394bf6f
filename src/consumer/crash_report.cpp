/*
 * Searches the user's diagnostic reports for the one that belongs to a given run and reduces it to
 * a small JSON summary. find_for drops files by extension and name before it reads them, then
 * compares the process name, time and pid inside, and keeps the candidate nearest to the reference
 * time. parse_ips_time turns the header's timestamp into the milliseconds this comparison needs;
 * summarize picks the fields of a winning candidate and takes its stack from faulting_frames. A
 * value that is missing or has the wrong type costs its field, or the file if the match depends on
 * it. No state is kept between calls.
 */
#include "consumer/crash_report.hpp"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "consumer/redact.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace tolk::consumer::crash_report {

namespace fs = std::filesystem;

namespace {

// A decimal integer with an optional sign ("+5", "-5"), nothing else.
std::optional<std::int64_t> parse_signed(std::string_view s) {
  // from_chars accepts a leading minus but not a plus, so the plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12x" is refused, and so is a number beyond 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal number that may carry a fraction and an exponent (also "inf" and "nan"),
// with an optional sign and nothing around it.
std::optional<double> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.find_first_of("xX") != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Days from 1970-01-01 to a proleptic Gregorian date, with no range check on month or day.
double days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  using I = __int128;
  // Counts years from March, so that a leap day is the last day of its year; January and February
  // belong to the year before. 128 bits are needed because the parsed year can be any 64-bit
  // number.
  I y = static_cast<I>(year) - (month <= 2 ? 1 : 0);
  // Rounds down for negative years too: year -1 gives era -1 and year 399 within it, where plain
  // division would give era 0.
  I era = (y >= 0 ? y : y - 399) / 400;
  I yoe = y - 400 * era;
  I mp = month > 2 ? static_cast<I>(month) - 3 : static_cast<I>(month) + 9;
  // Gives the days before each month counted from March: 0, 31, 61 and so on. A day past the
  // month's end runs on into the next month.
  I doy = (153 * mp + 2) / 5 + static_cast<I>(day) - 1;
  I doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  // 146'097 days make 400 years, and 719'468 lead from 0000-03-01 to 1970-01-01. For 1970-01-01
  // itself, era 4 gives 584'388 and doe is 135'080, so the result is 0.
  return static_cast<double>(146'097 * era + doe - 719'468);
}

// Converting a double outside the 64-bit range is undefined, so the limits come first. The bound
// is 2^63, which a double holds exactly, unlike the largest integer; hence the test includes
// equality.
std::int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);  // towards zero
}

std::optional<std::int64_t> non_negative_int(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    // Without this check a value above the signed maximum would turn negative in the conversion.
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return it->get<std::int64_t>();
  }
  std::int64_t v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return v;
}

// Gives "image`symbol", or the image alone without a symbol; "?" stands for an image that cannot
// be found. Symbol f0 in image Tolk becomes "Tolk`f0".
std::string frame_text(const json& frame, const json& images) {
  if (!frame.is_object()) return "?";
  std::string image = "?";
  auto index = non_negative_int(frame, "imageIndex");
  if (index && images.is_array() && static_cast<std::uint64_t>(*index) < images.size()) {
    if (auto name = get_string(images[static_cast<std::size_t>(*index)], "name")) image = *name;
  }
  if (auto symbol = get_string(frame, "symbol")) return image + "`" + app_session::redact(*symbol);
  return image;
}

std::optional<json> faulting_frames(const json& body) {
  auto threads = body.find("threads");
  if (threads == body.end() || !threads->is_array()) return std::nullopt;
  auto faulting = non_negative_int(body, "faultingThread");
  if (!faulting || static_cast<std::uint64_t>(*faulting) >= threads->size()) return std::nullopt;
  const json& thread = (*threads)[static_cast<std::size_t>(*faulting)];
  if (!thread.is_object()) return std::nullopt;
  auto frames = thread.find("frames");
  // An empty list counts as no frames, so the summary leaves the key out.
  if (frames == thread.end() || !frames->is_array() || frames->empty()) return std::nullopt;
  // Without an image list the symbols are still reported, each with "?" as its image.
  json images = body.contains("usedImages") ? body["usedImages"] : json();
  json out = json::array();
  for (std::size_t i = 0; i < frames->size() && i < kMaxFrames; ++i) out.push_back(frame_text((*frames)[i], images));
  return out;
}

// A file name that is not UTF-8 counts as empty.
std::string file_name_text(const fs::path& p) {
  std::string name = p.filename().string();
  return is_valid_utf8(name) ? name : std::string();
}

// The difference of two 64-bit times can need 65 bits, and report times may already sit at a
// limit; it is computed wider and capped.
std::int64_t abs_distance(std::int64_t a, std::int64_t b) {
  __int128 d = static_cast<__int128>(a) - b;
  if (d < 0) d = -d;
  if (d > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(d);
}

}  // namespace

std::optional<std::int64_t> parse_ips_time(std::string_view text) {
  auto first_space = text.find(' ');
  if (first_space == std::string_view::npos) return std::nullopt;
  std::string_view date = text.substr(0, first_space);
  std::string_view rest = text.substr(first_space + 1);
  std::string_view clock_text = rest;
  std::string_view offset = "+0000";
  // The last space separates the offset. With one more word behind it, the offset lands in the
  // clock text, whose seconds then fail to parse.
  if (auto last_space = rest.rfind(' '); last_space != std::string_view::npos) {
    clock_text = rest.substr(0, last_space);
    offset = rest.substr(last_space + 1);
  }

  auto date_parts = split(date, '-');
  if (date_parts.size() < 3) return std::nullopt;
  auto year = parse_signed(date_parts[0]);
  auto month = parse_signed(date_parts[1]);
  auto day = parse_signed(date_parts[2]);
  if (!year || !month || !day) return std::nullopt;

  auto clock_parts = split(clock_text, ':');
  if (clock_parts.size() < 3) return std::nullopt;
  auto hour = parse_signed(clock_parts[0]);
  auto minute = parse_signed(clock_parts[1]);
  auto seconds = parse_number(clock_parts[2]);
  if (!hour || !minute || !seconds) return std::nullopt;

  double days = days_from_civil(*year, *month, *day);
  // Present-day times are near 1.7e12 ms, where a double still holds whole milliseconds exactly;
  // absurd dates grow large here and are capped at the end.
  double ms = *seconds * 1000.0 +
              (days * 86'400.0 + static_cast<double>(*hour) * 3'600.0 + static_cast<double>(*minute) * 60.0) * 1000.0;

  std::string_view off = trim(offset);
  bool ascii = true;
  for (char c : off) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (off.size() == 5 && ascii) {
    auto hh = parse_signed(off.substr(1, 2));
    auto mm = parse_signed(off.substr(3, 2));
    if (hh && mm) {
      double shift = static_cast<double>(*hh) * 3'600'000.0 + static_cast<double>(*mm) * 60'000.0;
      // Local time behind UTC needs the shift added: 10:30:45 at -0800 plus 28'800'000 ms is
      // 18:30:45 UTC. Any first character other than a minus subtracts.
      ms = off[0] == '-' ? ms + shift : ms - shift;
    }
  }
  return saturate(ms);
}

json summarize(const json& header, const json& body) {
  json out = json::object();
  auto put_text = [&](const char* key, std::optional<std::string> v) {
    if (v) out[key] = app_session::redact(*v);
  };
  put_text("os_version", get_string(header, "os_version"));
  put_text("bug_type", get_string(header, "bug_type"));
  if (body.is_object()) {
    if (auto ex = body.find("exception"); ex != body.end()) {
      put_text("exception", get_string(*ex, "type"));
      put_text("signal", get_string(*ex, "signal"));
    }
    if (auto term = body.find("termination"); term != body.end()) {
      put_text("termination", get_string(*term, "indicator"));
      put_text("killed_by", get_string(*term, "byProc"));
      if (auto pid = get_int(*term, "byPid")) out["killed_by_pid"] = *pid;
    }
    if (auto frames = faulting_frames(body)) out["frames"] = std::move(*frames);
  }
  return out;
}

std::optional<json> find_for(std::string_view process_name, std::int64_t reference_ms, std::uint32_t pid,
                             std::int64_t start_ms) {
  auto home = env_get("HOME");
  if (!home) return std::nullopt;
  fs::path folder = fs::path(*home) / kReportsFolder;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;

  std::optional<json> best;
  std::int64_t best_distance = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while listing ends the search but keeps the best match found so far.
    if (ec) break;
    const fs::path path = it->path();
    if (path.extension() != ".ips") continue;
    // A prefix also admits longer process names, so the name in the header is compared in full
    // below.
    if (file_name_text(path).rfind(process_name, 0) != 0) continue;
    auto text = read_file(path);
    if (!text || !is_valid_utf8(*text)) continue;
    auto newline = text->find('\n');
    if (newline == std::string::npos) continue;
    auto header = try_parse_strict(std::string_view(*text).substr(0, newline));
    auto body = try_parse_strict(std::string_view(*text).substr(newline + 1));
    if (!header || !body) continue;

    std::string name;
    if (header->is_object()) {
      auto n = header->find("name");
      // The fallback applies to an absent key only; a name that is present but not text stays
      // empty.
      if (n == header->end()) n = header->find("app_name");
      if (n != header->end() && n->is_string()) name = n->get<std::string>();
    }
    if (name != process_name) continue;
    auto stamp = get_string(*header, "timestamp");
    if (!stamp) continue;
    auto t = parse_ips_time(*stamp);
    if (!t) continue;
    auto report_pid = non_negative_int(*body, "pid");
    if (!report_pid || *report_pid != static_cast<std::int64_t>(pid)) continue;
    // A start of 0 or less switches this check off. The wider type keeps the sum from overflowing
    // when the report time was capped at the maximum.
    if (start_ms > 0 && static_cast<__int128>(*t) + kEarlyReportSlackMs < start_ms) continue;
    std::int64_t distance = abs_distance(*t, reference_ms);
    if (distance > kMatchWindowMs) continue;
    // On a tie the report met first stays, and directory order is not defined.
    if (best && distance >= best_distance) continue;

    json summary = summarize(*header, *body);
    // Negative when the report is older than the reference time. The window check above keeps the
    // difference small, so it cannot overflow.
    if (summary.is_object()) summary["report_age_ms"] = *t - reference_ms;
    best = std::move(summary);
    best_distance = distance;
  }
  return best;
}

}  // namespace tolk::consumer::crash_report
