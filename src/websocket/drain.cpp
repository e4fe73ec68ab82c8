/*
 * Carries the process from its first stop signal to its exit. The work goes out to the workers as
 * posts and comes back to the main context as counts, and closes are spread only after the last
 * worker has answered, because the numbering needs the total. Pending handlers hold the shared
 * Drain object, which has no other owner. The process ends by whichever comes first: nothing left
 * to wait for, the deadline, or another signal.
 */
#include "src/websocket/drain.hpp"

#include <csignal>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "lib/base/exception_text.hpp"
#include "lib/base/time_format.hpp"
#include "src/log/log.hpp"
#include "src/metrics/readiness.hpp"
#include "src/services/redis_control.hpp"
#include "src/websocket/close_owner.hpp"

namespace realtime::websocket {

namespace {

namespace asio = boost::asio;

// Everything here runs on the main I/O context; the workers answer by posting to it.
class Drain : public std::enable_shared_from_this<Drain> {
 public:
  Drain(asio::io_context& ioc, std::chrono::milliseconds drain, std::vector<DrainWorker> workers,
        std::function<void()> stopAccepting)
      : ioc_(ioc),
        drain_(std::max(drain, std::chrono::milliseconds(0))),
        workers_(std::move(workers)),
        stopAccepting_(std::move(stopAccepting)),
        signals_(ioc, SIGTERM, SIGINT),
        deadline_(ioc) {}

  // Separate from the constructor because shared_from_this() needs an object that a shared_ptr
  // already owns.
  void Install() {
    signals_.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int) {
      if (!ec) self->begin();
    });
  }

 private:
  void begin() {
    metrics::SetDraining(true);
    stopAccepting_();
    // An async_wait delivers one signal only, so it is armed again here, now leading to
    // cutShort().
    signals_.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int signal) {
      if (!ec) self->cutShort(signal);
    });
    // A failed hand-over also sets handedOver_, so it cannot hold up the exit until the deadline.
    asio::co_spawn(ioc_, services::HandOverUpdaterLease(), [self = shared_from_this()](std::exception_ptr e) {
      if (e) log::Errorf("Updater lease hand-over failed: {}", text::ExceptionText(e));
      self->handedOver_ = true;
      self->check();
    });
    deadline_.expires_after(drain_);
    deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->finish();
    });
    start_ = std::chrono::steady_clock::now();
    for (size_t i = 0; i < workers_.size(); ++i) {
      asio::post(workers_[i].executor, [self = shared_from_this(), registry = workers_[i].registry, i] {
        // The idle callback runs on the worker, possibly inside this call, so its check() can
        // reach the main context before started() does; check() then returns because answered_ is
        // still short.
        auto counts = registry->Drain([self] { asio::post(self->ioc_, [self] { self->check(); }); });
        asio::post(self->ioc_, [self, counts, i] { self->started(i, counts); });
      });
    }
  }

  // Once every worker has told its counts, the live views are numbered across the workers and
  // their closes spread over the drain.
  void started(size_t worker, ConnectionRegistry::DrainStart counts) {
    liveOf_[worker] = counts.live;
    live_ += counts.live;
    pending_ += counts.pending;
    if (++answered_ < workers_.size()) return;
    log::Infof("Draining: {} connection(s) with a live view to close over {}, {} pending closed at once",
               live_, text::DurationText(drain_), pending_);
    // The last close is given the time a client has to answer it before the deadline.
    const auto window = drain_ - std::min<std::chrono::steady_clock::duration>(kCloseAnswerWait, drain_ / 4);
    // Live counts of 3, 0 and 2 give a total of 5: the first worker starts at 0, the second gets
    // no post, and the third starts at 3.
    size_t first = 0;
    for (size_t i = 0; i < workers_.size(); ++i) {
      const size_t n = liveOf_[i];
      if (n != 0) {
        asio::post(workers_[i].executor,
                   [registry = workers_[i].registry, start = start_, window, first, total = live_] {
                     registry->CloseSpread(start, window, first, total);
                   });
      }
      first += n;
    }
    // Idle reports that came before the last answer were turned away, and may not be repeated;
    // without this call an already empty instance would wait for the deadline.
    check();
  }

  uint64_t left() const {
    uint64_t n = 0;
    for (const DrainWorker& worker : workers_) n += worker.registry->tasks();
    return n;
  }
  uint64_t closed() const {
    uint64_t n = 0;
    for (const DrainWorker& worker : workers_) n += worker.registry->ended();
    return n;
  }

  void check() {
    if (answered_ < workers_.size() || !handedOver_ || left() != 0) return;
    log::Infof("Drained: {} connection(s) closed, none left", closed());
    // Skips destructors and exit handlers, so the worker threads need not be stopped or joined
    // first.
    std::_Exit(0);
  }

  // Exits with 0 even when connections remain or the lease hand-over is unfinished.
  void finish() {
    log::Infof("Drained: {} connection(s) closed, {} left at the deadline", closed(), left());
    std::_Exit(0);
  }

  void cutShort(int signal) {
    log::Infof("Drain cut short by a second signal: {} connection(s) left", left());
    boost::system::error_code ignored;
    signals_.clear(ignored);
    // Raising the signal under its default action lets the parent see a death by signal instead of
    // an exit status.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::_Exit(128 + signal);  // not reached: the default action of both signals ends the process
  }

  asio::io_context& ioc_;
  std::chrono::milliseconds drain_;
  std::vector<DrainWorker> workers_;
  std::function<void()> stopAccepting_;
  asio::signal_set signals_;
  asio::steady_timer deadline_;
  std::chrono::steady_clock::time_point start_{};
  // Sized from workers_, which must stay declared above it, since members are initialized in
  // declaration order.
  std::vector<size_t> liveOf_ = std::vector<size_t>(workers_.size());
  size_t answered_ = 0;
  size_t live_ = 0;
  uint64_t pending_ = 0;
  bool handedOver_ = false;
};

}  // namespace

void DrainOnSignal(asio::io_context& ioc, std::chrono::milliseconds drain, std::vector<DrainWorker> workers,
                   std::function<void()> stopAccepting) {
  std::make_shared<Drain>(ioc, drain, std::move(workers), std::move(stopAccepting))->Install();
}

}  // namespace realtime::websocket
