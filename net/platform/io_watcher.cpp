/*
 * Wraps a libev io watcher so that readiness reaches a std::function. The libev callback finds its
 * Impl through the watcher's data pointer and stops exceptions there.
 */
#include "net/platform/io_watcher.h"

#include <ev.h>

#include <exception>
#include <string>

#include "foundation/log.h"

using trellis::foundation::logError;

namespace trellisnet {

// The header spells these values out without including ev.h; this catches a mismatch at build
// time.
static_assert(IoWatcher::kRead == EV_READ && IoWatcher::kWrite == EV_WRITE);

// Lives on the heap because libev keeps pointers to the watcher while it is active.
struct IoWatcher::Impl {
  ev_io watcher;
  struct ev_loop* loop = nullptr;
  std::function<void(int)> callback;
};

IoWatcher::IoWatcher(std::function<void(int events)> callback) : impl_(std::make_unique<Impl>()) {
  impl_->callback = std::move(callback);
  ev_init(&impl_->watcher, [](struct ev_loop*, ev_io* watcher, int events) {
    // Nothing may unwind through libev's C frames.
    try {
      static_cast<Impl*>(watcher->data)->callback(events);
    } catch (const std::exception& e) {
      logError(std::string("I/O watcher callback failed: ") + e.what());
    } catch (...) {
      logError("I/O watcher callback failed: unknown exception");
    }
  });
  impl_->watcher.data = impl_.get();
}

IoWatcher::~IoWatcher() { stop(); }

void IoWatcher::start(struct ev_loop* loop, int fd, int events) {
  // libev forbids changing the descriptor or events of an active watcher, so it is stopped first.
  stop();
  impl_->loop = loop;
  ev_io_set(&impl_->watcher, fd, events);
  ev_io_start(loop, &impl_->watcher);
}

void IoWatcher::stop() {
  if (impl_->loop != nullptr && ev_is_active(&impl_->watcher)) {
    ev_io_stop(impl_->loop, &impl_->watcher);
  }
}

bool IoWatcher::isActive() const { return ev_is_active(&impl_->watcher); }

}  // namespace trellisnet
