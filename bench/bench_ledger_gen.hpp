// Shared by the benchmarks: a scratch directory for one run, the programs of this build, a
// store of plain notes, and a synthetic agent ledger of file edits and views, flipping test
// runs, shell commands, searches and a few reasoning turns.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/pathx.hpp"
#include "core/text.hpp"
#include "stores/entrylog.hpp"

namespace ostrel::bench {

// A fresh directory under /tmp, removed with everything in it at destruction.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = "/tmp/ostrel-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Seconds since t.
inline double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A program of this build (the benchmarks live in <build>/bench).
inline std::string program(const char* name) {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  const std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  return pathx::join(pathx::dirname(pathx::dirname(self)), name);
}

inline constexpr const char* kNoteWords[] = {"retry",   "limit",  "handler", "cache",   "token",
                                             "parser",  "deploy", "config",  "timeout", "socket",
                                             "queue",   "worker", "schema",  "index",   "login",
                                             "session", "build",  "test",    "release", "logger"};

// Writes n notes of eight of kNoteWords each as the entries of the memory directory mem.
inline void write_notes(const std::string& mem, int n) {
  fsx::make_dirs(mem);
  std::string lines;
  for (int i = 0; i < n; ++i) {
    std::string text = "note " + std::to_string(i) + ":";
    for (int k = 0; k < 8; ++k)
      text += std::string(" ") + kNoteWords[(i * 7 + k * 3 + i / 20) % 20];
    json::dump_to(&lines, entrylog::new_entry(text, "semantic"));
    lines += '\n';
  }
  fsx::write_file_atomic(entrylog::jsonl_path(mem), lines);
}

inline std::string plain_tid(int i) { return "toolu_" + std::to_string(i); }

// Mixed case and zero-padded, as some hosts write them.
inline std::string padded_tid(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "toolu_%05dXyZ", i);
  return buf;
}

// What varies between the benchmarks' ledgers. The switches also fix the order of the
// random draws, so a benchmark keeps measuring the same data.
struct LedgerShape {
  int events = 50000;
  std::string (*tid)(int) = plain_tid;
  // A tenth of the events are searches; without them that tenth are commands.
  bool searches = true;
  // One test run in 20 prints 40 passing lines before its failure.
  bool long_test_outputs = false;
  // Draw an edit's symbol before its texts rather than after.
  bool symbol_first = false;
  // When set, receives each event's edited symbol ("" for events that edit nothing).
  std::vector<std::string>* symbols = nullptr;
};

