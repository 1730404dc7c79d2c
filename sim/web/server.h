// The board page's HTTP server (cpp-httplib): serves the page's own files,
// pushes the board's state to every page as server-sent events, and takes
// the rider's inputs as POSTed JSON messages (protocol.h).
//
// One page at a time controls the board: the first event stream opened; when
// it closes, the oldest of the watching pages takes over. The others watch:
// their messages are dropped and they are told so. What the leaving page
// held down (keys, buttons, the touch) is let go first. Each page's stream
// gives it a credential of its own, 128 random bits that its messages name:
// only the controller's are taken, and no other page ever sees it. Up to
// kMaxStreams pages are connected at once; a new one beyond them takes the
// place of the oldest watcher (its stream ends, and its page connects again
// later), never the controller's, so streams that others hold cannot lock
// the controlling page out.
//
// Safety: the server answers only the page's files and its /api/ routes, never
// a path of the file system; it refuses requests whose Host is not a name the
// connection was really made to (host_allowed(): a page of another site cannot
// reach it through DNS tricks), it refuses a request that the browser says a
// page of another site made (Sec-Fetch-Site), it refuses what a browser sends
// for a page of another origin (the Origin header), and inputs must come as
// application/json with a stated length. Every message that fails its checks
// is dropped with a log line, and every log line that a client can cause is
// written at most once a second for each kind (the others are counted into the
// next). The controlling page's presses, console lines and commands beyond a
// person's pace (kInputsPerSecond) are refused (429), one log line a second; a
// release of what it holds always goes through, and a press of what is held
// already or a release of what is not has nothing to do.
//
// Connections: HttpConnections owns the sockets (deadlines, idle and
// per-client limits); the HTTP library parses each whole request and routes
// it, and never touches a socket itself.
//
// Routes: GET / and the asset names; GET /api/events (event stream);
// POST /api/input; GET /api/text?x=&y=&size=&count= (LCD cells read back
// as text); GET /api/screen.png?scale=1..4 (the panel, as the scenarios'
// screenshots); GET /api/console (the console's last Session::kConsoleTail
// bytes); GET
// /api/recording.yaml (the recording so far, or the last one, as a download).
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_connections.h"
#include "web/input_rate.h"
#include "web/session.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace nerk {

class Router;

class WebServer {
  public:
    using Log = std::function<void(const std::string&)>;
    using Limits = HttpConnections::Limits;

    static constexpr size_t kMaxStreams = 8;  // pages connected at once
    // The controlling page's presses, console lines and commands: a person
    // makes a few a second; more are refused (429). Releases always pass.
    static constexpr double kInputsPerSecond = 15;
    static constexpr double kInputBurst = 30;

    explicit WebServer(Session& session, Log log = nullptr, Limits limits = {});
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds `address`:`port` (0: any free port) and serves in a thread of its
    // own. False with a reason in `error` when the address cannot be bound.
    bool start(const std::string& address, int port, std::string& error);
    void stop();
    int port() const { return port_; }

    // Requests may also name `name` as their Host (a name of this machine
    // that the page is opened by); call before start().
    void allow_host(const std::string& name);
    // An address of the page that works in a browser (for a server bound to
    // every address, this machine's own loopback one).
    std::string url() const;

    // The page clients connected now, in order of arrival (the first controls).
    std::vector<std::string> clients() const;

    // Answers the requests in `bytes` as one connection's, without a socket
    // (for the fuzz harness): every whole request in turn until one closes
    // the connection; returns what the connection would send. An event
    // stream ends at once.
    std::string answer(std::string_view bytes);

  private:
    // Answers one whole request; its answer goes to `send`. True: the
    // connection stays open for the next one.
    bool answer_one(std::string_view request, bool close_after, const HttpConnections::Peer& peer,
                    int socket, const std::function<bool(std::string_view)>& send);
    void routes();
    void handle_input(const httplib::Request& req, httplib::Response& res);
    void open_stream(httplib::Response& res);
    bool host_allowed(const httplib::Request& req) const;
    bool controls(const std::string& client) const;
    bool connected(const std::string& client) const;
    // Answers `status`, with a log line that `kind` throttles.
    void drop(httplib::Response& res, int status, const std::string& why, ThrottledLog& kind);
    // Under clients_mutex_.
    void take_input(const PageInput& input, httplib::Response& res);
    bool* held_flag(const PageInput& input);  // nullptr: nothing that is held
    bool submit_input(const PageInput& input);
    void release_held();

    Session& session_;
    Log log_;
    Limits limits_;
    std::unique_ptr<Router> router_;
    HttpConnections connections_;
    std::string address_;
    std::vector<std::string> allowed_hosts_;  // lower case
    int port_ = 0;
    std::atomic<bool> stopping_{false};

    mutable std::mutex clients_mutex_;
    std::vector<std::string> clients_;
    // What the controlling page holds down now.
    std::array<bool, 16> held_keys_{};
    std::array<bool, 2> held_buttons_{};
    bool held_touch_ = false;
    InputRate rate_{kInputsPerSecond, kInputBurst};
    // One for each kind of line a client can cause.
    ThrottledLog flood_log_, redundant_log_, watcher_log_, host_log_, origin_log_, length_log_,
        chunked_log_, message_log_, query_log_, stopped_log_, stream_log_;
};

}  // namespace nerk
