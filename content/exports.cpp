// The exported content functions: convert the arguments, call the store,
// convert the result. Each body runs through guardExport, so nothing thrown
// inside ever crosses into the host; the fallback is the export's failure
// result.
#include <cstdlib>

#include "api/trellis.h"
#include "content/content_store.h"
#include "content/records.h"
#include "content/sync_hooks.h"
#include "foundation/export_guard.h"

using trellis::foundation::guardExport;

using trellis::content::ContentStore;
using trellis::content::emptyFileInfo;
using trellis::content::emptyFileInfoArray;
using trellis::content::emptyStringArray;
using trellis::content::emptyText;
using trellis::content::freeFileInfo;
using trellis::content::freeFileInfoArray;
using trellis::content::freeStringArray;
using trellis::content::stringFromText;
using trellis::content::syncHooks;
using trellis::content::toCString;
using trellis::content::toFileInfo;
using trellis::content::toFileInfoArray;
using trellis::content::toStringArray;
using trellis::content::vectorFromInt64Array;
using trellis::content::vectorFromStringArray;
using trellis::content::vectorsFromStringArrays;

namespace {

ContentStore& store() { return ContentStore::instance(); }

}  // namespace

// --- Release functions

extern "C" TRELLIS_EXPORT void releaseString(char* text) { std::free(text); }

extern "C" TRELLIS_EXPORT void releaseStringArray(int32_t count, char** items) {
  freeStringArray(count, items);
}

extern "C" TRELLIS_EXPORT void releaseFileInfo(FileInfo info) { freeFileInfo(info); }

extern "C" TRELLIS_EXPORT void releaseFileInfoArray(int32_t count, FileInfo* items) {
  freeFileInfoArray(count, items);
}

// --- Configuration and size

extern "C" TRELLIS_EXPORT void trellis_configure(const char* root, const char* account,
                                                 const char* tempDir, int32_t nAgeLabels,
                                                 const char** ageLabels, int32_t nAges,
                                                 const int64_t* ageSeconds, int32_t nSizeLabels,
                                                 const char** sizeLabels, int64_t maxOverallSize,
                                                 int64_t meteredSizeLimit,
                                                 int64_t autoDownloadSizeLimit) {
  guardExport(__func__, [&] {
    if (!store().configure(stringFromText(root), stringFromText(account), stringFromText(tempDir),
                           vectorFromStringArray(nAgeLabels, ageLabels),
                           vectorFromInt64Array(nAges, ageSeconds),
                           vectorFromStringArray(nSizeLabels, sizeLabels), maxOverallSize,
                           autoDownloadSizeLimit)) {
      return;
    }
    syncHooks().setMeteredSizeLimit(meteredSizeLimit);
  });
}

extern "C" TRELLIS_EXPORT int64_t trellis_getOverallSize(void) {
  return guardExport(
      __func__, [] { return store().getOverallSize(); }, int64_t{0});
}

// --- Labels

extern "C" TRELLIS_EXPORT StringArray trellis_getAllLabels(void) {
  return guardExport(
      __func__, [] { return toStringArray(store().getAllLabels()); }, emptyStringArray);
}

extern "C" TRELLIS_EXPORT StringArray trellis_getLabels(const char* id) {
  return guardExport(
      __func__, [&] { return toStringArray(store().getLabels(stringFromText(id))); },
      emptyStringArray);
}

extern "C" TRELLIS_EXPORT StringArray trellis_getSelectedLabelsFor(int32_t count,
                                                                   const char** ids) {
  return guardExport(
      __func__,
      [&] {
        return toStringArray(store().getSelectedLabelsFor(vectorFromStringArray(count, ids)));
      },
      emptyStringArray);
}

// --- Label administration

extern "C" TRELLIS_EXPORT void trellis_createLabel(const char* label) {
  guardExport(__func__, [&] { store().createLabel(stringFromText(label)); });
}

extern "C" TRELLIS_EXPORT void trellis_createLabels(int32_t count, const char** labels) {
  guardExport(__func__, [&] { store().createLabels(vectorFromStringArray(count, labels)); });
}

extern "C" TRELLIS_EXPORT void trellis_deleteLabel(const char* label) {
  guardExport(__func__, [&] { store().deleteLabel(stringFromText(label)); });
}

extern "C" TRELLIS_EXPORT void trellis_moveLabel(const char* from, const char* to) {
  guardExport(__func__, [&] { store().moveLabel(stringFromText(from), stringFromText(to)); });
}

extern "C" TRELLIS_EXPORT void trellis_renameLabel(const char* label, const char* newName) {
  guardExport(__func__,
              [&] { store().renameLabel(stringFromText(label), stringFromText(newName)); });
}

