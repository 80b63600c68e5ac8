/*
 * Keeps each connection's entry in the list of its state and moves it by splicing, which neither
 * copies the entry nor invalidates its Position. An entry goes between idle and busy until it is
 * evicted, and stays counted until its removal. Whoever erases the last entry wakes
 * wait_until_empty().
 */
#include "net/session_registry.h"

namespace metrics_tee {

std::list<SessionRegistry::Entry>& SessionRegistry::list_of(State state) {
  switch (state) {
    case State::idle:
      return idle_;
    case State::evicted:
      return evicted_;
    case State::busy:
      break;
  }
  return busy_;
}

void SessionRegistry::bind(Position position,
                           const std::shared_ptr<Connection>& c) {
  position->session = c.get();
  position->owner = c;
}

void SessionRegistry::set_idle(Position position, bool idle) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const State to = idle ? State::idle : State::busy;
  // The idle list is by when each began to wait: the handshake and then
  // the first request head are one wait.
  if (position->state == State::evicted || position->state == to) return;
  // The splice comes before the new state is stored: list_of(position->state) must still name the
  // list the entry is in.
  list_of(to).splice(list_of(to).end(), list_of(position->state), position);
  position->state = to;
}

std::shared_ptr<Connection> SessionRegistry::evict_oldest_idle() {
  while (!idle_.empty()) {
    const Position oldest = idle_.begin();
    // Moved before the lock is tried, so each turn shortens idle_ and the loop ends even when no
    // owner can be locked.
    evicted_.splice(evicted_.end(), idle_, oldest);
    oldest->state = State::evicted;
    // Null when its destructor waits for the mutex: it is ending anyway,
    // and the next one is taken.
    if (std::shared_ptr<Connection> session = oldest->owner.lock()) {
      return session;
    }
  }
  return nullptr;
}

std::vector<std::shared_ptr<Connection>> SessionRegistry::all() const {
  std::vector<std::shared_ptr<Connection>> open;
  for (const std::list<Entry>* list : {&busy_, &idle_, &evicted_}) {
    for (const Entry& entry : *list) {
      if (std::shared_ptr<Connection> session = entry.owner.lock()) {
        open.push_back(std::move(session));
      }
    }
  }
  return open;
}

void SessionRegistry::claim(Position position) {
  const std::lock_guard<std::mutex> lock(mutex_);
  position->claimed = true;
}

void SessionRegistry::remove_unclaimed(Position position) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Once claimed, the entry is erased by remove() from the Connection's destructor; erasing it
  // here too would erase it twice.
  if (position->claimed) return;
  list_of(position->state).erase(position);
  if (size() == 0) none_left_.notify_all();
}

void SessionRegistry::remove(Position position) {
  const std::lock_guard<std::mutex> lock(mutex_);
  list_of(position->state).erase(position);
  if (size() == 0) none_left_.notify_all();
}

}  // namespace metrics_tee
