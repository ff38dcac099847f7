// The exported content functions: convert the arguments, call the store,
// convert the result. Nothing thrown inside ever crosses into the host.
#include <cstdlib>
#include <exception>

#include "api/trellis.h"
#include "content/content_store.h"
#include "content/records.h"
#include "content/sync_hooks.h"
#include "foundation/log.h"
#include "foundation/strings.h"

namespace {

void logUnexpected(const char* function) {
  try {
    throw;
  } catch (const std::exception& e) {
    logError(formatString("%s: %s", function, e.what()));
  } catch (...) {
    logError(formatString("%s: unknown exception", function));
  }
}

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
  try {
    if (!ContentStore::instance().configure(
            stringFromText(root), stringFromText(account), stringFromText(tempDir),
            vectorFromStringArray(nAgeLabels, ageLabels), vectorFromInt64Array(nAges, ageSeconds),
            vectorFromStringArray(nSizeLabels, sizeLabels), maxOverallSize,
            autoDownloadSizeLimit)) {
      return;
    }
    syncHooks().setMeteredSizeLimit(meteredSizeLimit);
  } catch (...) {
    logUnexpected("trellis_configure");
  }
}

extern "C" TRELLIS_EXPORT int64_t trellis_getOverallSize(void) {
  try {
    return ContentStore::instance().getOverallSize();
  } catch (...) {
    logUnexpected("trellis_getOverallSize");
    return 0;
  }
}

// --- Labels

extern "C" TRELLIS_EXPORT StringArray trellis_getAllLabels(void) {
  try {
    return toStringArray(ContentStore::instance().getAllLabels());
  } catch (...) {
    logUnexpected("trellis_getAllLabels");
    return emptyStringArray();
  }
}

extern "C" TRELLIS_EXPORT StringArray trellis_getLabels(const char* id) {
  try {
    return toStringArray(ContentStore::instance().getLabels(stringFromText(id)));
  } catch (...) {
    logUnexpected("trellis_getLabels");
    return emptyStringArray();
  }
}

extern "C" TRELLIS_EXPORT StringArray trellis_getSelectedLabelsFor(int32_t count,
                                                                   const char** ids) {
  try {
    return toStringArray(
        ContentStore::instance().getSelectedLabelsFor(vectorFromStringArray(count, ids)));
  } catch (...) {
    logUnexpected("trellis_getSelectedLabelsFor");
    return emptyStringArray();
  }
}

// --- Label administration

extern "C" TRELLIS_EXPORT void trellis_createLabel(const char* label) {
  try {
    ContentStore::instance().createLabel(stringFromText(label));
  } catch (...) {
    logUnexpected("trellis_createLabel");
  }
}

extern "C" TRELLIS_EXPORT void trellis_createLabels(int32_t count, const char** labels) {
  try {
    ContentStore::instance().createLabels(vectorFromStringArray(count, labels));
  } catch (...) {
    logUnexpected("trellis_createLabels");
  }
}

extern "C" TRELLIS_EXPORT void trellis_deleteLabel(const char* label) {
  try {
    ContentStore::instance().deleteLabel(stringFromText(label));
  } catch (...) {
    logUnexpected("trellis_deleteLabel");
  }
}

extern "C" TRELLIS_EXPORT void trellis_moveLabel(const char* from, const char* to) {
  try {
    ContentStore::instance().moveLabel(stringFromText(from), stringFromText(to));
  } catch (...) {
    logUnexpected("trellis_moveLabel");
  }
}

extern "C" TRELLIS_EXPORT void trellis_renameLabel(const char* label, const char* newName) {
  try {
    ContentStore::instance().renameLabel(stringFromText(label), stringFromText(newName));
  } catch (...) {
    logUnexpected("trellis_renameLabel");
  }
}

// --- Renaming and redating files

extern "C" TRELLIS_EXPORT void trellis_renameFile(const char* id, const char* newName,
                                                  const char* newExtension) {
  try {
    ContentStore::instance().renameFile(stringFromText(id), stringFromText(newName),
                                        stringFromText(newExtension));
  } catch (...) {
    logUnexpected("trellis_renameFile");
  }
}

extern "C" TRELLIS_EXPORT void trellis_redateFiles(int32_t n, const char** ids, int64_t ftime) {
  try {
    ContentStore::instance().redateFiles(vectorFromStringArray(n, ids), ftime);
  } catch (...) {
    logUnexpected("trellis_redateFiles");
  }
}

// --- Files

extern "C" TRELLIS_EXPORT char* trellis_addFile(const char* sourcePath, const char* name,
                                                const char* extension) {
  try {
    return toCString(ContentStore::instance().addFile(
        stringFromText(sourcePath), stringFromText(name), stringFromText(extension)));
  } catch (...) {
    logUnexpected("trellis_addFile");
    try {
      return toCString(std::string());
    } catch (...) {
      return nullptr;
    }
  }
}

