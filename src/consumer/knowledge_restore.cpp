/*
 * Fetches saved notes from the backend and adds those missing from the knowledge folder, without
 * replacing a note already there. A restore runs under one lock: it decides whether a pull is
 * needed, picks the session or the device credential, sends the request, writes the notes and
 * updates the markers. The markers are files in the data directory, so they carry an unfinished
 * pull or a sign-in offer over to the next run. Reindexing is a separate step after that lock is
 * released, and runs only when something was written.
 */
#include "consumer/knowledge_restore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "backend/credentials.hpp"
#include "consumer/device_binding.hpp"
#include "consumer/knowledge_outbox.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "knowledge/knowledge.hpp"
#include "knowledge/knowledge_index.hpp"
#include "machine/machine_context.hpp"

namespace tolk::consumer {

namespace fs = std::filesystem;

namespace {

// The reference points into `obj`, so it must not outlive the parsed document; the caller copies
// it into the payload.
const std::string& string_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw Error(std::string("missing field `") + key + "`");
  if (!it->is_string()) throw Error(std::string("invalid type for `") + key + "`: expected a string");
  return it->get_ref<const std::string&>();
}

}  // namespace

// One value of a wrong type throws and so rejects the whole answer before any note is written.
// Missing top-level keys keep the payload's defaults; a null counts as missing only for `machine`.
RestorePayload parse_restore_payload(std::string_view body) {
  json v = parse_strict(body);
  if (!v.is_object()) throw Error("invalid type: expected an object");
  RestorePayload p;
  if (auto it = v.find("notes"); it != v.end()) {
    if (!it->is_array()) throw Error("invalid type for `notes`: expected a list");
    for (const auto& n : *it) {
      if (!n.is_object()) throw Error("invalid type for a note: expected an object");
      p.notes.push_back({string_field(n, "doc_id"), string_field(n, "body_md")});
    }
  }
  if (auto it = v.find("truncated"); it != v.end()) {
    if (!it->is_boolean()) throw Error("invalid type for `truncated`: expected a boolean");
    p.truncated = it->get<bool>();
  }
  if (auto it = v.find("machine"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) throw Error("invalid type for `machine`: expected a string");
    p.machine = it->get<std::string>();
  }
  return p;
}

RestorePayload restore_knowledge(const std::optional<std::string>& device_token, const backend::ConsumerAuth& credential) {
  auto req = HttpRequest::get(backend::base_url() + "/knowledge/restore");
  if (device_token) req.header("X-Device-Token", *device_token);
  backend::apply_auth(req, credential);
  auto resp = backend::client().send(req);
  if (!resp.is_success()) throw Error("knowledge restore failed: " + resp.status_text());
  return parse_restore_payload(backend::read_body_capped(resp, knowledge_restore::limits().answer_bytes));
}

