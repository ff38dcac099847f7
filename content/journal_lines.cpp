/*
 * Turns journal records into text lines and back. Writing goes through factsLine or changeLine,
 * which build their words with textWord and pathWord; reading splits a line with wordsAtSpaces,
 * picks the shape from the first word and the word count, and passes the rest to the matching
 * parsers. Escaping leaves no space or line feed inside a word, which is what lets a plain split
 * recover the fields, so a writer and its parser must change together.
 */
#include "content/journal_lines.h"

#include <charconv>
#include <vector>

#include "content/paths.h"
#include "foundation/strings.h"

using trellis::foundation::absolutePathOf;
using trellis::foundation::formatString;
using trellis::foundation::hexDigitValue;
using trellis::foundation::kUpperHexDigits;

namespace trellis::content {

namespace {

constexpr std::string_view kBegin = "begin";
constexpr std::string_view kBefore = "before";
constexpr std::string_view kAfter = "after";
constexpr std::string_view kMove = "move";
constexpr std::string_view kAside = "aside";
constexpr std::string_view kCommit = "commit";
constexpr std::string_view kRolledBack = "rolled-back";
constexpr std::string_view kNoRow = "-";

// --- Words

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative: it would pass the control-byte
    // test, and its shifted value would index outside the digit table.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '%') {
      out += '%';
      out += kUpperHexDigits[byte >> 4];
      out += kUpperHexDigits[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

bool unescape(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two digits must follow the "%". For "%4" i + 2 is 2 and the size is 2, so it is refused;
    // "%41" gives 4 * 16 + 1 = 65, the letter A. On false `out` keeps what was decoded so far.
    if (i + 2 >= text.size()) return false;
    const int high = hexDigitValue(text[i + 1]);
    const int low = hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

// The "=" keeps the word from being empty when the text is, so an empty path does not look like a
// doubled space, and a text "-" is written "=-", distinct from kNoRow.
std::string textWord(std::string_view text) {
  std::string word = "=";
  word += escape(text);
  return word;
}

bool parseTextWord(std::string_view word, std::string& text) {
  return !word.empty() && word[0] == '=' && unescape(word.substr(1), text);
}

// With the directory /db, the path "/db/content/a b" becomes "@content/a%20b", while a path
// outside it is written as a text word behind "=".
std::string pathWord(const std::string& directory, const std::string& path) {
  const std::string relative = relativePath(directory, path);
  if (relative.empty()) return textWord(absolutePathOf(path));
  std::string word = "@";
  word += escape(relative);
  return word;
}

// `inside` tells whether the path was recorded below the directory.
bool parsePathWord(const std::string& directory, std::string_view word, std::string& path,
                   bool& inside) {
  // An "@" with nothing behind it is refused, as it would name the directory itself. `inside`
  // follows the prefix alone: an "=" path counts as outside wherever it points.
  if (word.empty()) return false;
  inside = word[0] == '@';
  if (!inside) return parseTextWord(word, path);
  std::string relative;
  if (!unescape(word.substr(1), relative) || relative.empty()) return false;
  path = pathJoin(directory, relative);
  return true;
}

// The whole word must be the number: from_chars stops at the first character it cannot use, so
// "12x" leaves `rest` short of `end` and fails, and a value too large for the type comes back as
// an error.
template <typename Number>
bool parseNumber(std::string_view word, Number& value) {
  const char* end = word.data() + word.size();
  const auto [rest, error] = std::from_chars(word.data(), end, value);
  return error == std::errc() && rest == end && !word.empty();
}

// Gives one word for an absent row and two for a present one, which is why parseFacts tells them
// apart by the line's total of 3 or 4 words.
std::string factsWords(const RowFacts& facts) {
  if (!facts.exists) return std::string(kNoRow);
  return std::to_string(facts.state) + " " + textWord(facts.path);
}

std::string changeLine(const std::string& directory, const FileChange& change) {
  // The temporary strings live until the end of this full expression, so their c_str() pointers
  // stay valid during the call. A NUL in a name cannot cut "%s" short, because escape has written
  // it as "%00".
  return formatString(
      "%s %s %llu %llu %s %s\n",
      std::string(change.kind == FileChangeKind::Move ? kMove : kAside).c_str(),
      textWord(change.fileId).c_str(), static_cast<unsigned long long>(change.identity.device),
      static_cast<unsigned long long>(change.identity.inode),
      pathWord(directory, change.from).c_str(), pathWord(directory, change.to).c_str());
}

// The line's words at each single space, empty ones kept: a line with a
// doubled space or one at either end is none that a transaction writes, and
// is refused. (Not the words of foundation/words.h, which runs of blanks
// separate.)
std::vector<std::string_view> wordsAtSpaces(std::string_view line) {
  std::vector<std::string_view> words;
  size_t start = 0;
  // The bound includes line.size(), so an empty line yields one empty word and a trailing space
  // yields a last empty one; callers may thus read words[0] unchecked. "a  b" gives "a", "" and
  // "b". The words are views into the caller's line.
  while (start <= line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

bool parseFacts(const std::vector<std::string_view>& words, RowFacts& facts) {
  if (words.size() == 3 && words[2] == kNoRow) {
    facts = RowFacts();
    return true;
  }
  // Set before the remaining words are checked, so `facts` means something only when the result is
  // true.
  facts.exists = true;
  return words.size() == 4 && parseNumber(words[2], facts.state) &&
         parseTextWord(words[3], facts.path);
}

std::string factsLine(std::string_view mark, const std::string& fileId, const RowFacts& facts) {
  std::string line(mark);
  line.append(" ").append(textWord(fileId)).append(" ").append(factsWords(facts)).append("\n");
  return line;
}

std::string markLine(std::string_view mark) {
  std::string line(mark);
  line.append("\n");
  return line;
}

}  // namespace

// --- Lines

std::string journalBeginLine() { return markLine(kBegin); }

std::string journalBeforeLine(const std::string& fileId, const RowFacts& facts) {
  return factsLine(kBefore, fileId, facts);
}

std::string journalChangeLine(const std::string& databaseDirectory, const FileChange& change) {
  return changeLine(databaseDirectory, change);
}

std::string journalAfterLine(const std::string& fileId, const RowFacts& facts) {
  return factsLine(kAfter, fileId, facts);
}

std::string journalCommitLine() { return markLine(kCommit); }

std::string journalRolledBackLine() { return markLine(kRolledBack); }

bool parseJournalLine(const std::string& directory, std::string_view line, JournalLine& parsed) {
  const std::vector<std::string_view> words = wordsAtSpaces(line);
  const std::string_view word = words[0];
  // Clears what an earlier line left in a reused record. After a false return it may be partly
  // filled and must not be used.
  parsed = JournalLine();
  if (words.size() == 1 && (word == kBegin || word == kCommit || word == kRolledBack)) {
    parsed.kind = word == kBegin    ? JournalLine::Kind::Begin
                  : word == kCommit ? JournalLine::Kind::Commit
                                    : JournalLine::Kind::RolledBack;
    return true;
  }
  // Only the lower bound is tested here, enough to read words[1]; parseFacts then accepts exactly
  // 3 or 4 words.
  if ((word == kBefore || word == kAfter) && words.size() >= 3) {
    parsed.kind = word == kBefore ? JournalLine::Kind::Before : JournalLine::Kind::After;
    return parseTextWord(words[1], parsed.fileId) && parseFacts(words, parsed.facts);
  }
  if ((word == kMove || word == kAside) && words.size() == 6) {
    parsed.kind = JournalLine::Kind::Change;
    FileChange& change = parsed.change;
    change.kind = word == kMove ? FileChangeKind::Move : FileChangeKind::SetAside;
    bool fromInside = false;
    bool toInside = false;
    if (!parseTextWord(words[1], change.fileId) || !parseNumber(words[2], change.identity.device) ||
        !parseNumber(words[3], change.identity.inode) ||
        !parsePathWord(directory, words[4], change.from, fromInside) ||
        !parsePathWord(directory, words[5], change.to, toInside)) {
      return false;
    }
    // Every change goes into the database directory; a line that says
    // otherwise was not written by a transaction and moves nothing.
    return toInside;
  }
  return false;
}

}  // namespace trellis::content