extern "C" TRELLIS_EXPORT FileInfoArray trellis_addFiles(int32_t nPaths, const char** paths,
                                                         int32_t nNames, const char** names,
                                                         int32_t nExtensions,
                                                         const char** extensions) {
  try {
    return toFileInfoArray(ContentStore::instance().addFiles(
        vectorFromStringArray(nPaths, paths), vectorFromStringArray(nNames, names),
        vectorFromStringArray(nExtensions, extensions)));
  } catch (...) {
    logUnexpected("trellis_addFiles");
    return emptyFileInfoArray();
  }
}

extern "C" TRELLIS_EXPORT FileInfo trellis_getContentFileInfo(const char* id) {
  try {
    return toFileInfo(ContentStore::instance().getContentFileInfo(stringFromText(id)));
  } catch (...) {
    logUnexpected("trellis_getContentFileInfo");
    return emptyFileInfo(stringFromText(id));
  }
}

extern "C" TRELLIS_EXPORT FileInfoArray trellis_listAllContentFilesMatching(const char* label,
                                                                            const char* query,
                                                                            int32_t maxCount) {
  try {
    return toFileInfoArray(ContentStore::instance().listAllContentFilesMatching(
        stringFromText(label), stringFromText(query), static_cast<uint32_t>(maxCount)));
  } catch (...) {
    logUnexpected("trellis_listAllContentFilesMatching");
    return emptyFileInfoArray();
  }
}

extern "C" TRELLIS_EXPORT bool trellis_isContentFileMatching(const char* id, const char* label,
                                                             const char* query) {
  try {
    return ContentStore::instance().isContentFileMatching(stringFromText(id), stringFromText(label),
                                                          stringFromText(query));
  } catch (...) {
    logUnexpected("trellis_isContentFileMatching");
    return false;
  }
}

// --- Storage: shrinking, unshrinking and external changes

extern "C" TRELLIS_EXPORT bool trellis_shrink(void) {
  try {
    return ContentStore::instance().shrink();
  } catch (...) {
    logUnexpected("trellis_shrink");
    return false;
  }
}

extern "C" TRELLIS_EXPORT bool trellis_unshrink(void) {
  try {
    return ContentStore::instance().unshrink();
  } catch (...) {
    logUnexpected("trellis_unshrink");
    return false;
  }
}

extern "C" TRELLIS_EXPORT bool trellis_shrinkLabel(const char* label) {
  try {
    return ContentStore::instance().shrinkLabel(stringFromText(label));
  } catch (...) {
    logUnexpected("trellis_shrinkLabel");
    return false;
  }
}

extern "C" TRELLIS_EXPORT void trellis_forceUnload(int32_t count, const char** ids) {
  try {
    ContentStore::instance().forceUnload(vectorFromStringArray(count, ids));
  } catch (...) {
    logUnexpected("trellis_forceUnload");
  }
}

extern "C" TRELLIS_EXPORT bool trellis_checkIfExternallyModified(int32_t count,
                                                                 const char** paths) {
  try {
    return ContentStore::instance().checkIfExternallyModified(vectorFromStringArray(count, paths));
  } catch (...) {
    logUnexpected("trellis_checkIfExternallyModified");
    return false;
  }
}

// --- Labelling files

extern "C" TRELLIS_EXPORT void trellis_addLabel(int32_t count, const char** ids,
                                                const char* label) {
  try {
    ContentStore::instance().addLabel(vectorFromStringArray(count, ids), stringFromText(label));
  } catch (...) {
    logUnexpected("trellis_addLabel");
  }
}

extern "C" TRELLIS_EXPORT void trellis_removeLabel(int32_t count, const char** ids,
                                                   const char* label) {
  try {
    ContentStore::instance().removeLabel(vectorFromStringArray(count, ids), stringFromText(label));
  } catch (...) {
    logUnexpected("trellis_removeLabel");
  }
}

extern "C" TRELLIS_EXPORT void trellis_setLabels(const char* id, int32_t count,
                                                 const char** labels) {
  try {
    ContentStore::instance().setLabels(stringFromText(id), vectorFromStringArray(count, labels));
  } catch (...) {
    logUnexpected("trellis_setLabels");
  }
}

extern "C" TRELLIS_EXPORT void trellis_setFilesLabels(int32_t nIds, const char** ids,
                                                      int32_t nLists, const StringArray* lists) {
  try {
    ContentStore::instance().setFilesLabels(vectorFromStringArray(nIds, ids),
                                            vectorsFromStringArrays(nLists, lists));
  } catch (...) {
    logUnexpected("trellis_setFilesLabels");
  }
}
