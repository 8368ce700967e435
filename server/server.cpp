#include "server/server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/socket.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Room for one read of a body: Beast reads at most what the buffer has free.
constexpr std::size_t readBytes = 64 * 1024;

using Parser = bhttp::request_parser<bhttp::buffer_body>;
using Clock = std::chrono::steady_clock;

// What a connection is doing, which decides whether it makes way for a
// newcomer when every slot is taken. Its session moves it between the
// phases; the accept loop may move a waiting or receiving one to `evicted`
// and then shuts its socket. Both sides move it by compare-and-swap, so
// exactly one wins: a request that has begun to be answered is never cut
// off, and a session that finds itself evicted stops.
struct Activity {
  enum Phase {
    waiting,    // for a request head, or idle between requests
    receiving,  // the handler runs and the body is still coming
    answering,  // the whole request is in; its answer is being made
    evicted,    // closed to make way; the session ends
  };
  std::atomic<Phase> phase{waiting};
  // When the wait began (waiting), or when body bytes last came (receiving).
  std::atomic<Clock::rep> since{Clock::now().time_since_epoch().count()};
  // While an answer is being written: when its last bytes left; 0 between
  // writes. An answer whose write has not moved for long is stuck behind a
  // client that reads nothing.
  std::atomic<Clock::rep> writeMoved{0};

  void stamp() { since = Clock::now().time_since_epoch().count(); }
  void stampWrite() { writeMoved = Clock::now().time_since_epoch().count(); }

  // Whether a newcomer may take this connection's place, and how long it
  // has kept still: waiting before receiving before a stuck answer, the
  // longest first within each.
  std::optional<std::pair<Phase, Clock::rep>> evictable(Clock::rep now) const {
    Phase current = phase;
    if (current == waiting || current == receiving) return std::pair{current, since.load()};
    Clock::rep moved = writeMoved;
    if (current == answering && moved != 0 &&
        now - moved >= std::chrono::duration_cast<Clock::duration>(stalledAnswer).count())
      return std::pair{current, moved};
    return std::nullopt;
  }

  // Moves to `next` unless the connection has been evicted.
  bool enter(Phase next) {
    Phase now = phase.load();
    while (now != evicted)
      if (phase.compare_exchange_weak(now, next)) return true;
    return false;
  }
};

// One request as the handler sees it: headers, a body read on demand, and
// the cancellation signal.
class BeastRequest final : public http::Request {
 public:
  BeastRequest(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, Activity& activity)
      : socket_(socket), buffer_(buffer), parser_(parser), activity_(activity) {
    const auto& message = parser.get();
    method = std::string(message.method_string());
    target = std::string(message.target());
    auto question = target.find('?');
    path = target.substr(0, question);
    if (question != std::string::npos) query = target.substr(question + 1);
    expectContinue_ = beast::iequals(message[bhttp::field::expect], "100-continue");
  }

  ~BeastRequest() override { finishHandler(); }

  std::optional<std::string> header(std::string_view name) const override {
    const auto& fields = parser_.get();
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return std::string(it->value());
  }

  std::size_t headerCount(std::string_view name) const override {
    return parser_.get().count(name);
  }

