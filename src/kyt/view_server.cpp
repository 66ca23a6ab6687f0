// Connections of the kyt view server: one watching thread holds every
// connection that waits (for a request, for the rest of a request head, for
// the client to take an answer) and hands a connection to a worker only
// once a whole request head is there. Every wait has its time limit, and
// the connections, the requests waiting for a worker and the answer bytes
// held for slow clients are bounded.
#include "view_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kyt {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Time limits: for the next request of an open connection, for the rest of
// a request head once its first byte came, for a client that takes no byte
// of its answer, and for a request body.
constexpr auto kIdleTime = 5s;
constexpr auto kHeadTime = 5s;
constexpr auto kStallTime = 5s;
constexpr int kBodyMs = 2000;
constexpr int kKeepAliveSeconds = 5;

constexpr int kWorkers = 8;
// Requests whose head is complete and that wait for a worker; beyond them
// the server is busy (503).
constexpr std::size_t kWaiting = 64;
// Open connections; beyond them the connections that wait longest for a
// request are closed.
constexpr std::size_t kConnections = 256;
constexpr std::size_t kRequestsPerConnection = 100;
// Request heads larger than this are refused (431).
constexpr std::size_t kHeadBytes = 16384;
// Answer bytes held for clients that take them slowly, over all
// connections; beyond them a worker waits for its client (kStallTime).
constexpr std::size_t kHeldBytes = std::size_t{512} << 20;

enum class Phase { idle, head, answer };

struct Connection {
  explicit Connection(int socket) : fd(socket) {}
  ~Connection() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  int fd;
  Phase phase = Phase::idle;
  Clock::time_point since, deadline;
  std::string in;  // received bytes that no request has read yet
  std::string out; // answer bytes the client has not taken yet
  std::size_t out_at = 0;
  std::size_t held = 0; // of kHeldBytes
  std::size_t served = 0;
  bool close_after = false;
};
using Conn = std::unique_ptr<Connection>;

bool head_complete(const std::string &in) {
  return in.find("\r\n\r\n") != std::string::npos;
}

// Waits until `fd` is ready for `events` or `ms` pass.
bool wait_for(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR));
  }
}

