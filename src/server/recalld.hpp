// The memory server: one process per data root that owns the one MemoryEngine and
// answers every client over its local endpoint.
//
// Wire (one connection = one request and one reply). The client sends one JSON object
// as UTF-8 followed by "\n"; the server reads chunks of up to 65,536 bytes until it
// holds a newline, the stream ends or 4,000,000 bytes have arrived, and parses
// everything read (white space only counts as {}; nesting deeper than 256 levels,
// invalid UTF-8, anything but one JSON object is refused). The whole request must
// arrive within 2.0 s of the connection's acceptance; past that the reply is the
// time-out error. The reply is one JSON object (non-ASCII raw, ", " and ": "
// separators) plus "\n", then the connection is closed; a client that takes none of
// the rest of its reply for 2.0 s is cut, one that keeps reading gets all of it. Every failure
// travels as a reply {"error": text}; only a reply that cannot be sent is lost. For op "ask" a
// watcher reads the connection until the client closes its write side and then cancels the
// question, so "ask" clients keep their write side open until the reply has arrived; the reply to
// an "ask" is sent without a time limit.
//
// Threads: one reader, the thread of the accept loop, accepts connections and reads
// their requests, all at once and without blocking on any one client, so a client that
// trickles or sends nothing holds a descriptor and a buffer for at most 2.0 s, never a
// thread. Complete requests go to a pool of connection workers, kept between
// CONNECTION_WORKERS_WARM and CONNECTION_WORKERS_MAX, which route them and send what
// of each reply the client takes at once; the rest goes back to the reader thread,
// which sends replies as it reads requests, so a client that does not read its reply
// never holds a worker either. At most CONNECTIONS_WAITING_MAX connections are being
// read or wait for a worker; beyond that new clients wait in the endpoint's backlog,
// and a connection that has sent nothing IDLE_WHEN_FULL_SEC after its acceptance is
// cut (one whose request is arriving is not), so a flood of clients costs neither
// threads nor memory beyond these bounds, nor keeps others waiting for long. When the
// server falls idle a worker hands the memory that bursts leave with the allocator
// back to the system, and under a load without pauses it does so after a request at
// most every MEMORY_TRIM_BUSY_SEC; the program caps the allocator's arenas at one per
// core, at most MALLOC_ARENAS_MAX, before its threads start.
// Besides these: a watcher thread per "ask" in progress, and the background loops
// (master-switch watch, consolidation, idle unload, warm retrieval, parent-death
// watch, one-shot warm-up). Every loop body catches everything and carries on;
// shutdown never returns.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "engine/memory_engine.hpp"
#include "platform/ipc.hpp"
#include "platform/memclient.hpp"

