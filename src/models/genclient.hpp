// Local model servers: starting them on a free loopback port, waiting until they
// answer "/health", a process-wide registry of every server started, stopping them
// all, and reaping servers that a dead memory server left behind. Also the only HTTP
// client of those servers: chat completions (optionally cancellable), embeddings and
// rerank, plus the text shaping the embedding model expects.
//
// The model-server program is any executable that takes the argument list built by
// server_argv(), binds --host/--port, answers GET /health with 2xx once it can serve
// and speaks the OpenAI-compatible JSON endpoints used below. Nothing here writes
// diagnostics: callers report what happens.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json_fwd.hpp"
#include "core/proc.hpp"

namespace ostrel::genclient {

// ---- Clock ------------------------------------------------------------------------
// Monotonic seconds and a sleep, injectable so tests of the long waits (readiness
// limit, stop grace) need not wait in real time.
struct Clock {
  std::function<double()> monotonic;
  std::function<void(double seconds)> sleep;
};
// timeutil::monotonic and a real sleep.
const Clock& real_clock();

// ---- Server processes ----------------------------------------------------------------

inline constexpr const char* kLoopbackHost = "127.0.0.1";
inline constexpr double kReadyLimitSec = 120.0;
inline constexpr double kHealthTimeoutSec = 1.0;
inline constexpr double kReadyPauseSec = 0.5;
inline constexpr double kStopGraceSec = 3.0;
inline constexpr double kStopPollSec = 0.1;

enum class Os { kLinux, kMacOS, kWindows };
// The system this program was built for.
Os current_os();

// One spawned model server, shared by the registry and the caller that received it.
// Safe for concurrent use. Dropping the last reference kills and reaps a server that
// still runs. When the child's standard error is a pipe (Child::stderr_fd), a thread
// of its own keeps reading it, so the server never blocks on it, and keeps its last
// kStderrTailBytes.
class ServerProcess {
 public:
  static constexpr size_t kStderrTailBytes = 4096;

  explicit ServerProcess(proc::Child child);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Non-blocking: the exit code (negative signal number when killed by one) once the
  // process has ended and been reaped, else nullopt.
  std::optional<int> poll();
  // SIGTERM unless already reaped.
  void terminate();
  // SIGKILL unless already reaped, then reaps it (bounded wait).
  void kill();
  // The last kStderrTailBytes of standard error read so far, after waiting up to
  // wait_sec for the stream to end (all the server's processes have closed it), so
  // that the last words of a server that just exited are in. "" when not piped.
  std::string stderr_tail(double wait_sec = 0);

 private:
  void drain_stderr(int fd);

