// File ids as a user types them: the full 32 hexadecimal digits, or the
// first characters of one, as the tables show them. Every command that
// takes ids resolves them here, all before it changes anything.
#pragma once

#include <string>
#include <vector>

#include "tools/host/session.h"

namespace trellishost {

// The full ids of the files `words` name, from `first` on, in their order.
// A full id must name a file the library knows; a shorter text must be the
// start of exactly one id among the files the host can list (letters in
// any case). Files without labels are listed nowhere, so only their full
// id names them. When a word names no file or several, prints why on
// standard error and returns false; nothing has been changed then.
//
// In a one-shot command it configures the storage (openStore) only when
// the account's directory exists: without it no id can name a file, and the
// refusal creates nothing.
bool resolveIds(const Options& options, const std::vector<std::string>& words, size_t first,
                std::vector<std::string>& ids);

}  // namespace trellishost