  Result<std::size_t> readBody(std::span<char> into) override {
    if (parser_.is_done() || into.empty()) return std::size_t{0};
    if (expectContinue_) {
      expectContinue_ = false;
      static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code ignored;
      net::write(socket_, net::buffer(proceed), ignored);
    }
    for (;;) {
      auto& body = parser_.get().body();
      body.data = into.data();
      body.size = into.size();
      body.more = true;
      beast::error_code ec;
      bhttp::read_some(socket_, buffer_, parser_, ec);
      std::size_t got = into.size() - body.size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        if (ec == bhttp::error::partial_message || ec == net::error::eof)
          return Error{"unexpected EOF"};
        return Error{ec.message(), ec};
      }
      if (got > 0) activity_.stamp();
      if (parser_.is_done()) {
        if (!activity_.enter(Activity::answering)) {
          failed_ = true;
          return Error{"connection closed to make way for another"};
        }
        if (watchWanted_) watchPeer();
      }
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  // Only handlers that ask for the signal pay for watching the peer (a
  // thread and a descriptor); the watch starts once the body has been read.
  std::stop_token stopToken() override {
    if (!watchWanted_) {
      watchWanted_ = true;
      if (parser_.is_done()) watchPeer();
    }
    return stop_.get_token();
  }

  void finishHandler() {
    stop_.request_stop();
    watch_.reset();
  }

  bool bodyFailed() const { return failed_; }

 private:
  void watchPeer() {
    if (!watch_ && !stop_.stop_requested())
      watch_ = std::make_unique<PeerCloseWatch>(socket_.native_handle(),
                                                [this] { stop_.request_stop(); });
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  Activity& activity_;
  std::stop_source stop_;
  std::unique_ptr<PeerCloseWatch> watch_;
  bool watchWanted_ = false;
  bool expectContinue_ = false;
  bool failed_ = false;
};

// Writes an answer in as few system calls as its size allows: the head and
// body pieces gather in `pending_` up to maxHeldBytes and leave together, so
// a small answer is one write. The answer's last bytes always wait for
// finish(), after the handler has returned and released what it held (a
// job's folder, the board): a client that has its whole answer finds them
// free.
class BeastResponse final : public http::Response {
 public:
  BeastResponse(tcp::socket& socket, const Parser& parser, Activity& activity)
      : socket_(socket),
        parser_(parser),
        activity_(activity),
        head_(parser.get().method() == bhttp::verb::head) {
    keepAlive_ = parser.get().keep_alive();
  }

  void setHeader(std::string_view name, std::string_view value) override {
    if (!started_) fields_.set(name, value);
  }

  Result<void> writeHead(int status, std::uint64_t contentLength) override {
    if (started_) return Error{"http: answer already started"};
    started_ = true;
    promised_ = contentLength;
    // A body the handler left unread is dropped afterwards only when small;
    // otherwise this is the connection's last answer.
    if (!parser_.is_done()) {
      auto left = parser_.content_length_remaining();
      if (!left || *left > maxDiscardedBody) keepAlive_ = false;
    }
    bhttp::response<bhttp::empty_body> message{static_cast<bhttp::status>(status),
                                               parser_.get().version()};
    for (const auto& field : fields_) message.set(field.name_string(), field.value());
    message.content_length(contentLength);
    message.keep_alive(keepAlive_);
    bhttp::response_serializer<bhttp::empty_body> serializer{message};
    beast::error_code ec;
    while (!ec && !serializer.is_done()) {
      serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (auto piece : beast::buffers_range_ref(buffers))
          pending_.append(static_cast<const char*>(piece.data()), piece.size());
        serializer.consume(beast::buffer_bytes(buffers));
      });
    }
    if (ec) return Error{ec.message(), ec};
    return {};
  }

  Result<void> write(std::string_view bytes) override {
    if (!started_) return Error{"http: write before head"};
    if (broken_) return Error{"http: connection lost"};
    if (bytes.size() > promised_ - written_)
      return Error{"http: wrote more than the declared Content-Length"};
    written_ += bytes.size();
    if (head_) return {};
    if (pending_.size() + bytes.size() <= maxHeldBytes) {
      pending_.append(bytes);
      return {};
    }
    std::size_t held = written_ == promised_ ? std::min(bytes.size(), heldTailBytes) : 0;
    auto sent = send(bytes.substr(0, bytes.size() - held));
    pending_.assign(bytes.substr(bytes.size() - held));
    return sent;
  }

  void closeAfterAnswer() override { keepAlive_ = false; }

  // The handler returned: an answer it never started is an empty 200, and
  // one it left short cannot be framed any more.
  bool finish() {
    if (!started_) (void)writeHead(200, 0);
    if (!broken_ && !pending_.empty()) (void)send({});
    if (written_ < promised_ && !head_) return false;
    return keepAlive_ && !broken_;
  }

 private:
  // What waits in `pending_`, then `more`, in one gathered write. Each
  // system call that moves bytes stamps the connection, so that an answer
  // stuck behind a client that reads nothing can be told from a slow one.
  Result<void> send(std::string_view more) {
    std::array<net::const_buffer, 2> pieces{net::buffer(pending_),
                                            net::buffer(more.data(), more.size())};
    beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(pieces);
    beast::error_code ec;
    while (!ec && beast::buffer_bytes(rest) > 0) {
      activity_.stampWrite();
      rest.consume(socket_.write_some(rest, ec));
    }
    activity_.writeMoved = 0;
    pending_.clear();
    if (ec) {
      broken_ = true;
      return Error{ec.message(), ec};
    }
    return {};
  }

  static constexpr std::size_t maxHeldBytes = 64 * 1024;
  static constexpr std::size_t heldTailBytes = 4 * 1024;

  tcp::socket& socket_;
  const Parser& parser_;
  Activity& activity_;
  bhttp::fields fields_;
  std::string pending_;
  bool head_;
  bool keepAlive_ = true;
  bool started_ = false;
  bool broken_ = false;
  std::uint64_t promised_ = 0;
  std::uint64_t written_ = 0;
};

