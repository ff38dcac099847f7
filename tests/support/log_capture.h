// Test helper: collects the library's log lines while it is alive.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/log.h"

// Registers itself as the log sink and appends each received line to a list guarded by a mutex, so
// one thread may log while another reads. Readers get copies or counts made under the lock, not
// references into the list.
class LogCapture {
 public:
  struct Line {
    int32_t level;
    std::string text;
  };

  LogCapture() { trellis::foundation::setLogSink(this, &LogCapture::receive); }
  // Clears the sink rather than putting back an earlier one, so captures do not nest.
  ~LogCapture() { trellis::foundation::setLogSink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // Lines of the given level whose text contains `fragment`.
  size_t count(int32_t level, const std::string& fragment = std::string()) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Line& line : lines_) {
      // The level must match exactly; the default empty fragment is found in every text.
      if (line.level == level && line.text.find(fragment) != std::string::npos) ++n;
    }
    return n;
  }
  size_t errors(const std::string& fragment = std::string()) const {
    // No lock here: count() takes the mutex, which is not recursive.
    return count(TRELLIS_LOG_ERROR, fragment);
  }

  // The texts of the lines of one level, in order.
  std::vector<std::string> texts(int32_t level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> result;
    for (const Line& line : lines_) {
      if (line.level == level) result.push_back(line.text);
    }
    return result;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  static void receive(void* context, int32_t level, const char* text) {
    auto* self = static_cast<LogCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Copies the text, so the caller's buffer need not outlive this call.
    self->lines_.push_back({level, text});
  }

  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};
