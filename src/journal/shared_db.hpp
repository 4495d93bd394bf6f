#pragma once
// The one journal.db connection of the application, behind its mutex. Every user locks it
// for short sections; the lock order of the application is orchestrator first, then this.
#include "core/guarded.hpp"
#include "journal/db.hpp"

namespace tolk::journal {

using SharedDb = Guarded<Db>;

}  // namespace tolk::journal
