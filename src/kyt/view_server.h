// The HTTP server of kyt view: the HTTP library parses and routes requests,
// and this server carries the connections. A connection holds a worker only
// while its complete request is answered; waiting for the next request, a
// request head that arrives slowly and an answer that the client takes
// slowly are watched by one thread with a time limit each, so that idle or
// slow clients never keep the others waiting.
#pragma once

#include <httplib.h>

#include <memory>

namespace kyt {

class ViewServer : public httplib::Server {
public:
  ViewServer();
  ~ViewServer() override;

  class Hub;

private:
  // Takes a new connection from the accepting thread; it never blocks.
  bool process_and_close_socket(int sock) override;
  // One request of a connection whose head has arrived, answered in full.
  bool answer(httplib::Stream &stream, bool last, bool &closed);

  std::unique_ptr<Hub> hub_;
};

} // namespace kyt