// --- Renaming and redating files

extern "C" TRELLIS_EXPORT void trellis_renameFile(const char* id, const char* newName,
                                                  const char* newExtension) {
  guardExport(__func__, [&] {
    store().renameFile(stringFromText(id), stringFromText(newName), stringFromText(newExtension));
  });
}

extern "C" TRELLIS_EXPORT void trellis_redateFiles(int32_t n, const char** ids, int64_t ftime) {
  guardExport(__func__, [&] { store().redateFiles(vectorFromStringArray(n, ids), ftime); });
}

// --- Files

extern "C" TRELLIS_EXPORT char* trellis_addFile(const char* sourcePath, const char* name,
                                                const char* extension) {
  return guardExport(
      __func__,
      [&] {
        return toCString(store().addFile(stringFromText(sourcePath), stringFromText(name),
                                         stringFromText(extension)));
      },
      emptyText);
}

extern "C" TRELLIS_EXPORT FileInfoArray trellis_addFiles(int32_t nPaths, const char** paths,
                                                         int32_t nNames, const char** names,
                                                         int32_t nExtensions,
                                                         const char** extensions) {
  return guardExport(
      __func__,
      [&] {
        return toFileInfoArray(store().addFiles(vectorFromStringArray(nPaths, paths),
                                                vectorFromStringArray(nNames, names),
                                                vectorFromStringArray(nExtensions, extensions)));
      },
      emptyFileInfoArray);
}

extern "C" TRELLIS_EXPORT FileInfo trellis_getContentFileInfo(const char* id) {
  return guardExport(
      __func__, [&] { return toFileInfo(store().getContentFileInfo(stringFromText(id))); },
      [id]() noexcept { return emptyFileInfo(id); });
}

extern "C" TRELLIS_EXPORT FileInfoArray trellis_listAllContentFilesMatching(const char* label,
                                                                            const char* query,
                                                                            int32_t maxCount) {
  return guardExport(
      __func__,
      [&] {
        return toFileInfoArray(store().listAllContentFilesMatching(
            stringFromText(label), stringFromText(query), static_cast<uint32_t>(maxCount)));
      },
      emptyFileInfoArray);
}

extern "C" TRELLIS_EXPORT bool trellis_isContentFileMatching(const char* id, const char* label,
                                                             const char* query) {
  return guardExport(
      __func__,
      [&] {
        return store().isContentFileMatching(stringFromText(id), stringFromText(label),
                                             stringFromText(query));
      },
      false);
}

// --- Storage: shrinking, unshrinking and external changes

extern "C" TRELLIS_EXPORT bool trellis_shrink(void) {
  return guardExport(
      __func__, [] { return store().shrink(); }, false);
}

extern "C" TRELLIS_EXPORT bool trellis_unshrink(void) {
  return guardExport(
      __func__, [] { return store().unshrink(); }, false);
}

extern "C" TRELLIS_EXPORT bool trellis_shrinkLabel(const char* label) {
  return guardExport(
      __func__, [&] { return store().shrinkLabel(stringFromText(label)); }, false);
}

extern "C" TRELLIS_EXPORT void trellis_forceUnload(int32_t count, const char** ids) {
  guardExport(__func__, [&] { store().forceUnload(vectorFromStringArray(count, ids)); });
}

extern "C" TRELLIS_EXPORT bool trellis_checkIfExternallyModified(int32_t count,
                                                                 const char** paths) {
  return guardExport(
      __func__,
      [&] { return store().checkIfExternallyModified(vectorFromStringArray(count, paths)); },
      false);
}

// --- Labelling files

extern "C" TRELLIS_EXPORT void trellis_addLabel(int32_t count, const char** ids,
                                                const char* label) {
  guardExport(__func__,
              [&] { store().addLabel(vectorFromStringArray(count, ids), stringFromText(label)); });
}

extern "C" TRELLIS_EXPORT void trellis_removeLabel(int32_t count, const char** ids,
                                                   const char* label) {
  guardExport(__func__, [&] {
    store().removeLabel(vectorFromStringArray(count, ids), stringFromText(label));
  });
}

extern "C" TRELLIS_EXPORT void trellis_setLabels(const char* id, int32_t count,
                                                 const char** labels) {
  guardExport(__func__,
              [&] { store().setLabels(stringFromText(id), vectorFromStringArray(count, labels)); });
}

extern "C" TRELLIS_EXPORT void trellis_setFilesLabels(int32_t nIds, const char** ids,
                                                      int32_t nLists, const StringArray* lists) {
  guardExport(__func__, [&] {
    store().setFilesLabels(vectorFromStringArray(nIds, ids),
                           vectorsFromStringArrays(nLists, lists));
  });
}