// Sends what the socket takes at once; -1 when the connection failed.
ssize_t send_some(int fd, const char *data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// Sends all bytes, waiting at most kStallTime for each step of progress.
bool send_all(int fd, const char *data, std::size_t size) {
  const int ms = static_cast<int>(std::chrono::milliseconds(kStallTime).count());
  while (size > 0) {
    const ssize_t n = send_some(fd, data, size);
    if (n < 0) return false;
    if (n == 0 && !wait_for(fd, POLLOUT, ms)) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A short answer from the watching thread, which never waits for it.
void refuse(int fd, int status, const char *reason) {
  const std::string text = std::string(reason) + "\n";
  const std::string answer =
      "HTTP/1.1 " + std::to_string(status) + " " + reason +
      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
      "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" + text;
  send_some(fd, answer.data(), answer.size());
}

std::string address_text(const sockaddr_storage &a, int &port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  return text;
}

} // namespace

class ViewServer::Hub {
public:
  explicit Hub(ViewServer &server) : server_(server) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~Hub() {
    stop();
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  void start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    watcher_ = std::thread([this] { watch(); });
    for (int k = 0; k < kWorkers; ++k)
      workers_.emplace_back([this] { work(); });
  }

  // Ends every connection and joins the threads; a worker that waits for
  // its client is woken by shutting its connection down.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      stopping_ = true;
      for (int fd : busy_)
        ::shutdown(fd, SHUT_RDWR);
    }
    wake();
    ready_cv_.notify_all();
    watcher_.join();
    for (std::thread &t : workers_)
      t.join();
    workers_.clear();
    std::lock_guard lock(mutex_);
    ready_.clear();
    inbox_.clear();
    running_ = false;
  }

  // A new connection, waiting for its first request.
  void adopt(int fd) {
    auto c = std::make_unique<Connection>(fd);
    park(std::move(c), Phase::idle);
  }

  // Answer bytes for a slow client: true when they may be held.
  bool hold(Connection &c, std::size_t bytes) {
    std::size_t now = held_.load();
    do {
      if (now + bytes > kHeldBytes) return false;
    } while (!held_.compare_exchange_weak(now, now + bytes));
    c.held += bytes;
    return true;
  }

private:
  // Hands a connection to the watching thread.
  void park(Conn c, Phase phase) {
    c->phase = phase;
    c->since = Clock::now();
    c->deadline = c->since + (phase == Phase::answer ? kStallTime
                              : phase == Phase::head ? kHeadTime
                                                     : kIdleTime);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      inbox_.push_back(std::move(c));
    }
    wake();
  }

  void wake() {
    const char b = 0;
    // A full pipe wakes the watching thread as well.
    if (wake_[1] >= 0 && ::write(wake_[1], &b, 1) < 0) return;
  }

  void release(Connection &c) {
    held_ -= c.held;
    c.held = 0;
  }

  void close(Conn &c) {
    release(*c);
    c.reset();
  }

  // A connection with a whole request head goes to a worker, unless too
  // many wait for one.
  void dispatch(Conn &c) {
    {
      std::lock_guard lock(mutex_);
      if (ready_.size() < kWaiting) {
        ready_.push_back(std::move(c));
        ready_cv_.notify_one();
        return;
      }
    }
    refuse(c->fd, 503, "Service Unavailable");
    close(c);
  }

  // Reads what arrived; false when the connection is over.
  bool receive(Conn &c) {
    char buffer[16384];
    const ssize_t n = ::recv(c->fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (n <= 0) return false;
    c->in.append(buffer, static_cast<std::size_t>(n));
    if (c->phase == Phase::idle) {
      c->phase = Phase::head;
      c->deadline = Clock::now() + kHeadTime;
    }
    return true;
  }

  // The rest of an answer; false when the connection is over.
  bool send_held(Conn &c) {
    const ssize_t n = send_some(c->fd, c->out.data() + c->out_at, c->out.size() - c->out_at);
    if (n < 0) return false;
    if (n > 0) {
      c->out_at += static_cast<std::size_t>(n);
      c->deadline = Clock::now() + kStallTime;
    }
    if (c->out_at < c->out.size()) return true;
    std::string().swap(c->out);
    c->out_at = 0;
    release(*c);
    if (c->close_after) return false;
    c->phase = c->in.empty() ? Phase::idle : Phase::head;
    c->since = Clock::now();
    c->deadline = c->since + (c->in.empty() ? kIdleTime : kHeadTime);
    return true;
  }

  // Closes the connections waiting longest for a request while there are
  // too many.
  void limit(std::vector<Conn> &parked) {
    if (parked.size() <= kConnections) return;
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < parked.size(); ++i)
      if (parked[i] && parked[i]->phase != Phase::answer) waiting.push_back(i);
    std::sort(waiting.begin(), waiting.end(),
              [&](std::size_t a, std::size_t b) { return parked[a]->since < parked[b]->since; });
    for (std::size_t k = 0, over = parked.size() - kConnections; k < waiting.size() && k < over;
         ++k)
      close(parked[waiting[k]]);
  }

  void watch() {
    std::vector<Conn> parked;
    std::vector<pollfd> polls;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        for (Conn &c : inbox_)
          parked.push_back(std::move(c));
        inbox_.clear();
      }
      for (Conn &c : parked)
        if (c && c->phase == Phase::head && head_complete(c->in)) dispatch(c);
      std::erase(parked, nullptr);
      limit(parked);
      std::erase(parked, nullptr);

      polls.assign(1, pollfd{wake_[0], POLLIN, 0});
      auto next = Clock::now() + 1s;
      for (const Conn &c : parked) {
        polls.push_back(
            {c->fd, static_cast<short>(c->phase == Phase::answer ? POLLOUT : POLLIN), 0});
        next = std::min(next, c->deadline);
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
      if (::poll(polls.data(), polls.size(), std::max<int>(0, static_cast<int>(wait.count()))) <
              0 &&
          errno != EINTR)
        break;
      if (polls[0].revents) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      const auto now = Clock::now();
      for (std::size_t i = 0; i < parked.size(); ++i) {
        Conn &c = parked[i];
        const short got = polls[i + 1].revents;
        bool alive = true;
        if (c->phase == Phase::answer) {
          if (got & (POLLERR | POLLHUP | POLLNVAL))
            alive = false;
          else if (got & POLLOUT)
            alive = send_held(c);
        } else if (got) {
          alive = receive(c);
          if (alive && c->in.size() > kHeadBytes && !head_complete(c->in)) {
            refuse(c->fd, 431, "Request Header Fields Too Large");
            alive = false;
          }
        }
        if (alive && now >= c->deadline && !(c->phase == Phase::answer && (got & POLLOUT)))
          alive = false;
        if (!alive) close(c);
      }
      std::erase(parked, nullptr);
    }
    for (Conn &c : parked)
      if (c) close(c);
  }

  void work() {
    for (;;) {
      Conn c;
      {
        std::unique_lock lock(mutex_);
        ready_cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
        if (stopping_) return;
        c = std::move(ready_.front());
        ready_.pop_front();
        busy_.insert(c->fd);
      }
      bool keep = false;
      try {
        keep = serve(*c);
      } catch (const std::exception &) {
        // no memory for the answer: the connection ends
      }
      {
        std::lock_guard lock(mutex_);
        busy_.erase(c->fd);
      }
      if (!keep) {
        close(c);
      } else if (!c->out.empty()) {
        park(std::move(c), Phase::answer);
      } else if (head_complete(c->in)) {
        c->phase = Phase::head;
        dispatch(c);
      } else {
        park(std::move(c), c->in.empty() ? Phase::idle : Phase::head);
      }
    }
  }

  // Answers the request at the start of c.in; false when the connection
  // ends once the answer is out.
  bool serve(Connection &c);

  ViewServer &server_;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool running_ = false, stopping_ = false;
  std::vector<Conn> inbox_; // for the watching thread
  std::deque<Conn> ready_;  // for the workers
  std::set<int> busy_;      // connections being answered
  std::atomic<std::size_t> held_{0};
  std::thread watcher_;
  std::vector<std::thread> workers_;
};

