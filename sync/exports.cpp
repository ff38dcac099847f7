// The exported sync functions: call the engine, convert the result. Each
// body runs through guardExport, so nothing thrown inside ever crosses into
// the host; the fallback is the export's failure result.
#include "api/trellis.h"
#include "content/records.h"
#include "foundation/export_guard.h"
#include "sync/sync_service.h"

using trellis::foundation::guardExport;

using trellis::content::emptyStringArray;
using trellis::content::toStringArray;
using trellis::content::vectorFromStringArray;

using trellis::sync::SyncService;

extern "C" TRELLIS_EXPORT StringArray trellis_continueSync(void) {
  return guardExport(
      __func__, [] { return toStringArray(SyncService::instance().continueSync()); },
      emptyStringArray);
}

extern "C" TRELLIS_EXPORT void trellis_forceSync(void) {
  guardExport(__func__, [] { SyncService::instance().forceSync(); });
}

extern "C" TRELLIS_EXPORT void trellis_forceDownload(int32_t count, const char** ids) {
  guardExport(__func__,
              [&] { SyncService::instance().forceDownload(vectorFromStringArray(count, ids)); });
}

extern "C" TRELLIS_EXPORT bool trellis_isSyncingPendingFiles(void) {
  return guardExport(
      __func__, [] { return SyncService::instance().isSyncingPendingFiles(); }, false);
}