namespace ostrel::recalld {

// ---- Wire limits ----------------------------------------------------------------------

// How long a request may take to arrive, from acceptance.
inline constexpr double READ_TIMEOUT_SEC = 2.0;
// How long a reply waits for its client to take more of it.
inline constexpr double REPLY_STALL_SEC = 2.0;
inline constexpr size_t READ_CHUNK = 65536;
inline constexpr size_t REQUEST_CAP = memclient::kRequestCap;
inline constexpr int REQUEST_MAX_DEPTH = 256;
inline constexpr int LISTEN_BACKLOG = 16;

// ---- Connection workers -------------------------------------------------------------------

inline constexpr int CONNECTION_WORKERS_WARM = 4;
inline constexpr int CONNECTION_WORKERS_MAX = 64;
// Connections being read or waiting for a worker.
inline constexpr int CONNECTIONS_WAITING_MAX = 256;
// With that many, a connection that has sent nothing this long after its acceptance
// gets the time-out error: the clients behind it in the backlog usually have their
// request sent already. One that has sent a byte keeps READ_TIMEOUT_SEC.
inline constexpr double IDLE_WHEN_FULL_SEC = 0.1;
// A worker above the warm ones ends after this long without a request.
inline constexpr double WORKER_IDLE_SEC = 5.0;
// After this long without a request served, the free memory goes back to the system.
inline constexpr double MEMORY_TRIM_IDLE_SEC = 1.0;
// Under a load without such a pause, it goes back at most this often, after a request.
inline constexpr double MEMORY_TRIM_BUSY_SEC = 10.0;
// The most allocator arenas of the server process: one per core up to this (the user's
// MALLOC_ARENA_MAX wins).
inline constexpr int MALLOC_ARENAS_MAX = 4;
// The background loops and the warm workers start once the first request has been
// served, or after this long, whichever comes first.
inline constexpr double START_SETTLE_SEC = 0.02;

// ---- Master switch and status -----------------------------------------------------------

// True when OSTREL_MEMORY_DISABLED is non-empty (any value, "0" too) or anything named
// "memory-disabled" exists directly under the data root. Read afresh at every call.
bool memory_disabled();

// Writes the ServerStatus under "status" in base, then "embedder" and "reranker" into
// base when absent; returns base. Starts nothing and waits for no model server. Beside
// the record's own keys, "missing" ({role: what keeps its server from starting}, as
// ModelServers::missing_roles says, read at most 1 s before) and "failed" ({role: why
// its last server failed to start or ended}) appear when not empty.
Json& status(engine::MemoryEngine& engine, Json& base);

// ---- Route table --------------------------------------------------------------------------

// The reply to one decoded request. Failures of the operation itself (bad values,
// errors of the engine) escape as exceptions; handle_conn turns them into replies.
// While the user memory store is refused (entrylog::user_store_refusal), the
// operations that read it are served without it and their replies carry "warning"
// with the reason. cancel: the connection's cancel flag for op "ask", else null.
Json route(engine::MemoryEngine& engine, const Json& req,
           const std::atomic<bool>* cancel = nullptr);

// The function op "shutdown" calls 0.3 s after its reply; empty (nothing happens) until
// the server process sets it once, before any background thread starts.
void set_graceful_exit(std::function<void()> fn);

// ---- Connection protocol ----------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// One connection's request as the reader stage reads it, a piece at a time.
struct IncomingRequest {
  // Makes conn's reads non-blocking.
  IncomingRequest(std::shared_ptr<ipc::Connection> conn, Clock::time_point deadline);

  std::shared_ptr<ipc::Connection> conn;
  Clock::time_point deadline;        // when reading gives up
  Clock::time_point accepted;        // when the connection was taken
  std::string bytes;                 // everything read so far
  std::optional<std::string> error;  // reading failed: the reply is this error
  bool complete = false;             // nothing more is read
};

// Reads whatever has arrived on req.conn without waiting. Completes req at a newline,
// at end of stream, at REQUEST_CAP bytes or when a read fails. Never throws.
void read_available(IncomingRequest& req);

// Completes req with the time-out error when it is incomplete and now is past its
// deadline, or, when every slot is taken and nothing has arrived, IDLE_WHEN_FULL_SEC
// past its acceptance.
void expire(IncomingRequest& req, Clock::time_point now, bool every_slot_taken);

// When expire() would complete req.
Clock::time_point expiry(const IncomingRequest& req, bool every_slot_taken);

// One connection's reply as it is sent, a piece at a time.
struct OutgoingReply {
  OutgoingReply(std::shared_ptr<ipc::Connection> conn, std::string line);