// Writes shape.events events to path, one JSON object a line, drawing from rng.
inline void write_ledger(const std::string& path, std::mt19937& rng, const LedgerShape& shape) {
  if (shape.symbols) shape.symbols->assign(static_cast<size_t>(shape.events), std::string());
  std::ofstream out(path);
  const char* cmds[] = {"git status",
                        "ls -la src",
                        "make build",
                        "npm run lint",
                        "grep -rn retry_limit src",
                        "cat README.md | head -40"};
  auto handler = [&] { return "def handler_" + std::to_string(rng() % 50); };
  const unsigned think_slot = shape.searches ? 7u : 6u;
  for (int i = 0; i < shape.events; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2025-%02d-%02dT%02d:%02d:%02d", 1 + i / 40000, 1 + i / 1440 % 28,
                  i / 60 % 24, i % 60, (i * 7) % 60);
    std::string file =
        "./src/mod" + std::to_string(rng() % 300) + "/file" + std::to_string(rng() % 7) + ".py";
    Json e;
    const auto kind = rng() % 10;
    if (kind <= 2) {
      std::string symbol = shape.symbol_first ? handler() : std::string();
      std::string old_text = "value = " + std::to_string(rng() % 1000);
      std::string new_text =
          "value = " + std::to_string(rng() % 1000) + "\nretries = 3\n# connection refused guard";
      if (!shape.symbol_first) symbol = handler();
      if (shape.symbols) (*shape.symbols)[static_cast<size_t>(i)] = symbol;
      e = {{"ev", "file_edit"}, {"at", at},        {"tool", "Edit"},  {"ok", true},
           {"path", file},      {"old", old_text}, {"new", new_text}, {"symbol", symbol}};
    } else if (kind == 3) {
      e = {{"ev", "file_view"}, {"at", at}, {"tool", "Read"}, {"ok", true}, {"path", file}};
    } else if (kind <= 5) {
      std::string output = "E   AssertionError: expected 2, got 3\n1 failed, 12 passed";
      if (shape.long_test_outputs && rng() % 20 == 0) {
        output.clear();
        for (int l = 0; l < 40; ++l)
          output += "tests/test_mod.py::test_case_" + std::to_string(l) + " PASSED\n";
        output += "E   AssertionError: retry_limit expected 2, got 3\n1 failed, 40 passed";
      }
      e = {{"ev", "test_run"},
           {"at", at},
           {"tool", "Bash"},
           {"ok", rng() % 3 != 0},
           {"cmd", "python -m pytest tests/test_mod" + std::to_string(rng() % 20) + ".py -q"},
           {"result", output}};
    } else if (kind == 6 && shape.searches) {
      e = {{"ev", "inspect"},
           {"at", at},
           {"tool", "Grep"},
           {"ok", true},
           {"cmd", "TODO markers in src/mod" + std::to_string(rng() % 300)}};
    } else if (kind == think_slot && rng() % 20 == 0) {
      e = {{"ev", "tool"},
           {"at", at},
           {"tool", "think"},
           {"ok", nullptr},
           {"result", "The retry loop never ends because retry_limit is read too late."}};
    } else {
      e = {{"ev", "command"},
           {"at", at},
           {"tool", "Bash"},
           {"ok", rng() % 4 != 0},
           {"cmd", cmds[rng() % 6]}};
    }
    e["tid"] = shape.tid(i);
    if (rng() % 50 == 0) e["scaffold"] = 1;
    out << json::dumps(e) << "\n";
  }
}

// A ledger of `edits` file edits spread over `paths` paths in turn, as an agent edits
// code: texts of 5 to 44 words from a small vocabulary, so that every short piece of
// text recurs in most edits of a path; one edit in 20 undoes an earlier one of its path.
inline std::string code_edit_ledger(int edits, int paths, unsigned seed = 11) {
  std::mt19937 rng(seed);
  const char* words[] = {"return",      "self.items", "total", "=",   "if",          "not",
                         "for",         "x",          "in",    "def", "load(path):", "print(x)",
                         "'caf\u00e9'", "\"\\n\"",    "+",     "1"};
  auto body = [&] {
    std::string s;
    const unsigned n = 5 + rng() % 40;
    for (unsigned i = 0; i < n; ++i) {
      if (i) s += (rng() % 6 == 0) ? "\n    " : " ";
      s += words[rng() % std::size(words)];
    }
    return s;
  };
  std::vector<std::pair<std::string, std::string>> texts;
  std::string out;
  for (int i = 0; i < edits; ++i) {
    std::string old_text, new_text;
    const int back = paths * (1 + static_cast<int>(rng() % 5));
    if (i >= back && rng() % 20 == 0) {
      old_text = texts[static_cast<size_t>(i - back)].second;
      new_text = texts[static_cast<size_t>(i - back)].first;
    } else {
      old_text = body();
      new_text = body();
    }
    char at[32];
    std::snprintf(at, sizeof at, "2025-01-%02dT%02d:%02d:%02d", 1 + i / 86400 % 28, i / 3600 % 24,
                  i / 60 % 60, i % 60);
    const Json e = {{"ev", "file_edit"},
                    {"at", at},
                    {"tool", "Edit"},
                    {"ok", true},
                    {"tid", "toolu_" + std::to_string(i)},
                    {"path", "./src/mod" + std::to_string(i % paths) + ".py"},
                    {"old", old_text},
                    {"new", new_text}};
    out += json::dumps(e) + "\n";
    texts.emplace_back(std::move(old_text), std::move(new_text));
  }
  return out;
}

