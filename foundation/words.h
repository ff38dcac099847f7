// The words of a line of text, for what reads lines a person or another
// program wrote (the host program's commands, the benchmarks' lab and
// /proc lines). Header-only, so that programs that link no layer of the
// library, or only its shared library, use it too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trellis::foundation {

enum class WordQuotes {
  Plain,  // a quote is a character like any other
  Keep,   // a "double-quoted" stretch keeps its blanks inside one word and loses
          // its quotes; "" is an empty word
};

// Runs of blanks (space, tab, CR, LF, vertical tab, form feed) separate the
// words; blanks at either end give none. An unterminated quote runs to the
// end of the line.
inline std::vector<std::string> splitWords(std::string_view line,
                                           WordQuotes quotes = WordQuotes::Plain) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (const char c : line) {
    if (quotes == WordQuotes::Keep && c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted &&
               (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f')) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

}  // namespace trellis::foundation
