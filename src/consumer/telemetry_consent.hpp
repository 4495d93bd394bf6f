#pragma once
// Whether the user allows telemetry, as the outbox and the machine report see it. The
// preference itself lives in the settings table of journal.db under `kConsentSetting`; the
// start-up loads it once the database is open and the settings command updates it on every
// change, so queueing and sending read an atomic instead of taking the database lock.
//
// The promise: with consent refused no telemetry event leaves the machine, and none is
// queued. Before the preference is known (the first start-up steps, before the database
// opens) events are queued, and the first flush that knows the answer sends or drops them.
#include <optional>
#include <string>

namespace tolk::consumer::telemetry_consent {

inline constexpr const char* kConsentSetting = "telemetry_consent";

enum class Consent { Unknown, Granted, Refused };

// The stored preference read the way the settings commands read it: only exactly "true"
// grants; a missing key, any other text and a read error refuse.
bool granted_by_setting(const std::optional<std::string>& stored);

void set(bool granted);
Consent current();
bool granted();
// Back to Unknown (tests).
void reset();

}  // namespace tolk::consumer::telemetry_consent