// Edit texts that defeat a text index: runs of one repeated piece, with no word start
// (a CJK phrase, one long ASCII word), `x = 1` lines against `x = 2` lines, and prefixes
// of one code text (each text holds the shorter ones). Each text is 200 to 399
// characters of its run, or for the CJK phrase also exactly 399 in every edit; every edit goes one
// way (A to B: nothing undoes anything) or, with both_ways, either way at random (about half the
// edits pair off).
enum class RunShape { kCjk, kCjkIdentical, kLongWord, kAssign, kChain };
inline const char* run_shape_name(RunShape shape) {
  switch (shape) {
    case RunShape::kCjk:
      return "CJK phrase repeated";
    case RunShape::kCjkIdentical:
      return "CJK phrase, identical texts";
    case RunShape::kLongWord:
      return "one long ASCII word repeated";
    case RunShape::kAssign:
      return "x = 1 repeated against x = 2";
    case RunShape::kChain:
      return "chains of substrings";
  }
  return "";
}

inline std::vector<std::pair<std::string, std::string>> run_edits(RunShape shape, int edits,
                                                                  bool both_ways,
                                                                  unsigned seed = 5) {
  std::mt19937 rng(seed);
  std::string a, b;
  switch (shape) {
    case RunShape::kCjk:
    case RunShape::kCjkIdentical:
      a = "\u65e5\u672c\u8a9e\u306e\u6587\u7ae0\u3092\u66f8\u304f";
      b = "\u4e2d\u6587\u7684\u53e5\u5b50\u3068\u8a00\u8449";
      break;
    case RunShape::kLongWord:
      a = "abcdefghijklmnopqrstuvwxyz0123456789_";
      b = "ZYXWVUTSRQPONMLKJIHGFEDCBA_9876543210";
      break;
    case RunShape::kAssign:
      a = "x = 1\n";
      b = "x = 2\n";
      break;
    case RunShape::kChain:
      a = "def load(path):\n    with open(path) as f:\n        return [line.strip() for line in "
          "f]\n";
      b = "def save(path, rows):\n    with open(path, 'w') as f:\n        f.writelines(rows)\n";
      break;
  }
  // The first n characters of a run of s (code points, as the length cap counts them).
  auto run = [](const std::string& s, size_t n) {
    std::string runs;
    while (runs.size() < 4 * n) runs += s;
    return std::string(text::cp_head(runs, n));
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < edits; ++i) {
    const bool identical = shape == RunShape::kCjkIdentical;
    std::string o = run(a, identical ? 399 : 200 + rng() % 200);
    std::string n = run(b, identical ? 399 : 200 + rng() % 200);
    if (both_ways && rng() % 2) std::swap(o, n);
    out.emplace_back(std::move(o), std::move(n));
  }
  return out;
}

// A ledger of the given edits spread over `paths` paths in turn.
inline std::string edit_ledger(const std::vector<std::pair<std::string, std::string>>& edits,
                               int paths) {
  std::string out;
  for (size_t i = 0; i < edits.size(); ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2025-01-%02zuT%02zu:%02zu:%02zu", 1 + i / 86400 % 28,
                  i / 3600 % 24, i / 60 % 60, i % 60);
    const Json e = {{"ev", "file_edit"},
                    {"at", at},
                    {"tool", "Edit"},
                    {"ok", true},
                    {"tid", "toolu_" + std::to_string(i)},
                    {"path", "./src/mod" + std::to_string(i % static_cast<size_t>(paths)) + ".py"},
                    {"old", edits[i].first},
                    {"new", edits[i].second}};
    out += json::dumps(e) + "\n";
  }
  return out;
}

}  // namespace ostrel::bench
