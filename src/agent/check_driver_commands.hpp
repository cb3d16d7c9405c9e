#pragma once
// The driver check's command thread: every command the check gives runs here, one
// at a time, as on the vehicle's command worker, so the check sees a command that
// blocks while it is still inside the driver instead of being held by it. Private
// to the agent library.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace mission_adapters::agent::detail {

// What became of a command handed to the thread.
struct CommandOutcome {
  enum class Kind { returned, threw, inside };  // inside: still in the driver when the wait ended
  Kind kind = Kind::returned;
  std::chrono::steady_clock::duration took{};  // from the hand-over to its return (or to the wait's end)
  std::string error;                           // what it threw
};

// One thread running the calls handed to it. A call that never returns keeps the
// thread: the destructor then leaves it to end with the call, so each call must own
// what it uses except the driver (capture arguments by value).
class CommandThread {
  // state_->mutex guards call, running, handed, outcome and quit; state_->cv waits on them.
 public:
  using Clock = std::chrono::steady_clock;

  CommandThread() : state_(std::make_shared<State>()) {
    std::shared_ptr<State> state = state_;
    thread_ = std::thread([state] { spin(*state); });
  }
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // Joins the thread when no call is inside; otherwise leaves it running (detached)
  // until that call returns. Blocks only for the join of an idle thread.
  ~CommandThread() {
    bool busy = false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->quit = true;
      busy = state_->running;
    }
    state_->cv.notify_all();
    if (busy) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  // Hands `call` over and waits up to `wait` for it to return. Only while no call is
  // inside (busy() false). Blocks; from one thread (the check's) only.
  CommandOutcome run(std::function<void()> call, Clock::duration wait) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->call = std::move(call);
      state_->running = true;
      state_->handed = Clock::now();
    }
    state_->cv.notify_all();
    return await(wait);
  }

  // Waits up to `wait` more for the call inside to return. Blocks; the check's thread.
  CommandOutcome await(Clock::duration wait) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->cv.wait_for(lock, wait, [&] { return !state_->running; });
    if (state_->running) {
      CommandOutcome still;
      still.kind = CommandOutcome::Kind::inside;
      still.took = Clock::now() - state_->handed;
      return still;
    }
    return state_->outcome;
  }

  // True while a call is inside. Thread-safe; does not block.
  bool busy() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->running;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::function<void()> call;
    bool running = false;  // a call handed over and not returned
    Clock::time_point handed;
    CommandOutcome outcome;
    bool quit = false;
  };

  static void spin(State& s) {
    std::unique_lock<std::mutex> lock(s.mutex);
    while (true) {
      s.cv.wait(lock, [&] { return s.quit || static_cast<bool>(s.call); });
      if (!s.call) return;
      std::function<void()> call = std::move(s.call);
      s.call = nullptr;
      lock.unlock();
      CommandOutcome o;
      try {
        call();
      } catch (const std::exception& e) {
        o.kind = CommandOutcome::Kind::threw;
        o.error = e.what();
      } catch (...) {
        o.kind = CommandOutcome::Kind::threw;
        o.error = "an exception that is not a std::exception";
      }
      call = nullptr;  // its captures go with the lock released
      lock.lock();
      o.took = Clock::now() - s.handed;
      s.outcome = o;
      s.running = false;
      lock.unlock();
      s.cv.notify_all();
      lock.lock();
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace mission_adapters::agent::detail