// Reads and drops what is left of a body, up to the bound.
bool discardBody(BeastRequest& request) {
  char sink[16 * 1024];
  std::uint64_t dropped = 0;
  for (;;) {
    auto got = request.readBody(sink);
    if (!got) return false;
    if (*got == 0) return true;
    dropped += *got;
    if (dropped > maxDiscardedBody) return false;
  }
}

void answerBadRequest(tcp::socket& socket, std::string_view status) {
  std::string text = "HTTP/1.1 " + std::string(status) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "X-Content-Type-Options: nosniff\r\nConnection: close\r\n"
                     "Content-Length: " +
                     std::to_string(status.size() + 1) + "\r\n\r\n" + std::string(status) + "\n";
  beast::error_code ignored;
  net::write(socket, net::buffer(text), ignored);
}

// Reads a request's header block, at most maxHeaderBytes of it in all.
// Beast's own limit bounds only what it has not yet taken apart, and it
// takes complete fields as they come (its read_some reads on until then):
// a block of many short fields passed it at 100 KB. So each piece read is
// handed to the parser here, with the limit that is left.
void readHeader(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser,
                beast::error_code& ec) {
  std::size_t left = maxHeaderBytes;
  for (;;) {
    if (buffer.size() > 0) {
      parser.header_limit(static_cast<std::uint32_t>(left));
      std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      left -= std::min(used, left);
      if (ec != bhttp::error::need_more) return;  // the header is in, or a failure
      // What waits unparsed holds no end of the header within the limit.
      if (buffer.size() >= left) {
        ec = bhttp::error::header_limit;
        return;
      }
    }
    std::size_t room = std::min(readBytes, buffer.max_size() - buffer.size());
    if (room == 0) {
      ec = bhttp::error::header_limit;
      return;
    }
    std::size_t got = socket.read_some(buffer.prepare(room), ec);
    buffer.commit(got);
    if (ec == net::error::eof)
      ec = parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    if (ec) return;
  }
}

void session(tcp::socket& socket, const http::Handler& handler, Activity& activity) {
  // Beast reads no more than the buffer's free capacity (at least 512 bytes)
  // at a time; without room reserved, a large upload arrives 512 bytes per
  // system call. The buffer never grows past the largest header block, so
  // that no more of a header than that is ever read, however fast it comes;
  // a body passes through it one read at a time.
  beast::flat_buffer buffer(std::max(maxHeaderBytes, readBytes));
  buffer.reserve(readBytes);
  for (;;) {
    Parser parser;
    // Handlers bound what they read themselves; the upload counts its bytes.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    readHeader(socket, buffer, parser, ec);
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted ||
        ec == net::error::bad_descriptor)
      return;
    if (ec) {
      // A buffer full of a header that has not ended is one past the limit.
      bool tooLarge = ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow;
      answerBadRequest(socket,
                       tooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request");
      drainBeforeClose(socket.native_handle());
      return;
    }
    activity.stamp();
    if (!activity.enter(parser.is_done() ? Activity::answering : Activity::receiving)) return;
    bool keepAlive = false;
    {
      BeastRequest request(socket, buffer, parser, activity);
      BeastResponse response(socket, parser, activity);
      handler(request, response);
      request.finishHandler();
      keepAlive = response.finish() && !request.bodyFailed();
      if (keepAlive && !parser.is_done()) keepAlive = discardBody(request);
    }
    if (!keepAlive) {
      drainBeforeClose(socket.native_handle());
      return;
    }
    activity.stamp();
    if (!activity.enter(Activity::waiting)) return;
  }
}

