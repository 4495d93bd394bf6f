/*
 * Keeps finished scans in one process-wide list and answers later questions about them: which rows
 * a pick stands for, whether a set of ids may be removed together, and how rows look on a card. A
 * scan enters through put, which ties it to a conversation and to the state of the app bundle on
 * disk. Later calls copy the entry out through get under the lock and then work on that copy. The
 * removal rules sit in expand, so expand_for_session and approval_rows turn down the same ids.
 * HarnessView holds no state and only forwards to the free functions.
 */
#include "platform/macos/uninstall/scan_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "core/ids.hpp"
#include "core/text.hpp"

namespace tolk::uninstall {

namespace fs = std::filesystem;

namespace {

// Also the index of the colon in a reference: in "s-0123456789ab:r1" index 14 is ":" and the item
// id "r1" starts at 15.
constexpr std::size_t kScanIdBytes = 14;  // "s-" and twelve hexadecimal digits

// Both cases pass, so an upper-cased id still counts as a scan reference. get compares ids byte
// for byte and then refuses it as unknown.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string unknown_scan_text(std::string_view scan_id) {
  return "scan_id " + std::string(scan_id) +
         " is unknown or has expired. Run mac_uninstall_app with action \"scan\" again and use the new scan_id.";
}

bool is_scan_reference(std::string_view reference) {
  // The size test must come first because it guards the read at index 14. A bare 14-byte id ends
  // here, while an id followed by a colon and nothing else passes with an empty item id.
  if (reference.size() <= kScanIdBytes || !reference.starts_with("s-") || reference[kScanIdBytes] != ':') return false;
  for (std::size_t i = 2; i < kScanIdBytes; ++i)
    if (!is_hex(reference[i])) return false;
  return true;
}

namespace store {

namespace {

struct Entry {
  std::string session;
  Stored stored;
  MonoTime created;
};

// The list, oldest first. A plain mutex: nothing inside the locked sections can throw
// half-way through a change, so a failure elsewhere never leaves the list inconsistent.
struct List {
  std::mutex mu;
  std::vector<std::pair<std::string, Entry>> entries;
};

List& list() {
  static List* l = new List();  // never destroyed: callers may run while the program ends
  return *l;
}

// The age is cut to whole seconds before the comparison, so 1799.9 s counts as 1799 and is still
// live.
bool expired(const Entry& e, MonoTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - e.created) >= kLifetime;
}

std::string new_scan_id() {
  std::string hex = uuid_v4();
  // The dashes must go before the cut: the first one sits at index 8 of a UUID and would end up
  // inside the id, which is_scan_reference would then reject.
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  return "s-" + hex.substr(0, 12);
}

std::string path_text(const fs::path& p) { return decode_lossy(p.native()); }

// The class outranks the admin flag: a vendor uninstaller that needs admin rights still gives
// "uninstaller". The views point at literals, so they stay valid.
std::string_view destination_of(const Row& row) {
  if (row.klass == Class::VendorUninstaller) return "uninstaller";
  return row.needs_admin ? "admin" : "trash";
}

// The pointer leads into the given scan and is good only while that copy lives.
const Group* group_of(const Scan& scan, std::string_view id) {
  for (const Group& g : scan.groups)
    if (g.id == id) return &g;
  return nullptr;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

// In put and get the parameter of the same name hides this function, so those two work with the
// time they are given.
MonoTime now() { return clock().mono(); }

class HarnessView final : public harness::ScanStore {
 public:
  harness::RowExpansion expand_for_session(std::string_view conversation, std::string_view scan_id,
                                           const std::vector<std::string>& ids) const override {
    // The store:: qualifier picks the free function. Without it the name would find this member,
    // which would call itself without end.
    return store::expand_for_session(conversation, scan_id, ids);
  }
  harness::PickedRows picked_rows(std::string_view conversation, std::string_view scan_id,
                                  const std::vector<std::string>& refs) const override {
    return store::picked_rows(conversation, scan_id, refs);
  }
  std::optional<std::vector<harness::ApprovalRow>> approval_rows(std::string_view conversation,
                                                                 std::string_view scan_id,
                                                                 const std::vector<std::string>& ids,
                                                                 std::string_view home) const override {
    return store::approval_rows(conversation, scan_id, ids, home);
  }
};

}  // namespace

std::optional<BundleIdentity> BundleIdentity::of(const fs::path& app) {
  struct stat a {};
  struct stat p {};
  if (::lstat(app.c_str(), &a) != 0) return std::nullopt;
  if (::lstat((app / "Contents" / "Info.plist").c_str(), &p) != 0) return std::nullopt;
  // Narrowing to 32 bits and widening with the sign gives one signed form whatever the width of
  // dev_t: 0xFFFFFFFF becomes -1.
  auto dev = [](dev_t d) { return static_cast<std::int64_t>(static_cast<std::int32_t>(d)); };
  // The values are matched to the fields by position, the bundle folder's four and then the
  // plist's. Several share a type, so a changed field order in the struct would still compile and
  // mix them up.
  return BundleIdentity{dev(a.st_dev),
                        static_cast<std::uint64_t>(a.st_ino),
                        static_cast<std::int64_t>(a.st_mtim.tv_sec),
                        static_cast<std::int64_t>(a.st_mtim.tv_nsec),
                        dev(p.st_dev),
                        static_cast<std::uint64_t>(p.st_ino),
                        static_cast<std::int64_t>(p.st_mtim.tv_sec),
                        static_cast<std::int64_t>(p.st_mtim.tv_nsec)};
}

// The identity is read before the lock is taken, so disk access never holds up other threads and a
// failed read leaves the list as it was.
std::optional<std::string> put(std::string_view conversation, const Scan& scan, MonoTime now) {
  std::optional<BundleIdentity> identity = BundleIdentity::of(scan.app.path);
  if (!identity) return std::nullopt;
  std::string id = new_scan_id();
  Entry entry{std::string(conversation), Stored{scan, *identity}, now};
  List& l = list();
  std::lock_guard lock(l.mu);
  // Expired entries go before the size check, so they don't cost a live scan its place. If 64 live
  // ones remain, the loop below erases the front one, the oldest, and the append brings the count
  // back to 64.
  std::erase_if(l.entries, [&](const auto& e) { return expired(e.second, now); });
  while (l.entries.size() >= kMostEntries) l.entries.erase(l.entries.begin());
  // The id is copied rather than moved because it is returned afterwards.
  l.entries.emplace_back(id, std::move(entry));
  return id;
}

GetResult get(std::string_view conversation, std::string_view scan_id, MonoTime now) {
  List& l = list();
  std::lock_guard lock(l.mu);
  for (const auto& [id, entry] : l.entries) {
    if (id != scan_id) continue;
    if (entry.session != conversation || expired(entry, now)) break;
    // The copy is finished before the guard lets go of the mutex, so a put on another thread
    // cannot erase the rows while they are being read.
    return entry.stored;
  }
  return unknown_scan_text(scan_id);
}

// Sorts the ids into chosen, not removable and unknown, and decides only after the last one, so a
// refusal names all offenders of its kind at once. Unknown ids are reported first: "r6", "nope",
// "r7", "x" names only nope and x.
Expansion expand(const Scan& scan, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::string("ids is empty: name the rows or groups to remove.");
  std::unordered_set<std::string> chosen;
  std::vector<std::string> not_removable;
  std::vector<std::string> unknown;
  for (const std::string& id : ids) {
    if (const Group* g = group_of(scan, id)) {
      chosen.insert(g->row_ids.begin(), g->row_ids.end());
    } else if (const Row* r = scan.row(id)) {
      if (r->removable) {
        chosen.insert(r->id);
      } else {
        std::string detail;
        // A demotion outranks a refusal reason. A row with neither shows just its class in the
        // brackets.
        if (r->demoted) detail = ", " + *r->demoted;
        else if (r->refused_reason) detail = ", " + *r->refused_reason;
        not_removable.push_back(r->id + " (" + std::string(to_text(r->klass)) + detail + ")");
      }
    } else {
      unknown.push_back(id);
    }
  }
  if (!unknown.empty())
    return "Refused, nothing was changed: " + join(unknown) +
           " not in this scan. Use only ids and g:<class> groups from the scan.";
  if (!not_removable.empty())
    return "Refused, nothing was changed: " + join(not_removable) + " cannot be removed. Remove them from ids.";
  std::vector<std::string> out;
  bool has_uninstaller = false;
  // Walking the scan's rows instead of the ids gives scan order: "r5", "r2", "r5" becomes r2, r5.
  // A chosen id that no row carries drops out here.
  for (const Row& r : scan.rows) {
    if (!chosen.contains(r.id)) continue;
    // The set has already merged repeated picks. This covers a scan in which two rows carry the
    // same id.
    if (std::find(out.begin(), out.end(), r.id) != out.end()) continue;
    out.push_back(r.id);
    has_uninstaller = has_uninstaller || r.klass == Class::VendorUninstaller;
  }
  // The count is of rows, not of ids given, so an uninstaller group passes when it holds a single
  // row and nothing else was picked.
  if (has_uninstaller && out.size() > 1)
    return std::string(
        "Refused, nothing was changed: run the vendor uninstaller on its own (only its id), then scan again after it "
        "finishes and remove what it left.");
  return out;
}

Expansion expand_for_session(std::string_view conversation, std::string_view scan_id,
                             const std::vector<std::string>& ids) {
  GetResult got = get(conversation, scan_id, now());
  if (auto* refusal = std::get_if<std::string>(&got)) return *refusal;
  return expand(std::get<Stored>(got).scan, ids);
}

harness::PickedRows picked_rows(std::string_view conversation, std::string_view scan_id,
                                const std::vector<std::string>& refs) {
  GetResult got = get(conversation, scan_id, now());
  if (auto* refusal = std::get_if<std::string>(&got)) return *refusal;
  const Scan& scan = std::get<Stored>(got).scan;
  // The colon belongs to the prefix, so only references with this whole scan id match.
  const std::string prefix = std::string(scan_id) + ":";
  std::vector<std::string_view> items;
  for (const std::string& ref : refs)
    if (std::string_view(ref).starts_with(prefix)) items.push_back(std::string_view(ref).substr(prefix.size()));
  // Refuses only when no reference carries this scan's id. A reference with the right prefix but
  // an unknown row gets past this point and simply adds nothing, which can leave an empty set.
  if (items.empty()) {
    const std::string id(scan_id);
    return "The customer's pick names no rows of scan " + id + ". Show a checklist built from scan " + id +
           ", each option's ref set to \"" + id + ":<row or group id>\", and wait for their pick.";
  }
  std::set<std::string> rows;
  for (std::string_view item : items) {
    if (const Group* g = group_of(scan, item)) rows.insert(g->row_ids.begin(), g->row_ids.end());
    else if (const Row* r = scan.row(item)) rows.insert(r->id);
  }
  return rows;
}

std::optional<std::vector<harness::ApprovalRow>> approval_rows(std::string_view conversation,
                                                               std::string_view scan_id,
                                                               const std::vector<std::string>& ids,
                                                               std::string_view home) {
  GetResult got = get(conversation, scan_id, now());
  if (std::holds_alternative<std::string>(got)) return std::nullopt;
  const Scan& scan = std::get<Stored>(got).scan;
  Expansion expanded = expand(scan, ids);
  if (std::holds_alternative<std::string>(expanded)) return std::nullopt;
  std::vector<harness::ApprovalRow> out;
  // expand returns only ids it took from this same scan's rows, which is why the lookup is
  // dereferenced without a test.
  for (const std::string& id : std::get<std::vector<std::string>>(expanded)) out.push_back(row_card(*scan.row(id), home));
  return out;
}

harness::ApprovalRow row_card(const Row& row, std::string_view home) {
  const fs::path path(row.path);
  harness::ApprovalRow card;
  card.id = row.id;
  card.name = path.has_filename() ? path_text(path.filename()) : row.path;
  // The parent of "/" is "/" itself, so the root gets an empty folder, while "/Foo" gets "/".
  std::string folder = path.has_parent_path() && path.parent_path() != path ? path_text(path.parent_path()) : "";
  // An empty home has to skip this: every folder starts with empty text, and "/Library" would turn
  // into "~/Library". The slash test below keeps "/Users/uv" whole when the home is "/Users/u".
  if (!home.empty()) {
    if (folder == home) folder = "~";
    else if (folder.size() > home.size() && folder.starts_with(home) && folder[home.size()] == '/')
      folder = "~" + folder.substr(home.size());
  }
  card.folder = folder;
  if (row.size_bytes) card.size = human_bytes(*row.size_bytes);
  card.destination = destination_of(row);
  return card;
}

cards::ScanRefLookup checklist_item(std::string_view conversation, std::string_view reference,
                                    std::string_view home) {
  // Ordinary option text leaves here as "not a scan reference", which is a different outcome from
  // the refusals below for references that fail to resolve.
  if (!is_scan_reference(reference)) return cards::ScanRefLookup::not_scan_ref();
  const std::string scan_id(reference.substr(0, kScanIdBytes));
  const std::string item_id(reference.substr(kScanIdBytes + 1));
  GetResult got = get(conversation, scan_id, now());
  if (auto* refusal = std::get_if<std::string>(&got)) return cards::ScanRefLookup::refused(*refusal);
  const Scan& scan = std::get<Stored>(got).scan;

  if (const Group* g = group_of(scan, item_id)) {
    std::vector<const Row*> rows;
    for (const std::string& id : g->row_ids)
      if (const Row* r = scan.row(id)) rows.push_back(r);
    // Past this point rows has a first element, which the class lookup below relies on.
    if (rows.empty()) return cards::ScanRefLookup::refused(item_id + " has no rows in scan " + scan_id + ".");
    cards::ScanItem item;
    item.kind = "group";
    item.klass = std::string(to_text(rows.front()->klass));
    std::optional<std::string> folder;
    bool same_folder = true;
    std::uint64_t bytes = 0;
    bool all_sized = true;
    bool any_uninstaller = false, any_admin = false;
    // Folder and size are shown only when they hold for the whole group. Two rows in different
    // folders, one without a size, give a count of 2 with no folder and no size, never a partial
    // sum.
    for (const Row* r : rows) {
      harness::ApprovalRow card = row_card(*r, home);
      if (!folder) folder = card.folder;
      else if (*folder != card.folder) same_folder = false;
      if (r->size_bytes) bytes += *r->size_bytes;
      else all_sized = false;
      any_uninstaller = any_uninstaller || card.destination == "uninstaller";
      any_admin = any_admin || card.destination == "admin";
    }
    if (same_folder) item.folder = folder;
    item.count = rows.size();
    if (all_sized) item.size = human_bytes(bytes);
    // One uninstaller row decides for the whole group, then one admin row. "trash" is left only
    // when neither occurs.
    item.destination = any_uninstaller ? "uninstaller" : any_admin ? "admin" : "trash";
    return cards::ScanRefLookup::of_item(std::move(item));
  }

  const Row* row = scan.row(item_id);
  if (!row) return cards::ScanRefLookup::refused(item_id + " is not in scan " + scan_id + ".");
  if (!row->removable)
    return cards::ScanRefLookup::refused(item_id + " in scan " + scan_id + " cannot be removed (" +
                                         std::string(to_text(row->klass)) + ").");
  harness::ApprovalRow card = row_card(*row, home);
  cards::ScanItem item;
  item.kind = "row";
  item.name = card.name;
  item.klass = std::string(to_text(row->klass));
  item.folder = card.folder;
  item.count = 1;
  item.size = card.size;
  item.destination = card.destination;
  return cards::ScanRefLookup::of_item(std::move(item));
}

const harness::ScanStore& harness_view() {
  static const HarnessView view;
  return view;
}

}  // namespace store

}  // namespace tolk::uninstall
