// One connection: read the request without waiting, route it, send the reply without
// waiting for a client that does not read it.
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
    // An answer may take minutes.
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

Clock::duration seconds(double sec) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sec));
}

std::string error_line(const std::string& error) {
  return json::dumps(Json{{"error", error}}) + "\n";
}

}  // namespace

IncomingRequest::IncomingRequest(std::shared_ptr<ipc::Connection> c,
                                 Clock::time_point read_deadline)
    : conn(std::move(c)), deadline(read_deadline), accepted(Clock::now()) {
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
    // Cut at the cap, the request cannot parse: the log says why its work never ran.
    if (!req.complete) diagf("request refused: longer than %zu bytes", REQUEST_CAP);
  } catch (const std::system_error& e) {
    if (ipc::is_timeout(e)) return;  // nothing more has arrived yet
    req.error = e.what();
  } catch (const std::exception& e) {
    req.error = e.what();
  }
  req.complete = true;
}

Clock::time_point expiry(const IncomingRequest& req, bool every_slot_taken) {
  // A client whose request is arriving is not idle: cutting it would only make it start
  // over, and slowly written requests would never get through a flood.
  if (!every_slot_taken || !req.bytes.empty()) return req.deadline;
  return std::min(req.deadline, req.accepted + seconds(IDLE_WHEN_FULL_SEC));
}

void expire(IncomingRequest& req, Clock::time_point now, bool every_slot_taken) {
  if (req.complete || now < expiry(req, every_slot_taken)) return;
  req.error = timed_out_text();
  req.complete = true;
}

OutgoingReply::OutgoingReply(std::shared_ptr<ipc::Connection> c, std::string l)
    : conn(std::move(c)),
      line(std::move(l)),
      stall_deadline(Clock::now() + seconds(REPLY_STALL_SEC)) {}

void send_available(OutgoingReply& out, Clock::time_point now) {
  if (out.done) return;
  try {
    const size_t n = out.conn->send_some(std::string_view(out.line).substr(out.sent));
    if (n > 0) {
      out.sent += n;
      out.stall_deadline = now + seconds(REPLY_STALL_SEC);
    }
  } catch (const std::exception&) {
    // The client has gone; the operation's effects stand.
    out.done = true;
  }
  if (out.sent == out.line.size() || now >= out.stall_deadline) out.done = true;
}

void send_rest(OutgoingReply& out) {
  while (!out.done) {
    const double left = std::chrono::duration<double>(out.stall_deadline - Clock::now()).count();
    try {
      ipc::wait_ready(nullptr, {}, {out.conn.get()}, std::max(0.0, left));
    } catch (const std::exception&) {
      break;
    }
    send_available(out, Clock::now());
  }
  out.conn->close();
}

OutgoingReply handle_conn(const IncomingRequest& req, engine::MemoryEngine& engine) {
  const std::shared_ptr<ipc::Connection>& conn = req.conn;
  Json reply;
  try {
    reply = answer(req, engine);
  } catch (const std::exception& e) {
    reply = Json{{"error", std::string(e.what())}};
  } catch (...) {
    reply = Json{{"error", "request failed"}};
  }
  std::string line;
  try {
    line = json::dumps(reply);
    line += '\n';
  } catch (const std::exception& e) {
    diagf("reply not sent: %s", e.what());
    line.clear();
  }
  OutgoingReply out(conn, std::move(line));
  out.done = out.line.empty();
  send_available(out, Clock::now());
  return out;
}

OutgoingReply reading_failed(const IncomingRequest& req) {
  OutgoingReply out(req.conn, error_line(req.error.value_or("request failed")));
  send_available(out, Clock::now());
  return out;
}

}  // namespace ostrel::recalld
