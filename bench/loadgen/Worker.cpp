/*
 * Runs many clients on one thread around an epoll loop. Each pass starts the clients that
 * admission allows, sleeps until a socket, a wake or a timer is due, and then handles socket
 * events, postponed reads, deferred work and timers in that order. Other threads reach the loop
 * through the wake methods and Stop, which use an eventfd to end its sleep; the lists of timers,
 * deferred work and postponed reads have no lock and belong to the loop's thread.
 */
#include "Worker.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "Client.h"
#include "Clock.h"

namespace {

constexpr int kBatch = 512;
// The longest sleep, so that the loop looks at its stop flag now and then
// even if a wake were lost.
constexpr int kMaxSleepMs = 20;

// The tag comes back with each event and tells the loop whom it is for.
void Control(int epollFd, int op, int fd, std::uint32_t events, void* tag) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = tag;
  if (epoll_ctl(epollFd, op, fd, &event) < 0)
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

}  // namespace

Worker::Worker(const sockaddr_in& target, int admissionWindow, const TlsContext* tls)
    : target_(target), tls_(tls), admission_(admissionWindow) {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epollFd_ < 0 || wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll/eventfd");
  // The worker's own address marks the wake descriptor; every other tag is a Client.
  Control(epollFd_, EPOLL_CTL_ADD, wakeFd_, EPOLLIN, this);
}

Worker::~Worker() {
  // The thread must have ended before the clients and descriptors it uses go away.
  Stop();
  clients_.clear();
  close(wakeFd_);
  close(epollFd_);
}

// Takes no lock, so clients are to be handed over before Start.
void Worker::Adopt(std::unique_ptr<Client> client) { clients_.push_back(std::move(client)); }

void Worker::Start() { thread_ = std::thread([this] { Run(); }); }

void Worker::Stop() {
  // Makes a second call, or one without a Start, do nothing.
  if (!thread_.joinable()) return;
  stopping_ = true;
  Nudge();
  thread_.join();
}

void Worker::Nudge() {
  const std::uint64_t one = 1;
  // A full counter already means a pending wake.
  [[maybe_unused]] const ssize_t written = write(wakeFd_, &one, sizeof one);
}

void Worker::WakeAll() {
  wakeAll_ = true;
  Nudge();
}

void Worker::WakeClient(Client& client) {
  bool first;
  {
    std::lock_guard lock(wakeMutex_);
    // Only the wake that finds the list empty writes to the eventfd; later ones ride along until
    // DrainWakes takes the list.
    first = wakeList_.empty();
    wakeList_.push_back(&client);
  }
  if (first) Nudge();
}

void Worker::Watch(int fd, std::uint32_t events, Client& client) {
  Control(epollFd_, EPOLL_CTL_ADD, fd, events, &client);
}

void Worker::Rewatch(int fd, std::uint32_t events, Client& client) {
  Control(epollFd_, EPOLL_CTL_MOD, fd, events, &client);
}

// A client has one timer in force. An earlier entry stays in the queue but no longer matches
// timerDue, so RunTimers drops it.
void Worker::At(Client& client, std::int64_t dueNs) {
  client.timerDue = dueNs;
  timers_.emplace(dueNs, &client);
}

void Worker::Defer(Client& client) { deferred_.push_back(&client); }

void Worker::ReadLater(Client& client) { readLater_.push_back(&client); }

void Worker::Run() {
  epoll_event events[kBatch];
  while (!stopping_) {
    Admit();
    const int ready = epoll_wait(epollFd_, events, kBatch, TimeoutMs());
    // A signal leaves ready at -1, so the loop below is skipped and the pass goes on.
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "epoll_wait");
    for (int i = 0; i < ready; ++i) {
      if (events[i].data.ptr == this)
        DrainWakes();
      else
        static_cast<Client*>(events[i].data.ptr)->HandleIo(events[i].events);
    }
    RunReadLater();
    RunDeferred();
    RunTimers();
  }
}

void Worker::Admit() {
  while (admitted_ < clients_.size() && admission_.MayStart(static_cast<int>(admitted_)))
    clients_[admitted_++]->Start();
}

void Worker::DrainWakes() {
  std::uint64_t count;
  // The counter must be emptied before the list is taken. The other way round, a client added in
  // between would lose its wake, and as the list would not be empty, later calls would not write
  // one either.
  [[maybe_unused]] const ssize_t got = read(wakeFd_, &count, sizeof count);
  std::vector<Client*> woken;
  {
    std::lock_guard lock(wakeMutex_);
    woken.swap(wakeList_);
  }
  if (wakeAll_.exchange(false)) {
    // Covers every client started so far, so the single wakes just taken need no turn of their
    // own.
    for (std::size_t i = 0; i < admitted_; ++i) clients_[i]->OnWake();
    return;
  }
  for (Client* client : woken) client->OnWake();
}

void Worker::RunTimers() {
  const std::int64_t now = NowNs();
  while (!timers_.empty() && timers_.top().first <= now) {
    const auto [due, client] = timers_.top();
    timers_.pop();
    if (client->timerDue != due) continue;  // replaced by a later At
    // Cleared before the call, so that OnTimer can set the next time with At.
    client->timerDue = 0;
    client->OnTimer();
  }
}

void Worker::RunDeferred() {
  std::vector<Client*> due;
  // Works on a copy: what a client defers during this round waits for the next pass, for which
  // TimeoutMs then returns 0.
  due.swap(deferred_);
  for (Client* client : due) client->OnDeferred();
}

void Worker::RunReadLater() {
  std::vector<Client*> due;
  due.swap(readLater_);
  for (Client* client : due) client->ResumeRead();
}

int Worker::TimeoutMs() const {
  if (!deferred_.empty() || !readLater_.empty()) return 0;
  if (timers_.empty()) return kMaxSleepMs;
  const std::int64_t wait = timers_.top().first - NowNs();
  if (wait <= 0) return 0;
  // Rounds up to whole milliseconds, so 1.2 ms sleeps 2. Rounding down would wake too early and
  // spin with a timeout of 0 until the timer is due.
  return static_cast<int>(std::min<std::int64_t>((wait + kNsPerMs - 1) / kNsPerMs, kMaxSleepMs));
}
