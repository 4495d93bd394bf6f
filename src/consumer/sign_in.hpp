#pragma once
// The sign-in links this application asked for. A token handed to the sign-in command is
// accepted only while such a request is pending, so a page that opens a sign-in link of its
// own making cannot sign this computer into another account. The request is remembered in
// the data directory with its time and lapses after a day (`ConsumerLimits`).
#include <filesystem>

namespace tolk::consumer {

inline constexpr const char* kSignInRequestFile = "sign_in_request.json";

// Records that a sign-in link was just asked for (a link request, or a report e-mail that
// carries a link). Throws "write sign-in request: {}" when it cannot be stored.
void remember_sign_in_request(const std::filesystem::path& data_dir);
// True while a request is recorded that is not older than the link lifetime (and not
// stamped in the future).
bool sign_in_request_pending(const std::filesystem::path& data_dir);
// Forgets the request (after it was used); failures ignored.
void forget_sign_in_request(const std::filesystem::path& data_dir);

}  // namespace tolk::consumer
