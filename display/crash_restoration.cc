// The start-time repair of a desktop that an agent left moved: the file's
// presence means the last session did not end with a matching restoration.

#include "agent/json_output.h"
#include "agent/log.h"
#include "display/arrangement.h"

namespace pelio {

void restoreArrangementAfterCrash(const ArrangementEvents& emit) {
  std::optional<SavedArrangement> saved = Arrangement::load();
  if (!saved) return;
  // Virtual displays of the crashed agent are gone with it; their places
  // would only find a stranger's display of the same identity.
  plat::Dict result = Arrangement::restore(*saved, false);
  bool ok = Arrangement::matches(*saved);
  log("display arrangement from session " + saved->session + " (saved " + saved->saved +
      ") restored after an unclean end: " + jsonString(plat::Value(std::move(result))) +
      " matches=" + (ok ? "true" : "false"));
  if (emit) emit(kEventDisplayRestoredAfterCrash, plat::Dict{{"session", saved->session}, {"matches", ok}});
  // A file that still does not match stays for the next start to try again.
  if (ok) Arrangement::clear();
}

}  // namespace pelio
