// The temporary files of the incoming directory: files and long messages
// being received, and long messages being sent, each under a name of its
// own that no other file there bears.
//
// A process that ends in the middle of a transfer leaves its temporary files
// behind; the network service removes them before it starts
// (removeLeftoverTempFiles), and the sync engine recognises a received file
// by its name (isTempFileName) before it deletes one it could not place.
//
// Any thread; nothing here keeps state.
#pragma once

#include <string>

#include "foundation/file_handle.h"

namespace trellisnet {

// `directory`/prefix + 32 random hexadecimal digits + suffix.
std::string makeUniqueTempPath(const std::string& directory, const std::string& prefix,
                               const std::string& suffix);

// The temporary files of the incoming directory (files and long messages
// being received or sent) are makeUniqueTempPath(directory, "",
// kTempFileSuffix), created exclusively with kTempFileMode.
constexpr char kTempFileSuffix[] = ".tmp";
constexpr int kTempFileMode = 0600;

// Whether a file name is one such a temporary file bears: 32 uppercase
// hexadecimal digits and kTempFileSuffix.
bool isTempFileName(const std::string& name);

// Deletes the regular files directly in `directory` whose names are those of
// temporary files: what a process that ended in the middle of a transfer
// left. Nothing else is touched (no directory, link, or file below it).
// Returns how many went; failures are logged.
int removeLeftoverTempFiles(const std::string& directory);

// Closes an open handle; true when it was closed already or the close
// succeeded.
bool closeIfOpen(trellis::foundation::FileHandle& file);

}  // namespace trellisnet
