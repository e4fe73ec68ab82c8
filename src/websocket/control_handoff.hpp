#pragma once
// Takes the control subscription's events off the control task's thread for local matching: the
// tap only copies each event into a list under a mutex and, when the matching thread is not due
// to run already, posts it one drain; that thread then handles whatever has gathered, in the
// reader's order. So matching, checking and framing never delay the control task, and under load
// one post carries many events.
#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/redis/client.hpp"

namespace realtime::websocket {

class ControlHandOff final : public redis::QueueTap {
 public:
  struct Item {
    enum class Kind { Event, Up, Down };
    Kind kind = Kind::Event;
    redis::Message msg;    // Event
    std::string why;       // Down
    uint64_t lastSeq = 0;  // Up
  };
  // On the matching thread, for each item in order.
  using Handler = std::function<void(Item&)>;

  explicit ControlHandOff(Handler handler)
      : handler_(std::move(handler)), guard_(boost::asio::make_work_guard(ctx_)), thread_([this] {
          pthread_setname_np(pthread_self(), "local-match");
          ctx_.run();
        }) {}
  ~ControlHandOff() override {
    guard_.reset();
    ctx_.stop();
    thread_.join();
  }

  // Built member by member: g++ 12 at -O3 takes a braced Item with an empty Message for one
  // that may be used uninitialized.
  void Queued(const redis::Message& msg) override {
    Item item;
    item.msg = msg;
    enqueue(std::move(item));
  }
  void Up(uint64_t lastSeq) override {
    Item item;
    item.kind = Item::Kind::Up;
    item.lastSeq = lastSeq;
    enqueue(std::move(item));
  }
  void Down(const std::string& why) override {
    Item item;
    item.kind = Item::Kind::Down;
    item.why = why;
    enqueue(std::move(item));
  }

 private:
  void enqueue(Item item) {
    bool post = false;
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(item));
      post = !scheduled_;
      scheduled_ = true;
    }
    if (post) boost::asio::post(ctx_, [this] { drain(); });
  }

  void drain() {
    {
      std::lock_guard lock(mu_);
      draining_.swap(pending_);
      scheduled_ = false;
    }
    for (auto& item : draining_) handler_(item);
    draining_.clear();
  }

  Handler handler_;
  std::mutex mu_;
  std::vector<Item> pending_;   // under mu_
  bool scheduled_ = false;      // under mu_: a drain is posted and has not taken pending_ yet
  std::vector<Item> draining_;  // on the matching thread
  boost::asio::io_context ctx_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace realtime::websocket
