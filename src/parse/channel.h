// A bounded multi-producer, multi-consumer channel of `capacity` values. Slots are allocated as values
// arrive (not all up front), so a huge capacity costs nothing until it is used. A send waits while the channel is full; it fails (handing the value back) once
// no receiver is left. A receive waits while the channel is empty; it ends once the channel is empty
// and no sender is left. When the last receiver goes, the buffered values are released at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace lum {

template <class T>
class Channel {
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::mutex m;
    std::condition_variable not_empty, not_full;
    std::size_t capacity;
    std::deque<T> values;
    std::size_t senders = 0, receivers = 0;
  };

 public:
  class Sender;
  class Receiver;

  // Both ends of a new channel with `capacity` (at least 1) slots.
  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto s = std::make_shared<State>(capacity ? capacity : 1);
    s->senders = 1;
    s->receivers = 1;
    return {Sender(s), Receiver(s)};
  }

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o) : s_(o.s_) {
      if (s_) {
        std::lock_guard l(s_->m);
        ++s_->senders;
      }
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        reset();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    Sender& operator=(const Sender&) = delete;
    ~Sender() { reset(); }

    // nullopt when sent; the value back when no receiver is left.
    std::optional<T> send(T value) {
      std::unique_lock l(s_->m);
      s_->not_full.wait(l, [&] { return s_->receivers == 0 || s_->values.size() < s_->capacity; });
      if (s_->receivers == 0) return std::optional<T>(std::move(value));
      s_->values.push_back(std::move(value));
      l.unlock();
      s_->not_empty.notify_one();
      return std::nullopt;
    }

    void reset() {
      if (!s_) return;
      {
        std::lock_guard l(s_->m);
        if (--s_->senders == 0) s_->not_empty.notify_all();
      }
      s_.reset();
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  enum class TryStatus { Value, Empty, Ended };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        reset();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // Waits for the next value; nullopt once the channel is empty and has no sender.
    std::optional<T> recv() {
      std::unique_lock l(s_->m);
      s_->not_empty.wait(l, [&] { return !s_->values.empty() || s_->senders == 0; });
      return take(l);
    }

    // Waits at most `timeout` for the next value. `status` tells a value, the end, or Empty when the
    // time ran out first.
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, TryStatus* status) {
      std::unique_lock l(s_->m);
      s_->not_empty.wait_for(l, timeout, [&] { return !s_->values.empty() || s_->senders == 0; });
      *status = !s_->values.empty() ? TryStatus::Value : s_->senders == 0 ? TryStatus::Ended : TryStatus::Empty;
      return take(l);
    }

    // The next value without waiting.
    std::optional<T> try_recv(TryStatus* status = nullptr) {
      std::unique_lock l(s_->m);
      if (status)
        *status = !s_->values.empty() ? TryStatus::Value : s_->senders == 0 ? TryStatus::Ended : TryStatus::Empty;
      return take(l);
    }

    // Drops this end; the last receiver releases every buffered value and fails later sends.
    void reset() {
      if (!s_) return;
      std::deque<T> dropped;
      {
        std::lock_guard l(s_->m);
        if (--s_->receivers == 0) {
          dropped.swap(s_->values);
          s_->not_full.notify_all();
        }
      }
      dropped.clear();  // released outside the lock
      s_.reset();
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::optional<T> take(std::unique_lock<std::mutex>& l) {
      if (s_->values.empty()) return std::nullopt;
      std::optional<T> v(std::move(s_->values.front()));
      s_->values.pop_front();
      l.unlock();
      s_->not_full.notify_one();
      return v;
    }
    std::shared_ptr<State> s_;
  };
};

}  // namespace lum
