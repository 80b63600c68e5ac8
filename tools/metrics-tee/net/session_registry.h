// The connections a server holds, by when each last became idle, so that
// admitting one and choosing one to close for it cost O(1).

#ifndef VOREL_METRICS_TOOLS_METRICS_TEE_NET_SESSION_REGISTRY_H_
#define VOREL_METRICS_TOOLS_METRICS_TEE_NET_SESSION_REGISTRY_H_

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace metrics_tee {

class Connection;

// Every connection open is in one of three lists: busy (reading or
// answering a request), idle (waiting for a request or a handshake), in
// the order each became so, and evicted (told to close, not yet gone). A
// connection leaves its list in its destructor, under the mutex, so that
// the plain pointer is good while the mutex is held; the weak pointer is
// locked only for the few acted on, and released after the mutex, since
// the last owner of a connection destroys it.
class SessionRegistry {
 public:
  enum class State { busy, idle, evicted };
  struct Entry {
    Connection* session = nullptr;
    std::weak_ptr<Connection> owner;
    State state = State::busy;
    bool claimed = false;  // by the connection made for it
  };
  using Position = std::list<Entry>::iterator;

  // The mutex of the three lists: the members below that say so need it
  // held by the caller.
  std::mutex& mutex() { return mutex_; }

  // Connections open, evicted ones included. Caller holds mutex().
  std::size_t size() const {
    return busy_.size() + idle_.size() + evicted_.size();
  }

  // A place for a new connection, without its pointers yet: idle, newest,
  // since it waits for its first request (or handshake) from the moment it
  // is accepted. Caller holds mutex().
  Position add() {
    Entry entry;
    entry.state = State::idle;
    return idle_.insert(idle_.end(), std::move(entry));
  }

  // Sets the pointers of the connection at `position`. Caller holds
  // mutex().
  static void bind(Position position, const std::shared_ptr<Connection>& c);

  // Moves the connection at `position` to the end of the idle list, or to
  // the busy one; one idle already keeps its place, and an evicted one
  // stays evicted. Takes mutex().
  void set_idle(Position position, bool idle);

  // Takes the connection idle longest out of the idle list, to be closed
  // for a newer one (the caller then calls its close_soon(), after the
  // mutex), or null when none is idle. Caller holds mutex().
  std::shared_ptr<Connection> evict_oldest_idle();

  // Every connection open that can still be reached. Caller holds mutex().
  std::vector<std::shared_ptr<Connection>> all() const;

  // Marks the place at `position` as the connection's, which then leaves
  // it with remove(). Takes mutex().
  void claim(Position position);

  // Forgets the connection at `position`, at its end. Takes mutex().
  void remove(Position position);

  // Forgets the place at `position` unless a connection claimed it (and
  // so leaves it itself): for a connection that could not be made.
  void remove_unclaimed(Position position);

  // Waits until no connection is left, or `wait` has passed.
  template <class Duration>
  void wait_until_empty(Duration wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    none_left_.wait_for(lock, wait, [this] { return size() == 0; });
  }

 private:
  std::list<Entry>& list_of(State state);

  std::mutex mutex_;
  std::condition_variable none_left_;
  std::list<Entry> busy_;     // under mutex_
  std::list<Entry> idle_;     // under mutex_, oldest first
  std::list<Entry> evicted_;  // under mutex_
};

// What the registry and the acceptor know of a connection, whatever it is
// carried over.
class Connection {
 public:
  Connection(SessionRegistry& registry, SessionRegistry::Position position)
      : registry_(registry), position_(position) {
    registry_.claim(position_);
  }
  virtual ~Connection() { registry_.remove(position_); }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts reading the first request (or the handshake).
  virtual void start() = 0;

  // Ends the connection, whatever it is doing, as soon as it is free.
  virtual void close_soon() = 0;

 protected:
  // Marks the connection as waiting for a request (closing it then loses
  // nothing), or as busy with one.
  void set_idle(bool idle) { registry_.set_idle(position_, idle); }

 private:
  SessionRegistry& registry_;
  const SessionRegistry::Position position_;
};

}  // namespace metrics_tee

#endif  // VOREL_METRICS_TOOLS_METRICS_TEE_NET_SESSION_REGISTRY_H_