  const pid_t pid_;
  std::mutex mu_;
  proc::Child child_;  // Guarded by mu_
  std::mutex tail_mu_;
  std::condition_variable tail_cv_;
  std::string tail_;        // Guarded by tail_mu_
  bool tail_ended_ = true;  // Guarded by tail_mu_
  int wake_fd_ = -1;        // eventfd that wakes the reading thread to end
  std::atomic<bool> stopping_{false};
  std::thread drainer_;
};
using ServerHandle = std::shared_ptr<ServerProcess>;

struct Spawned {
  ServerHandle proc;
  std::string url;  // "http://127.0.0.1:<port>", no trailing slash
};

// The model-server program OSTREL_LLM_BIN names. A value without "/" is a command name
// and is looked up on PATH, as a shell would; a path is taken as it is. path: the
// program to run, "" when there is none; missing: why there is none, in words for the
// user (no setting, or the program not found under which name). Never throws.
struct LlmProgram {
  std::string path;
  std::string missing;
};
LlmProgram llm_program();

// The first line of what a failing model server said (an error reply's body, or its
// standard error), for a log line and a reply: the "message" (or "error" text) of a
// JSON error body, else the first line that is not blank; white space trimmed, cut to
// 300 characters, invalid UTF-8 replaced. "" when there is no such line.
std::string reason_line(std::string_view said);

// The full argument list of a server: binp, "-m" gguf, "--host" "127.0.0.1", "--port"
// port, ["-ngl" n,] "-np" "1", then extra_args unchanged. n is OSTREL_LLM_NGL trimmed;
// when that is empty, "99" on macOS and no "-ngl" pair elsewhere.
std::vector<std::string> server_argv(const std::string& binp, const std::string& gguf, int port,
                                     const std::vector<std::string>& extra_args,
                                     Os os = current_os());

// Binds a TCP socket to 127.0.0.1 port 0, reads the port and closes the socket.
// Throws std::system_error when that fails.
int reserve_port();

// Starts the model server and waits until it answers /health (each probe 1.0 s, a
// 0.5 s pause after a failed one, at most 120 s). Returns the handle and base URL of a
// server that answered and was still running afterwards; nullopt when the program
// could not be started (nothing registered), exited during the wait, or never
// answered (killed and reaped at the limit), and at once when starts are closed
// (kill_spawned_llms_for_exit). Every started process is registered. On Linux the
// server is killed when this process ends, however it ends.
// A failed start writes one diagnostic line ("ostrel-memory: ...") with the program,
// its exit status and the tail of its standard error; with failure non-null it also
// stores there why, in one line (reason_line of the standard error, else the status),
// and clears it on success.
// Throws std::system_error only when no loopback port can be reserved or no thread
// started.
// Blocks the calling thread for up to about 121.5 s. Safe for concurrent use.
std::optional<Spawned> spawn_llm_server(const std::string& binp, const std::string& gguf,
                                        const std::vector<std::string>& extra_args,
                                        const Clock& clock = real_clock(),
                                        std::string* failure = nullptr);

// GET <url without trailing "/">/health with a 1.0 s time-out; true on a 2xx answer
// (redirects followed), false on anything else. Never throws.
bool llm_health(std::string_view url);

// Terminates every registered server that still runs, waits until all have ended or
// 3.0 s (one deadline for all) have passed, kills and reaps the rest, and removes them
// from the registry. Never throws; concurrent calls and spawns are safe. Not
// async-signal-safe: a signal handler hands it to a normal thread.
void kill_spawned_llms(const Clock& clock = real_clock());

// The last sweep, for a process about to end: from its start on, no model server
// starts in this process any more (spawn_llm_server returns nullopt, and a start
// already under way kills its server instead of registering it); then it stops every
// registered server as kill_spawned_llms does, until the registry is empty. Never
// throws; safe to call more than once and from several threads. Not
// async-signal-safe.
void kill_spawned_llms_for_exit(const Clock& clock = real_clock());
// True once kill_spawned_llms_for_exit has begun.
bool llm_starts_closed();
// Undoes that closing: for tests that go on in the same process.
void reopen_llm_starts();

// A snapshot of the registry, in start order.
std::vector<ServerHandle> spawned_procs();

// Sends SIGTERM to every orphaned model server: a process of our own user whose parent
// is process 1, whose executable is the program binp and whose command line contains
// "ostrel-llm". Servers still owned by a living parent are never touched. Does nothing
// when binp is empty, on Windows, or when the process table cannot be read. Never
// throws; does not wait for the processes to end.
void reap_orphaned_llm(const std::string& binp);

// ---- HTTP client -------------------------------------------------------------------

// The instruction put before search queries for the embedding model.
inline constexpr std::string_view EMBED_INSTRUCT =
    "Instruct: Retrieve memory relevant to the request\nQuery: ";

inline constexpr double kDefaultCompleteTimeoutSec = 30.0;
inline constexpr int kDefaultMaxTokens = 800;
inline constexpr double kEmbedTimeoutSec = 15.0;
inline constexpr double kRerankTimeoutSec = 15.0;

// OSTREL_EXTRACT_SEED read as a base-10 integer (blanks around it allowed); nullopt
// when it is unset, empty or not an integer. Used for the request's "seed" and for the
// extractor server's "--seed".
std::optional<int64_t> extract_seed();

// The completion request body, ASCII-escaped JSON: one user message holding prompt,
// temperature 0.1, max_tokens, no streaming, prompt caching on, thinking off, and
// "seed" last when extract_seed() has a value.
std::string completion_body(std::string_view prompt, int max_tokens);

// Why a completion gave no text.
enum class CompletionFailure {
  kNone,
  kConnection,  // no connection, or it broke (refused, reset, unreachable, bad URL)
  kTimeout,     // the time limit passed (or was <= 0)
  kHttpStatus,  // a status outside 2xx without a usable reply
  kBadReply,    // a reply that is not UTF-8 JSON with a text choices[0].message.content
  kCancelled,   // the caller's cancel flag was set
};

// A short stable code for a failure: "", "connection_failed", "timeout", "http_status",
// "unreadable_reply", "cancelled".
std::string_view failure_code(CompletionFailure f);

struct Completion {
  std::optional<std::string> content;  // set exactly when failure is kNone
  CompletionFailure failure = CompletionFailure::kNone;
  long status = 0;  // HTTP status of the reply; 0 when none arrived
  // kHttpStatus: the server's own word on it, reason_line of the reply's body.
  std::string reason;
};

// A failed completion in words for a log line or a reply, naming who failed (e.g. "the
// reader model server"): "<who> could not be reached", "... answered with HTTP status
// 500: <reason>", and so on. "" for kNone.
std::string describe_failure(const Completion& c, std::string_view who);

// One chat completion. content is choices[0].message.content unchanged; on failure
// (connection, time-out, non-2xx status, bad UTF-8 or JSON, missing field, content not
// a string) it is unset and failure says why. timeout_sec bounds connecting and the
// wait for the reply; a value <= 0 fails at once. With cancel non-null, hands over to
// llm_completion_cancellable. Never throws for exchange failures.
Completion llm_completion(std::string_view url, std::string_view prompt,
                          double timeout_sec = kDefaultCompleteTimeoutSec,
                          int max_tokens = kDefaultMaxTokens,
                          const std::atomic<bool>* cancel = nullptr);

// The cancellable path: kCancelled at once when *cancel is already set; otherwise
// POSTs body to http://<host>:<port or 80>/v1/chat/completions (any path of url is
// ignored), reads the reply whatever its status (an error status fails only when the
// reply holds no content), and returns kCancelled within about 0.1 s once *cancel is
// set. REQUIRES: cancel != nullptr; *cancel may be set from any thread.
Completion llm_completion_cancellable(std::string_view url, std::string_view body,
                                      double timeout_sec, const std::atomic<bool>* cancel);

// llm_completion's content alone.
std::optional<std::string> llm_complete(std::string_view url, std::string_view prompt,
                                        double timeout_sec = kDefaultCompleteTimeoutSec,
                                        int max_tokens = kDefaultMaxTokens,
                                        const std::atomic<bool>* cancel = nullptr);

// POSTs {"input": texts} to <url>/v1/embeddings (15 s) and returns the "embedding" of
// every element of the reply's "data", in that order (which need not be one per text:
// callers check). nullopt on any failure, including a non-numeric vector element.
std::optional<std::vector<std::vector<double>>> llm_embed(std::string_view url,
                                                          const std::vector<std::string>& texts);

// The two readers of an embeddings reply behind llm_embed.
// embeddings_from_json: the "embedding" of every element of reply["data"], in order;
// nullopt when reply is not an object, "data" not a list, an element not an object
// with an "embedding" list, or a vector element not a number (booleans included).
std::optional<std::vector<std::vector<double>>> embeddings_from_json(const Json& reply);
// The quick reader: takes the vectors straight from the reply text without building a
// tree. It reads only a well-formed object whose "data" is a list of objects, each with
// an "embedding" list of numbers (NaN and +-Infinity included); other members may hold
// any JSON value nested up to 32 deep. Keys of the reply and of its items must be
// spelled without escapes, "data" and "embedding" must not repeat. For anything else,
// including every reply the full reader would refuse, it returns nullopt and the
// caller reads body with json::loads and embeddings_from_json. Whenever it returns
// vectors, they equal that path's to the bit.
std::optional<std::vector<std::vector<double>>> scan_embeddings(std::string_view body);

// Reranks the documents of pairs against their shared query (the first pair's). Returns
// the scores in result-index order, scaled so the best is 1.0 and the worst 0.0; empty
// when pairs is empty (no request), on any failure, when the best raw score is below
// -5.0 or the spread below 1e-6. The count follows the server's results, not the pairs.
std::vector<double> llm_rerank(std::string_view url,
                               const std::vector<std::pair<std::string, std::string>>& pairs);

// What of a text is embedded: the characters the embedding server's context (2,048
// tokens) holds, counting a token a character at most. A query or a memory of any
// length costs the server and its client no more.
inline constexpr size_t kEmbedTextChars = 2000;
// EMBED_INSTRUCT followed by t's first kEmbedTextChars characters.
std::string e5_query(std::string_view t);
// t's first kEmbedTextChars characters (the document side carries no prefix).
std::string e5_passage(std::string_view t);
// 1 / (1 + e^-x); 0.0 where e^-x overflows.
double sigmoid(double x);

}  // namespace ostrel::genclient
