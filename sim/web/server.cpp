#include "web/server.h"

#include <httplib.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "image/png_image.h"
#include "web/assets.h"
#include "web/protocol.h"

namespace nerk {
namespace {

using nlohmann::json;

constexpr auto kStreamPoll = std::chrono::milliseconds(250);

// The library's routes are regular expressions: every name must match only
// itself ("/board.js" not "/boardXjs").
std::string exact_route(const std::string& path) {
    std::string pattern;
    for (char c : path) {
        if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

bool is_loopback(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1";
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// An IPv4 address that reached a socket listening on both families.
std::string unmapped(const std::string& address) {
    return address.rfind("::ffff:", 0) == 0 && address.find('.') != std::string::npos
               ? address.substr(7)
               : address;
}

// What one event stream has sent so far, so that it sends only what changed.
struct StreamState {
    bool hello_sent = false;
    uint64_t version = 0;
    uint64_t frame_version = 0;
    uint64_t console_offset = 0;
    bool control = false;
    int leds = -1;
    int segments = -1;
    double speed = -1;
    int paused = -1;
    int recording = -1;
    std::string recording_file;
    int halted = -1;
    bool failure_sent = false;
};

// The panel as a PNG file's bytes, as the scenarios' `screenshot:` writes it.
std::string panel_png(const Frame& frame, int scale) {
    std::error_code ec;
    std::string path = (std::filesystem::temp_directory_path(ec) / "nerk-screen-XXXXXX").string();
    const int fd = mkstemp(path.data());
    if (fd < 0) return {};
    close(fd);
    std::string bytes;
    if (write_png(path, frame, scale)) {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    unlink(path.c_str());
    return bytes;
}

// What a message of the page presses or lets go, for the log.
std::string describe(const PageInput& input) {
    switch (input.kind) {
        case PageInput::Kind::Key:
            return "key " + std::to_string(input.key);
        case PageInput::Kind::Button:
            return std::string("the ") + (input.button == Button::Left ? "left" : "right") +
                   " button";
        case PageInput::Kind::Touch:
            return "the touch";
        case PageInput::Kind::Serial:
            break;
    }
    return "console text";
}

const std::string kTooFast = "more than " +
                             std::to_string(static_cast<int>(WebServer::kInputsPerSecond)) +
                             " inputs a second from the page, faster than a person";

// A page's credential: 128 random bits, in hex. Nobody can guess the
// controller's; each page learns only its own, on its own event stream.
std::string new_credential() {
    uint8_t bits[16];
    size_t got = 0;
    while (got < sizeof bits) {
        const ssize_t n = getrandom(bits + got, sizeof bits - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
        if (n < 0 && errno != EINTR) throw std::runtime_error("no random numbers for a credential");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bits) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

// Compares a credential in time that does not depend on where it differs.
bool same_credential(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

// What a client sent, fit for a log line: printable, and not too long.
std::string loggable(std::string_view text, size_t most = 120) {
    std::string out;
    for (char c : text.substr(0, most))
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    if (text.size() > most) out += "...";
    return out;
}

std::string event(const char* name, const json& data) {
    return std::string("event: ") + name +
           "\ndata: " + data.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

}  // namespace

// The library's request parsing, routing and answers, fed whole requests
// by our own connections: it reads and writes through a RequestStream only.
class Router : public httplib::Server {
  public:
    bool answer(httplib::Stream& stream, bool close_connection, bool& connection_closed) {
        return process_request(stream, close_connection, connection_closed, nullptr);
    }
    // The library ends an event stream when its listening socket is invalid.
    void set_listening(int socket) { svr_sock_ = socket; }
};

namespace {

// One request's bytes as the library's stream: it reads them and no more.
// The answer's header waits for the first piece of its body, so that a
// short answer goes out as one write (without Nagle's algorithm, each write
// is a packet of its own); every later piece, an event stream's events
// among them, goes out at once.
class RequestStream : public httplib::Stream {
  public:
    using Send = std::function<bool(std::string_view)>;

    RequestStream(std::string_view request, const HttpConnections::Peer& peer, int socket,
                  const Send& send)
        : request_(request), peer_(peer), socket_(socket), send_(send) {}

    bool is_readable() const override { return read_ < request_.size(); }
    bool is_writable() const override { return true; }  // a write waits until it can go
    ssize_t read(char* ptr, size_t size) override {
        const size_t n = std::min(size, request_.size() - read_);
        std::memcpy(ptr, request_.data() + read_, n);
        read_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        unsent_.append(ptr, size);
        if (++writes_ > 1 && !flush()) return -1;
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = peer_.remote_ip;
        port = peer_.remote_port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = peer_.local_ip;
        port = peer_.local_port;
    }
    socket_t socket() const override { return socket_; }

    bool flush() {
        if (unsent_.empty()) return true;
        const bool sent = send_(unsent_);
        unsent_.clear();
        return sent;
    }

  private:
    std::string_view request_;
    size_t read_ = 0;
    const HttpConnections::Peer& peer_;
    int socket_;
    const Send& send_;
    std::string unsent_;
    int writes_ = 0;
};

// Each open event stream holds a worker: room for them all, for as many
// that are ending (a stream that lost its place ends at its next event), and
// the requests. A body is one page message at most.
WebServer::Limits page_limits(WebServer::Limits limits) {
    limits.workers = std::max(limits.workers, 2 * WebServer::kMaxStreams + 8);
    limits.frame.max_body = kMaxPageMessageBytes;
    limits.frame.upload = std::string("POST ") + kSnapshotLoadPath;
    limits.frame.max_upload = kMaxSnapshotUploadBytes;
    return limits;
}

}  // namespace

WebServer::WebServer(Session& session, Log log, Limits limits)
    : session_(session),
      log_(log ? std::move(log) : [](const std::string& line) { std::cerr << line << '\n'; }),
      limits_(page_limits(limits)),
      router_(std::make_unique<Router>()),
      connections_(
          [this](const HttpConnections::Exchange& x) {
              return answer_one(
                  x.request, x.close_after, x.peer, x.socket, [&](std::string_view data) {
                      return HttpConnections::send_all(x.socket, data, limits_.write_timeout);
                  });
          },
          log_, limits_) {
    router_->set_payload_max_length(kMaxSnapshotUploadBytes);  // other routes: kMaxPageMessageBytes
    router_->set_keep_alive_max_count(limits_.max_requests);   // as the connections do
    router_->set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_timeout).count());
    routes();
}

WebServer::~WebServer() {
    stop();
}

bool WebServer::start(const std::string& address, int port, std::string& error) {
    address_ = address;
    if (!connections_.start(address, port, error)) return false;
    port_ = connections_.port();
    router_->set_listening(connections_.listen_socket());
    return true;
}

void WebServer::stop() {
    stopping_ = true;
    router_->set_listening(INVALID_SOCKET);
    connections_.stop();
}

bool WebServer::answer_one(std::string_view request, bool close_after,
                           const HttpConnections::Peer& peer, int socket,
                           const std::function<bool(std::string_view)>& send) {
    RequestStream stream(request, peer, socket, send);
    bool closed = false;
    const bool answered = router_->answer(stream, close_after, closed) && stream.flush();
    return answered && !closed && !close_after;
}

std::string WebServer::answer(std::string_view bytes) {
    std::string out;
    const HttpConnections::Peer peer{"127.0.0.1", 40000, "127.0.0.1", port_};
    const auto send = [&out](std::string_view data) {
        out += data;
        return true;
    };
    for (;;) {
        const RequestFrame f = frame_request(bytes, limits_.frame);
        if (f.state == RequestFrame::State::Refused)
            out += HttpConnections::refusal(f.status, f.reason);
        if (f.state != RequestFrame::State::Complete) break;
        const bool open = answer_one(bytes.substr(0, f.size), f.close_after, peer, -1, send);
        bytes.remove_prefix(f.size);
        if (!open) break;
    }
    return out;
}

std::vector<std::string> WebServer::clients() const {
    std::lock_guard lock(clients_mutex_);
    return clients_;
}

bool WebServer::controls(const std::string& client) const {
    std::lock_guard lock(clients_mutex_);
    return !clients_.empty() && same_credential(clients_.front(), client);
}

void WebServer::drop(httplib::Response& res, int status, const std::string& why,
                     ThrottledLog& kind) {
    kind.report(log_, "web: message dropped: " + loggable(why, 200));
    res.status = status;
    if (status != 204) res.set_content(why + "\n", "text/plain; charset=utf-8");
}

void WebServer::allow_host(const std::string& name) {
    allowed_hosts_.push_back(lower(name));
}

std::string WebServer::url() const {
    std::string host = connections_.bound_address();
    if (host == "0.0.0.0") host = "127.0.0.1";  // every address: this machine's own reaches it
    if (host == "::") host = "::1";
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port_) + "/";
}

// A page of another site can reach the server through a name of its own
// that it points at this machine (DNS rebinding): its requests name that
// host. The names taken are those this connection was really made to: the
// address it reached, "localhost" when that is a loopback address, the
// address or name the server was told to bind, and the names allowed.
bool WebServer::host_allowed(const httplib::Request& req) const {
    std::string name = lower(req.get_header_value("Host"));
    std::string port;
    const size_t close = name.rfind(']');
    const size_t colon = name.rfind(':');
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
        port = name.substr(colon + 1);
        name.resize(colon);
    }
    if (port.empty() ? name.empty() : port != std::to_string(port_)) return false;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    const std::string reached = unmapped(lower(req.local_addr));
    if (name == reached || (name == "localhost" && is_loopback(reached))) return true;
    if (name == lower(address_) && address_ != "0.0.0.0" && address_ != "::") return true;
    return std::find(allowed_hosts_.begin(), allowed_hosts_.end(), name) != allowed_hosts_.end();
}

void WebServer::routes() {
    router_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");  // no page of another site frames the board
        res.set_header("Cache-Control", "no-store");
        if (!host_allowed(req)) {
            host_log_.report(log_, "web: request refused: foreign Host '" +
                                       loggable(req.get_header_value("Host")) + "'");
            res.status = 403;
            return httplib::Server::HandlerResponse::Handled;
        }
        // A browser names the page that sends a request; one of another site
        // must not open an event stream (it would take a page's place) nor
        // send inputs.
        const std::string origin = req.get_header_value("Origin");
        if (!origin.empty() && origin != "http://" + req.get_header_value("Host")) {
            origin_log_.report(log_, "web: request refused: from a page of another origin '" +
                                         loggable(origin) + "'");
            res.status = 403;
            return httplib::Server::HandlerResponse::Handled;
        }
        // A GET names no Origin, but a browser says whose page made it: a
        // picture or a script of another site (another port of this machine
        // too) gets nothing; the page's own requests, and an address typed
        // in, do.
        const std::string fetch_site = req.get_header_value("Sec-Fetch-Site");
        if (!fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none") {
            origin_log_.report(log_, "web: request refused: made by a page of another site (" +
                                         loggable(fetch_site, 20) + ")");
            res.status = 403;
            return httplib::Server::HandlerResponse::Handled;
        }
        // The library reads a body whole before its route sees it: one of no
        // stated length (chunked) could fill the memory, so it is refused
        // unread; one stated too long the library refuses unread (413).
        if (req.has_header("Transfer-Encoding")) {
            chunked_log_.report(
                log_, "web: message dropped: a body without a length (Transfer-Encoding)");
            res.status = 411;
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        const std::string length = req.get_header_value("Content-Length");
        const size_t most = req.path == kSnapshotLoadPath && req.method == "POST"
                                ? kMaxSnapshotUploadBytes
                                : kMaxPageMessageBytes;
        if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos &&
            (length.size() > 9 || std::stoul(length) > most)) {
            length_log_.report(log_, "web: message dropped: message too long (" +
                                         loggable(length, 20) + " bytes)");
            res.status = 413;
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    size_t count = 0;
    const WebAsset* assets = web_assets(count);
    for (size_t i = 0; i < count; ++i) {
        const WebAsset asset = assets[i];
        const std::string path =
            asset.name == "index.html" ? "/" : std::string("/").append(asset.name);
        router_->Get(exact_route(path), [asset](const httplib::Request&, httplib::Response& res) {
            res.set_header(
                "Content-Security-Policy",
                "default-src 'self'; img-src 'self' blob: data:; frame-ancestors 'none'");
            res.set_content(asset.bytes.data(), asset.bytes.size(),
                            std::string(asset.content_type));
        });
    }

    // Routes are regular expressions: a dot is written "\\.".
    router_->Get("/api/events",
                 [this](const httplib::Request&, httplib::Response& res) { open_stream(res); });
    router_->Post("/api/input", [this](const httplib::Request& req, httplib::Response& res) {
        handle_input(req, res);
    });
    // The whole board, for the controlling page only: its credential in a
    // header (no page of another site can send one without asking first).
    router_->Post(exact_route(kSnapshotSavePath),
                  [this](const httplib::Request& req, httplib::Response& res) {
                      if (!controls(req.get_header_value(kClientHeader))) {
                          drop(res, 403,
                               "a page that does not control the board asked for a "
                               "snapshot",
                               watcher_log_);
                          return;
                      }
                      std::string why;
                      const std::string bytes = session_.save_snapshot(&why);
                      if (bytes.empty()) {
                          res.status = 500;
                          res.set_content(why + "\n", "text/plain; charset=utf-8");
                          return;
                      }
                      // No file name: the page names its download (by the virtual time).
                      res.set_header("Content-Disposition", "attachment");
                      res.set_content(bytes, "application/octet-stream");
                  });
    router_->Post(exact_route(kSnapshotLoadPath), [this](const httplib::Request& req,
                                                         httplib::Response& res) {
        if (!controls(req.get_header_value(kClientHeader))) {
            drop(res, 403, "a page that does not control the board sent a snapshot", watcher_log_);
            return;
        }
        std::string why;
        if (!session_.load_snapshot(req.body, &why)) {
            log_("web: snapshot not loaded: " + loggable(why));
            res.status = 400;
            res.set_content(why + "\n", "text/plain; charset=utf-8");
            return;
        }
        res.status = 204;
    });
    router_->Get("/api/text", [this](const httplib::Request& req, httplib::Response& res) {
        std::string error;
        const auto q =
            parse_text_query(req.get_param_value("x"), req.get_param_value("y"),
                             req.get_param_value("size"), req.get_param_value("count"), error);
        if (!q) {
            drop(res, 400, "text request: " + error, query_log_);
            return;
        }
        res.set_content(session_.read_text(q->x, q->y, q->size, q->count),
                        "text/plain; charset=utf-8");
    });
    router_->Get("/api/screen\\.png", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string scale = req.has_param("scale") ? req.get_param_value("scale") : "1";
        if (scale.size() != 1 || scale[0] < '1' || scale[0] > '4') {
            drop(res, 400, "screen request: 'scale' must be 1..4", query_log_);
            return;
        }
        Frame frame;
        frame.on = session_.read_panel(frame.grey);
        const std::string png = panel_png(frame, scale[0] - '0');
        if (png.empty()) {
            res.status = 500;
            return;
        }
        // No file name: the page names its download (by the virtual time).
        res.set_header("Content-Disposition", "attachment");
        res.set_content(png, "image/png");
    });
    router_->Get("/api/console", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(session_.console_from(0), "text/plain; charset=utf-8");
    });
    router_->Get("/api/recording\\.yaml", [this](const httplib::Request&, httplib::Response& res) {
        const std::string yaml = session_.recording();
        if (yaml.empty()) {
            res.status = 404;
            res.set_content("nothing recorded yet\n", "text/plain; charset=utf-8");
            return;
        }
        res.set_header("Content-Disposition", "attachment; filename=\"recording.yaml\"");
        res.set_content(yaml, "application/x-yaml");
    });
}

void WebServer::handle_input(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
        drop(res, 415, "not application/json", message_log_);
        return;
    }
    std::string error;
    const auto cmd = parse_page_message(req.body, error);
    if (!cmd) {
        drop(res, 400, error, message_log_);
        return;
    }
    // Checked and applied under one lock: a page that has just left cannot
    // press a key after its held ones were let go.
    std::unique_lock lock(clients_mutex_);
    if (clients_.empty() || !same_credential(clients_.front(), cmd->client)) {
        drop(res, 403, "a page that does not control the board (it only watches)", watcher_log_);
        return;
    }
    if (cmd->kind == PageCommand::Kind::Input) {
        take_input(cmd->input, res);
        return;
    }
    if (!rate_.admit(InputRate::Clock::now())) {
        drop(res, 429, kTooFast, flood_log_);
        return;
    }
    lock.unlock();
    switch (cmd->kind) {
        case PageCommand::Kind::Input:
            break;
        case PageCommand::Kind::Speed:
            session_.set_speed(cmd->speed);
            break;
        case PageCommand::Kind::Pause:
            session_.set_paused(true);
            break;
        case PageCommand::Kind::Resume:
            session_.set_paused(false);
            break;
        case PageCommand::Kind::RecordStart:
            session_.start_recording();
            break;
        case PageCommand::Kind::RecordStop:
            session_.stop_recording();
            break;
    }
    res.status = 204;
}

void WebServer::take_input(const PageInput& input, httplib::Response& res) {
    bool* held = held_flag(input);
    if (held && *held == input.down) {
        // A press of what is held already, or a release of what is not (its
        // press was refused): nothing to do.
        drop(res, 204, describe(input) + (input.down ? " is held already" : " is not held"),
             redundant_log_);
        return;
    }
    // A release always goes through, so that nothing stays held.
    if ((!held || input.down) && !rate_.admit(InputRate::Clock::now())) {
        drop(res, 429, kTooFast, flood_log_);
        return;
    }
    if (!submit_input(input)) {
        drop(res, 503, "the model has stopped", stopped_log_);
        return;
    }
    res.status = 204;
}

bool* WebServer::held_flag(const PageInput& input) {
    switch (input.kind) {
        case PageInput::Kind::Key:
            return &held_keys_[input.key];
        case PageInput::Kind::Button:
            return &held_buttons_[input.button == Button::Left ? 0 : 1];
        case PageInput::Kind::Touch:
            return &held_touch_;
        case PageInput::Kind::Serial:
            break;
    }
    return nullptr;
}

bool WebServer::submit_input(const PageInput& input) {
    if (!session_.submit(input)) return false;
    if (bool* held = held_flag(input)) *held = input.down;
    return true;
}

void WebServer::release_held() {
    PageInput release;
    release.down = false;
    release.kind = PageInput::Kind::Key;
    for (int key = 0; key < 16; ++key) {
        release.key = key;
        if (held_keys_[key]) submit_input(release);
    }
    release.kind = PageInput::Kind::Button;
    for (Button button : {Button::Left, Button::Right}) {
        release.button = button;
        if (held_buttons_[button == Button::Left ? 0 : 1]) submit_input(release);
    }
    release.kind = PageInput::Kind::Touch;
    if (held_touch_) submit_input(release);
}

bool WebServer::connected(const std::string& client) const {
    std::lock_guard lock(clients_mutex_);
    return std::find(clients_.begin(), clients_.end(), client) != clients_.end();
}

void WebServer::open_stream(httplib::Response& res) {
    const std::string id = new_credential();
    {
        std::lock_guard lock(clients_mutex_);
        if (clients_.size() >= kMaxStreams) {
            // The oldest watcher makes room; its stream sees that it is gone.
            stream_log_.report(log_,
                               "web: the oldest watching page's event stream closed to "
                               "make room for a new page (" +
                                   std::to_string(kMaxStreams) + " open)");
            clients_.erase(clients_.begin() + 1);
        }
        clients_.push_back(id);
    }
    auto state = std::make_shared<StreamState>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, id, state](size_t, httplib::DataSink& sink) {
            if (stopping_) return false;
            if (!connected(id)) {
                const std::string out = event("replaced", json::object());
                sink.write(out.data(), out.size());
                return false;
            }
            std::string out;
            const bool control = controls(id);
            if (!state->hello_sent || control != state->control) {
                out += event("hello", {{"client", id}, {"control", control}});
                state->hello_sent = true;
                state->control = control;
            }
            const Session::Snapshot s = session_.wait_for_change(state->version, kStreamPoll);
            if (stopping_) return false;
            if (s.version == state->version && !out.empty()) {
                return sink.write(out.data(), out.size());
            }
            if (s.version == state->version) {
                out = ": keep-alive\n\n";  // lets the server notice a page that went away
                return sink.write(out.data(), out.size());
            }
            state->version = s.version;
            json m = {{"t", static_cast<double>(s.now) / kPicosPerSecond}, {"ratio", s.ratio}};
            const int leds = (s.leds[0] ? 1 : 0) | (s.leds[1] ? 2 : 0);
            if (leds != state->leds) m["leds"] = {s.leds[0], s.leds[1]};
            if (s.segments != state->segments) m["segments"] = s.segments;
            if (s.speed != state->speed) m["speed"] = s.speed;
            if (int(s.paused) != state->paused) m["paused"] = s.paused;
            if (int(s.recording) != state->recording) m["recording"] = s.recording;
            if (s.recording_file != state->recording_file) {
                m["recording_file"] = s.recording_file;
                state->recording_file = s.recording_file;
            }
            if (int(s.halted) != state->halted) m["halted"] = s.halted;
            state->halted = s.halted;
            state->leds = leds;
            state->segments = s.segments;
            state->speed = s.speed;
            state->paused = s.paused;
            state->recording = s.recording;
            if (s.console_size > state->console_offset) {
                m["console"] = session_.console_from(state->console_offset, &state->console_offset);
            }
            if (s.frame_version != state->frame_version && s.packed) {
                m["lcd"] = s.panel_on;
                m["frame"] = base64_encode(*s.packed);
                state->frame_version = s.frame_version;
            }
            if (!s.failure.empty() && !state->failure_sent) {
                m["failure"] = s.failure;
                state->failure_sent = true;
            }
            out += event("state", m);
            return sink.write(out.data(), out.size());
        },
        [this, id](bool) {
            std::lock_guard lock(clients_mutex_);
            if (!clients_.empty() && clients_.front() == id) release_held();
            std::erase(clients_, id);
        });
}

}  // namespace nerk