namespace knowledge_restore {

namespace {

std::mutex g_limits_mu;
RestoreLimits g_limits;
// One restore at a time; the second waits, then decides afresh.
std::mutex g_restore_lock;

void say(std::string_view line) { log_line("knowledge-restore", line); }

// Looks at the entry itself, so even a dangling link counts as a marker. An entry that cannot be
// examined counts as absent.
bool marker_exists(const fs::path& data_dir, const char* name) {
  std::error_code ec;
  return fs::symlink_status(data_dir / name, ec).type() != fs::file_type::not_found && !ec;
}
void write_marker(const fs::path& data_dir, const char* name) { (void)write_atomic(data_dir / name, "1"); }
void remove_marker(const fs::path& data_dir, const char* name) {
  std::error_code ec;
  fs::remove(data_dir / name, ec);
}

// A session that cannot be read looks the same as none, and the restore then goes on as a device.
std::optional<std::string> session_of(const fs::path& data_dir) {
  try {
    return backend::get_session_token(data_dir);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Gathering may run system tools; a failure counts as no context.
MachineProof gathered_proof(const fs::path& data_dir) {
  try {
    auto ctx = machine::MachineContext::load_or_gather(data_dir);
    return {ctx.hardware_id, ctx.machine_id_source};
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::string> stored_device_token(const fs::path& data_dir) {
  try {
    return backend::get_device_token(data_dir);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> bind_device(const fs::path& data_dir, const std::string& device_id, const MachineProof& proof) {
  try {
    return ensure_binding(data_dir, device_id, proof);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The UTF-8 check comes before the decoding. The character rule also keeps out backslashes, spaces
// and control characters, while a name such as "2025-02-11-printer" passes.
bool valid_doc_id_piece(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == "..") return false;
  if (!is_valid_utf8(piece)) return false;
  for (char32_t cp : to_code_points(piece))
    if (!is_alphanumeric(cp) && cp != U'-' && cp != U'.' && cp != U'_') return false;
  return true;
}

bool valid_doc_id(std::string_view doc_id) {
  auto pieces = split(doc_id, '/');
  return pieces.size() == 2 && valid_doc_id_piece(pieces[0]) && valid_doc_id_piece(pieces[1]);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A write may take only part of the bytes: if 4 of 10 go out, the loop continues with the other 6.
// A result of zero counts as failure, since repeating it might never end. An empty body succeeds
// without a write.
bool write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Stages the body beside the target in a file of its own and links it into place; every
// step works inside the opened parent folder, so no link is followed on the way.
enum class Placed { Written, Existed, StageFailed, LinkFailed };
Placed place_note(const fs::path& target, std::string_view body, std::size_t count, std::string& link_error) {
  // The folder must already exist, as nothing here creates it, and the open fails when the folder
  // itself is a link.
  Fd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return Placed::StageFailed;
  const std::string name = target.filename().string();
  // With two notes written so far, "mac.md" is staged as "mac.md.restore-2". That name does not
  // end in ".md", so a leftover is not taken for a user's note by `any_md_below`.
  const std::string stage = name + ".restore-" + std::to_string(count);
  // A staging file left by an interrupted restore is ours to replace; a link there is
  // removed, never followed.
  (void)::unlinkat(dir.get(), stage.c_str(), 0);
  Fd file(::openat(dir.get(), stage.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.get() < 0) return Placed::StageFailed;
  bool staged = write_whole(file.get(), body);
  // The close stands first so that it happens even after a failed write, and its own result counts
  // because a write error may show only there. The release keeps the destructor from closing the
  // descriptor again.
  staged = ::close(file.release()) == 0 && staged;
  Placed outcome = Placed::StageFailed;
  if (staged) {
    // A link fails when the name is taken, where a rename would replace the user's note. The note
    // also appears with its whole body at once. Removing the staging name afterwards leaves the
    // note with its one proper name.
    if (::linkat(dir.get(), stage.c_str(), dir.get(), name.c_str(), 0) == 0) {
      outcome = Placed::Written;
    } else if (errno == EEXIST) {
      outcome = Placed::Existed;
    } else {
      link_error = std::strerror(errno);
      outcome = Placed::LinkFailed;
    }
  }
  (void)::unlinkat(dir.get(), stage.c_str(), 0);
  return outcome;
}

}  // namespace

RestoreLimits limits() {
  std::lock_guard l(g_limits_mu);
  return g_limits;
}
ScopedRestoreLimits::ScopedRestoreLimits(RestoreLimits l) {
  std::lock_guard lock(g_limits_mu);
  prev_ = std::exchange(g_limits, l);
}
ScopedRestoreLimits::~ScopedRestoreLimits() {
  std::lock_guard lock(g_limits_mu);
  g_limits = prev_;
}

// Linked folders are not entered, so a link cycle cannot trap the recursion. A folder that cannot
// be opened counts as empty, but advancing the loop may still throw, which `restore_if_empty`
// catches.
bool any_md_below(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    std::error_code tec;
    auto type = entry.symlink_status(tec).type();
    if (tec) continue;
    if (type == fs::file_type::directory) {
      if (any_md_below(entry.path())) return true;
    } else if (entry.path().extension() == ".md") {
      return true;
    }
  }
  return false;
}

// Only notes inside category folders count: a file directly in the knowledge folder does not, nor
// does anything under the top-level "playbooks".
bool has_user_notes(const fs::path& knowledge_dir) {
  std::error_code ec;
  fs::directory_iterator it(knowledge_dir, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    std::error_code tec;
    if (entry.symlink_status(tec).type() != fs::file_type::directory || tec) continue;
    if (entry.path().filename() == "playbooks") continue;
    if (any_md_below(entry.path())) return true;
  }
  return false;
}

// Either marker forces a pull even when notes exist, but the offer marker only once the user has
// signed in.
bool needs_pull(const fs::path& data_dir, const fs::path& knowledge_dir, bool signed_in) {
  if (marker_exists(data_dir, kIncompleteMarker)) return true;
  if (signed_in && marker_exists(data_dir, kSignInOfferMarker)) return true;
  return !has_user_notes(knowledge_dir);
}

std::size_t write_restored(const fs::path& knowledge_dir, const std::vector<RestoredNote>& notes) {
  const RestoreLimits lim = limits();
  std::uint64_t budget = lim.budget_bytes;
  std::size_t count = 0;
  for (const auto& note : notes) {
    if (!valid_doc_id(note.doc_id)) {
      say("refused doc_id from server: " + note.doc_id);
      continue;
    }
    if (note.body_md.size() > lim.note_bytes) {
      say("refused oversize note: " + note.doc_id);
      continue;
    }
    // Ends the loop instead of skipping the note. With 100 bytes left and notes of 60, 50 and 10,
    // the first is handled and the last is not tried, although it would fit.
    if (note.body_md.size() > budget) {
      say("stopped at the local size ceiling");
      break;
    }
    // Cannot wrap after the check above. The size is charged before placing, so notes that already
    // exist use up the budget too.
    budget -= note.body_md.size();
    fs::path target;
    try {
      target = knowledge::safe_resolve(knowledge_dir, note.doc_id + ".md");
    } catch (const std::exception&) {
      say("refused path from server: " + note.doc_id);
      continue;
    }
    std::string link_error;
    switch (place_note(target, note.body_md, count, link_error)) {
      case Placed::Written:
        ++count;
        break;
      case Placed::Existed:
        break;
      case Placed::StageFailed:
        say("could not stage " + note.doc_id);
        break;
      case Placed::LinkFailed:
        say("link failed for " + note.doc_id + ": " + link_error);
        break;
    }
  }
  return count;
}

RestoreResult settle(const fs::path& data_dir, const fs::path& knowledge_dir, bool restored_by_device,
                     const RestorePayload& payload) {
  RestoreResult r;
  r.written = write_restored(knowledge_dir, payload.notes);
  // Another pull is planned only if this one made progress. If the next answer brings the same
  // notes again, they all exist, nothing is written and the marker goes, so a truncated answer
  // cannot cause pulls forever.
  if (r.written > 0 && payload.truncated) {
    write_marker(data_dir, kIncompleteMarker);
    say("restored " + std::to_string(r.written) + " note(s); server had MORE \u2014 will pull again");
  } else {
    remove_marker(data_dir, kIncompleteMarker);
    if (r.written > 0) say("restored " + std::to_string(r.written) + " note(s) from the cloud journal");
  }
  if (restored_by_device && r.written == 0 && payload.notes.empty() && payload.machine == kClaimedByAPerson) {
    write_marker(data_dir, kSignInOfferMarker);
    say("earlier notes belong to a person \u2014 offering sign-in");
    r.offer_made = true;
  } else if (!restored_by_device || r.written > 0) {
    // A signed-in restore or a written note settles the offer. A device restore that wrote nothing
    // and got no such claim leaves an earlier offer standing.
    remove_marker(data_dir, kSignInOfferMarker);
  }
  return r;
}

RestoreResult restore_if_empty(const fs::path& data_dir, const fs::path& knowledge_dir) {
  std::lock_guard lock(g_restore_lock);
  try {
    const std::optional<std::string> session = session_of(data_dir);
    if (!needs_pull(data_dir, knowledge_dir, session.has_value())) return {};
    // Queued changes have not reached the backend yet. If the user deleted the last note and its
    // tombstone still waits here, a pull could bring that note back.
    if (knowledge_outbox::queued_len(data_dir) > 0) return {};
    std::optional<std::string> device_id;
    try {
      // A failure is not final here: a signed-in restore can do without the id, and only the
      // device path below gives up.
      device_id = backend::ensure_device_id(data_dir);
    } catch (const std::exception&) {
    }

    std::optional<std::string> device_token;
    backend::ConsumerAuth credential = backend::ConsumerAuth::session(session.value_or(""));
    // Without a session the start value of `credential` is replaced by the device's before any
    // request. With one, binding is only a side step whose failure is ignored, and `device_token`
    // stays empty.
    if (!session) {
      if (!device_id) return {};
      MachineProof proof = gathered_proof(data_dir);
      if (!stored_device_token(data_dir) && !proof.hardware_id) return {};
      device_token = bind_device(data_dir, *device_id, proof);
      if (!device_token) return {};
      credential = backend::ConsumerAuth::device(*device_id);
    } else if (device_id && !stored_device_token(data_dir)) {
      (void)bind_device(data_dir, *device_id, gathered_proof(data_dir));
    }

    RestorePayload payload;
    try {
      // A failure here leaves both markers as they were, so a later run can try again.
      payload = restore_knowledge(device_token, credential);
    } catch (const std::exception& e) {
      say(std::string("skipped: ") + e.what());
      RestoreResult failed;
      failed.error = e.what();
      return failed;
    }
    return settle(data_dir, knowledge_dir, !session.has_value(), payload);
  } catch (const std::exception& e) {
    // Only the file system can get here (a marker or folder that cannot be looked at).
    say(std::string("skipped: ") + e.what());
    RestoreResult failed;
    failed.error = e.what();
    return failed;
  }
}

// A failed reindex is only logged, since the notes are already on disk and the result still has to
// report them.
RestoreResult restore_and_reindex(const fs::path& data_dir, const fs::path& knowledge_dir, journal::SharedDb& db,
                                  std::string_view reindex_failure) {
  RestoreResult r = restore_if_empty(data_dir, knowledge_dir);
  if (r.written > 0) {
    try {
      auto conn = db.lock();
      (void)knowledge::knowledge_index::reindex(*conn, knowledge_dir);
    } catch (const std::exception& e) {
      say(std::string(reindex_failure) + ": " + e.what());
    }
  }
  return r;
}

bool sign_in_offer_pending(const fs::path& data_dir) {
  return marker_exists(data_dir, kSignInOfferMarker) && !marker_exists(data_dir, kSignInDismissedMarker) &&
         !session_of(data_dir);
}

// Leaves the offer marker in place, so signing in later still triggers a pull. A failed write is
// thrown, unlike with the other markers, because the offer would otherwise come back unexplained.
void dismiss_sign_in_offer(const fs::path& data_dir) {
  if (auto ec = write_atomic(data_dir / kSignInDismissedMarker, "1"))
    throw Error("dismiss restore sign-in: " + ec.message());
}

}  // namespace knowledge_restore

}  // namespace tolk::consumer
