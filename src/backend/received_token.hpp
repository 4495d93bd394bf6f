#pragma once
// Tokens handed out by a server (the account session token, the device token, the fleet
// device token) travel on in request headers and sit in small files. One check, made where a
// token is received and again where it is stored, keeps any token that could break a header
// block or a file out of both: a token whose text (after the white space around it is
// trimmed, as every credential is) holds a control character or is not UTF-8 is refused with
// an error, and nothing is stored.
#include <string>
#include <string_view>

namespace tolk::backend {

// The token trimmed of surrounding white space. Throws tolk::Error
// "<what> refused: it holds a control character (U+000A)" (or "... is not valid UTF-8") for
// a C0 or C1 control character or DEL anywhere inside it. `what` names the token:
// "session token", "device token", "fleet device token".
[[nodiscard]] std::string checked_token(std::string_view token, std::string_view what);

}  // namespace tolk::backend
