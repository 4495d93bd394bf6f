#include "consumer/telemetry_consent.hpp"

#include <atomic>

namespace tolk::consumer::telemetry_consent {

namespace {
std::atomic<Consent> g_consent{Consent::Unknown};
}  // namespace

bool granted_by_setting(const std::optional<std::string>& stored) { return stored && *stored == "true"; }

void set(bool granted) { g_consent = granted ? Consent::Granted : Consent::Refused; }
Consent current() { return g_consent.load(); }
bool granted() { return current() == Consent::Granted; }
void reset() { g_consent = Consent::Unknown; }

}  // namespace tolk::consumer::telemetry_consent