namespace {

// The stream a request is read from and its answer written to: the bytes
// received already, then the socket; answer bytes that the client does not
// take at once are kept for the watching thread, within kHeldBytes.
class ConnectionStream : public httplib::Stream {
public:
  ConnectionStream(Connection &c, ViewServer::Hub &hub) : c_(c), hub_(hub) {}

  bool is_readable() const override {
    return at_ < c_.in.size() || wait_for(c_.fd, POLLIN, kBodyMs);
  }
  bool is_writable() const override { return !failed_; }

  ssize_t read(char *ptr, size_t size) override {
    if (at_ < c_.in.size()) {
      const std::size_t n = std::min(size, c_.in.size() - at_);
      std::memcpy(ptr, c_.in.data() + at_, n);
      at_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!wait_for(c_.fd, POLLIN, kBodyMs)) return -1;
    const ssize_t n = ::recv(c_.fd, ptr, size, MSG_DONTWAIT);
    return n > 0 ? n : -1;
  }

  ssize_t write(const char *ptr, size_t size) override {
    if (failed_) return -1;
    if (status_line_.size() < 12)
      status_line_.append(ptr, std::min(size, 12 - status_line_.size()));
    if (!put(ptr, size)) {
      failed_ = true;
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string &ip, int &port) const override {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getpeername(c_.fd, reinterpret_cast<sockaddr *>(&a), &n) == 0) ip = address_text(a, port);
  }
  void get_local_ip_and_port(std::string &ip, int &port) const override {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (::getsockname(c_.fd, reinterpret_cast<sockaddr *>(&a), &n) == 0) ip = address_text(a, port);
  }
  int socket() const override { return c_.fd; }

  // Drops the bytes the request took from the connection's input.
  void consume() { c_.in.erase(0, at_); }
  bool failed() const { return failed_; }
  // The status of the answer, 0 before its first line.
  int status() const { return status_line_.size() >= 12 ? std::atoi(status_line_.c_str() + 9) : 0; }

private:
  bool put(const char *ptr, std::size_t size) {
    if (c_.out.empty()) {
      const ssize_t n = send_some(c_.fd, ptr, size);
      if (n < 0) return false;
      ptr += n;
      size -= static_cast<std::size_t>(n);
      if (size == 0) return true;
    }
    if (hub_.hold(c_, size)) {
      c_.out.append(ptr, size);
      return true;
    }
    // Nothing more may be held: this worker waits for its client.
    if (!send_all(c_.fd, c_.out.data() + c_.out_at, c_.out.size() - c_.out_at)) return false;
    std::string().swap(c_.out);
    c_.out_at = 0;
    return send_all(c_.fd, ptr, size);
  }

  Connection &c_;
  ViewServer::Hub &hub_;
  std::size_t at_ = 0;
  bool failed_ = false;
  std::string status_line_;
};

// Runs every connection that the accepting thread takes at once: taking one
// only parks it with the watching thread.
class AtOnce : public httplib::TaskQueue {
public:
  explicit AtOnce(ViewServer::Hub &hub) : hub_(hub) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { hub_.stop(); }

private:
  ViewServer::Hub &hub_;
};

} // namespace

bool ViewServer::Hub::serve(Connection &c) {
  ConnectionStream stream(c, *this);
  ++c.served;
  const bool last = c.served >= kRequestsPerConnection;
  bool closed = false;
  const bool ok = server_.answer(stream, last, closed);
  stream.consume();
  // An answer that failed, or refused a request, ends the connection: after
  // a request that could not be read, its next bytes mean nothing.
  if (!ok || closed || last || stream.status() >= 400) c.close_after = true;
  if (stream.failed()) return false;
  return !c.close_after || !c.out.empty();
}

ViewServer::ViewServer() : hub_(std::make_unique<Hub>(*this)) {
  new_task_queue = [this] {
    hub_->start();
    return new AtOnce(*hub_);
  };
  set_keep_alive_max_count(kRequestsPerConnection);
  set_keep_alive_timeout(kKeepAliveSeconds);
  set_payload_max_length(kHeadBytes);
}

ViewServer::~ViewServer() {
  hub_->stop();
}

bool ViewServer::process_and_close_socket(int sock) {
  hub_->adopt(sock);
  return true;
}

bool ViewServer::answer(httplib::Stream &stream, bool last, bool &closed) {
  return process_request(stream, last, closed, nullptr);
}

} // namespace kyt