bool isTemporary(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::connection_aborted ||
         ec == net::error::try_again || ec == net::error::interrupted ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_reset ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

struct Server::State {
  net::io_context context;
  tcp::acceptor acceptor{context};
  http::Handler handler;
  std::atomic<bool> stopping{false};

  struct Connection {
    tcp::socket socket;
    std::thread thread;
    std::atomic<bool> done{false};
    Activity activity;
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  };
  std::mutex connectionsLock;
  std::list<Connection> connections;
  std::size_t open = 0;  // connections whose session has not ended
  // Sessions of connections closed to make way end at once, as their reads
  // fail; this bounds the threads should they lag behind the newcomers.
  static constexpr std::size_t maxSessions = 2 * maxConnections;

  void reapFinished() {
    std::list<Connection> finished;
    {
      std::lock_guard lock(connectionsLock);
      for (auto it = connections.begin(); it != connections.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), connections, it);
        it = next;
      }
    }
    for (auto& connection : finished) connection.thread.join();
  }

  // At the cap, makes a slot free for a newcomer: the connection that has
  // waited longest for a request head (or idle between requests) is closed,
  // else the one whose body has come least recently, else the one whose
  // answer has been stuck longest behind a client that reads nothing. A
  // connection whose answer is being made or is moving is never taken.
  // False when none can go, or when too many that were closed are still
  // ending. Under connectionsLock.
  bool makeRoom() {
    if (open >= maxSessions) return false;
    for (;;) {
      std::size_t live = 0;
      Connection* victim = nullptr;
      std::pair<Activity::Phase, Clock::rep> victimWait{};
      Clock::rep now = Clock::now().time_since_epoch().count();
      for (auto& connection : connections) {
        if (connection.done || connection.activity.phase == Activity::evicted) continue;
        ++live;
        auto wait = connection.activity.evictable(now);
        if (wait && (!victim || *wait < victimWait)) {
          victim = &connection;
          victimWait = *wait;
        }
      }
      // Connections closed earlier are still ending: their slots are free.
      if (live < maxConnections) return true;
      if (!victim) return false;
      // Lost only to a session that has just begun answering: look again.
      if (victim->activity.phase.compare_exchange_strong(victimWait.first, Activity::evicted)) {
        abortConnection(victim->socket.native_handle());
        return true;
      }
    }
  }

  // Starts the session of an accepted connection on a thread of its own.
  // When no slot can be made free, or no thread can be had, the connection
  // is closed at once (the socket's destructor) and serving goes on.
  void startSession(tcp::socket socket) {
    std::lock_guard lock(connectionsLock);
    if (stopping || (open >= maxConnections && !makeRoom())) return;
    std::list<Connection>::iterator connection;
    try {
      connection = connections.emplace(connections.end(), std::move(socket));
    } catch (const std::bad_alloc&) {
      return;
    }
    try {
      connection->thread = std::thread([connection, this] {
        try {
          session(connection->socket, handler, connection->activity);
        } catch (...) {
          // A failure while answering ends this connection only.
        }
        // Under the lock, so that stop() never touches a closed socket.
        std::lock_guard closing(connectionsLock);
        beast::error_code ignored;
        connection->socket.close(ignored);
        connection->done = true;
        --open;
      });
    } catch (const std::system_error&) {
      connections.erase(connection);
      return;
    }
    ++open;
  }
};

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  stop();
}

Result<std::unique_ptr<Server>> Server::open(http::Handler handler) {
  // The socket layer's own set-up (its event queue) throws when the system
  // has no descriptors or memory left; that too means no listener.
  std::unique_ptr<State> state;
  try {
    state = std::make_unique<State>();
  } catch (const std::exception& failure) {
    return Error{std::string("listen tcp 127.0.0.1:0: ") + failure.what()};
  }
  state->handler = std::move(handler);
  beast::error_code ec;
  tcp::endpoint endpoint{net::ip::make_address_v4("127.0.0.1"), 0};
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    if (auto prepared = prepareListener(state->acceptor.native_handle()); !prepared)
      return Error{"listen tcp 127.0.0.1:0: " + prepared.error(), prepared.errorCode()};
  }
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error{"listen tcp 127.0.0.1:0: " + ec.message(), ec};
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

std::uint16_t Server::port() const {
  beast::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

void Server::serve() {
  auto& state = *state_;
  auto pause = std::chrono::milliseconds(0);
  while (!state.stopping) {
    tcp::socket socket{state.context};
    beast::error_code ec;
    state.acceptor.accept(socket, ec);
    state.reapFinished();
    if (ec) {
      if (state.stopping || !isTemporary(ec)) break;
      pause = pause.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(pause * 2, std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(pause);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    keepFromChildren(socket.native_handle());
    // Answers leave in whole writes; none should wait for an acknowledgement.
    socket.set_option(tcp::no_delay(true), ec);
    state.startSession(std::move(socket));
  }
  std::lock_guard lock(state.connectionsLock);
  beast::error_code ignored;
  state.acceptor.close(ignored);
}

void Server::stop() {
  auto& state = *state_;
  std::list<State::Connection> all;
  {
    std::lock_guard lock(state.connectionsLock);
    state.stopping = true;
    for (auto& connection : state.connections)
      if (!connection.done) abortConnection(connection.socket.native_handle());
    all.splice(all.end(), state.connections);
    // Under the lock: serve() closes the listener under it when it ends.
    interruptAccept(state.acceptor.native_handle());
  }
  for (auto& connection : all)
    if (connection.thread.joinable()) connection.thread.join();
}
