// One connection: read the request without waiting, route it, send the reply, close.
#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "core/diag.hpp"
#include "core/text.hpp"
#include "server/recalld.hpp"

namespace ostrel::recalld {

namespace {

// Reads until the client has closed its write side (or the connection failed), then
// cancels. The connection's close() wakes the read, so this never outlives the
// connection's use by more than a wake-up.
void watch_disconnect(std::shared_ptr<ipc::Connection> conn,
                      std::shared_ptr<std::atomic<bool>> cancel) {
  try {
    // The one time limit is shared: from here on the reply is sent without one too,
    // since an answer may take minutes.
    conn->settimeout(std::nullopt);
    while (!conn->recv(4096).empty()) {
    }
  } catch (const std::exception&) {
    // A failed read is a gone client as well.
  }
  cancel->store(true);
}

Json parse_request(const std::string& raw) {
  if (!text::is_valid_utf8(raw)) throw std::invalid_argument("request is not valid UTF-8");
  std::string_view body = text::strip(raw);
  if (body.empty()) return Json::object();
  std::optional<Json> req = json::loads(body, REQUEST_MAX_DEPTH);
  if (!req) {
    throw std::invalid_argument("request is not one JSON value (or nests deeper than 256 levels)");
  }
  if (!req->is_object()) throw std::invalid_argument("request is not a JSON object");
  return std::move(*req);
}

Json answer(const IncomingRequest& request, engine::MemoryEngine& engine) {
  if (request.error) return Json{{"error", *request.error}};
  const Json req = parse_request(request.bytes);
  const Json* op = json::find(req, "op");
  if (op == nullptr || !op->is_string() || op->get_ref<const std::string&>() != "ask") {
    return route(engine, req);
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread(watch_disconnect, request.conn, cancel).detach();
  return route(engine, req, cancel.get());
}

// The text a read that waited too long fails with.
std::string timed_out_text() {
  return std::system_error(std::make_error_code(std::errc::timed_out), "recv").what();
}

}  // namespace

IncomingRequest::IncomingRequest(std::shared_ptr<ipc::Connection> c,
                                 Clock::time_point read_deadline)
    : conn(std::move(c)), deadline(read_deadline) {
  // Reads never wait: the reader stage waits for every connection at once.
  conn->settimeout(0.0);
}

void read_available(IncomingRequest& req) {
  try {
    while (!req.complete && req.bytes.size() < REQUEST_CAP) {
      std::string part = req.conn->recv(std::min(READ_CHUNK, REQUEST_CAP - req.bytes.size()));
      req.complete = part.empty() || part.find('\n') != std::string::npos;
      req.bytes += part;
    }
  } catch (const std::system_error& e) {
    if (ipc::is_timeout(e)) return;  // nothing more has arrived yet
    req.error = e.what();
  } catch (const std::exception& e) {
    req.error = e.what();
  }
  req.complete = true;
}

void expire(IncomingRequest& req, Clock::time_point now) {
  if (req.complete || now < req.deadline) return;
  req.error = timed_out_text();
  req.complete = true;
}

void handle_conn(const IncomingRequest& req, engine::MemoryEngine& engine) {
  const std::shared_ptr<ipc::Connection>& conn = req.conn;
  Json reply;
  try {
    // Bounds the sending of the reply, unless the watcher of an "ask" lifts it.
    conn->settimeout(READ_TIMEOUT_SEC);
    reply = answer(req, engine);
  } catch (const std::exception& e) {
    reply = Json{{"error", std::string(e.what())}};
  } catch (...) {
    reply = Json{{"error", "request failed"}};
  }
  try {
    std::string line = json::dumps(reply);
    line += '\n';
    conn->sendall(line);
  } catch (const std::system_error&) {
    // The client has gone; the operation's effects stand.
  } catch (const std::exception& e) {
    diagf("reply not sent: %s", e.what());
  }
  conn->close();
}

}  // namespace ostrel::recalld