  std::shared_ptr<ipc::Connection> conn;
  std::string line;                  // the whole reply
  size_t sent = 0;                   // bytes of line the client has taken
  Clock::time_point stall_deadline;  // REPLY_STALL_SEC after the last progress
  bool done = false;                 // sent whole, failed or cut: only closing is left
};

// Sends what the client takes now without waiting, and cuts a reply stalled past its
// deadline (done). Never throws.
void send_available(OutgoingReply& out, Clock::time_point now);

// Sends the rest of out waiting as long as the client takes bytes, at most
// REPLY_STALL_SEC for each, and closes the connection. Never throws.
void send_rest(OutgoingReply& out);

// Serves one complete request: routes it and sends what of the reply the client takes
// at once. The connection stays open for the caller to close, after sending the rest
// unless done. Never throws.
OutgoingReply handle_conn(const IncomingRequest& req, engine::MemoryEngine& engine);

// The reply to a request whose reading failed (req.error set), which needs no routing.
OutgoingReply reading_failed(const IncomingRequest& req);

// ---- Server process -----------------------------------------------------------------------

// Intervals of the background loops in seconds (tests shorten them).
struct Timings {
  double switch_watch = 20.0;
  double consolidate = 1800.0;
  double idle_check = 60.0;
  // How long the extractor may sit idle before the idle check unloads it.
  double extractor_idle = engine::EXTRACTOR_IDLE_SEC;
  double warm_up = 30.0;        // warm-retrieval pass when both models are up
  double warm_retry = 5.0;      // ... while one is missing or a pass failed
  double warm_disabled = 30.0;  // ... while the master switch is off
  double parent_watch = 2.0;
  // How long the destructor waits for busy threads before leaving them to finish.
  double shutdown_grace = 5.0;
};

// The server around one engine and one endpoint. Methods other than the accept loop
// and the destructor are safe for concurrent use.
class Server {
 public:
  // What shutdown() does once the models are stopped and the endpoint is removed;
  // default: end the process at once with status 0 (no exit handlers).
  using ExitFn = std::function<void()>;

  Server(engine::MemoryEngine& engine, std::string sock_path, Timings timings = {},
         ExitFn exit_fn = {});
  // Stops accepting and the loops, closes every open connection (an "ask" in progress
  // is cancelled; any other operation runs to its end and its reply is dropped) and
  // waits up to timings.shutdown_grace for every worker and loop thread. A thread
  // still busy then (in a model call that cannot be cancelled, say) is left to finish
  // on its own: it keeps the server's own state alive but goes on using the engine, so
  // the engine must outlive it. A server process never gets here: it ends through
  // shutdown(), which takes every thread with it.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the endpoint (a stale one is replaced; a live one makes this throw).
  void listen();
  // Starts the six background loops, in their documented order, from a thread of its own,
  // once the first request has been served or START_SETTLE_SEC has passed.
  void start_loops();
  // Starts the connection workers (from a thread of its own, when start_loops would
  // start the loops), then accepts and reads requests on the calling thread; returns
  // once accepting has failed with a system error or close() was called (connections
  // still being read are closed unanswered).
  void accept_loop();
  // Stops accepting and makes accept_loop return; requests being served go on, those
  // still being read are closed unanswered.
  void close();
  // Stops the spawned model servers, removes the endpoint and calls the exit function.
  // Safe from any thread, several at a time.
  void shutdown();

  const std::string& sock_path() const;
  const Timings& timings() const;
  // Connections taken and not yet finished.
  int active_connections() const;

 private:
  // Everything the threads use; each thread holds it, so that one left running by the
  // destructor never touches freed memory of its own.
  struct Core;
  std::shared_ptr<Core> core_;
};

// ---- Background loop pieces (shared with tests) ----------------------------------------

// "{'scopes': 1, 'merged': 0, ...}": the counters as the consolidation line shows them.
std::string counters_text(const Json& counters);

// Whether the parent-death watch should end the process: the parent is process 1 or
// differs from the one seen at start (a subreaper took the process over).
bool parent_gone(long initial_ppid, long current_ppid);

// ---- Program entry ----------------------------------------------------------------------

// The memory server program: endpoint from OSTREL_MEMORY_SOCK or argv[1], models from
// OSTREL_MEMORY_MODELS. Returns 2 after the usage line when there is no endpoint, 1
// when the settings are bad. Once serving has begun it never returns: the process
// ends with status 0 when accepting fails (after stopping its model servers), 1 when
// start-up failed (for example a live server already holds the endpoint).
int main_entry(int argc, const char* const* argv);

}  // namespace ostrel::recalld
