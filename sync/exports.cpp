// The exported sync functions: call the engine, convert the result. Each
// body runs through guardExport, so nothing thrown inside ever crosses into
// the host; the fallback is the export's failure result.
#include "api/trellis.h"
#include "content/records.h"
#include "foundation/export_guard.h"
#include "sync/sync_service.h"

extern "C" TRELLIS_EXPORT StringArray trellis_continueSync(void) {
  return guardExport(
      __func__, [] { return toStringArray(SyncService::instance().continueSync()); },
      emptyStringArray);
}
