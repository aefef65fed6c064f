// A workspace with a project memory directory, an engine with a keyword embedder, and a
// data root of its own, for the retrieval tests.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "core/env.hpp"
#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "engine/memory_engine.hpp"
#include "stores/entrylog.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::engine::testing_world {

// An entry's text as its substring tests read it: lower-cased.
inline std::string lowered_text(const EntryFacts& f) {
  return f.text.seen.empty() ? f.text.held : text::ascii_lower(f.text.seen);
}

inline const std::string& data_root() { return ostrel::testing::scratch_data_root(); }

// One axis per keyword: a text's vector counts the keywords it contains, plus a small
// constant so that no vector is zero. The query prefix of the embedder is ignored.
inline const std::vector<std::string> kAxes = {"auth", "cache", "deploy", "parser"};
inline std::vector<double> keyword_vector(const std::string& text) {
  const std::string t = text::lower(text);
  std::vector<double> v;
  for (const std::string& k : kAxes) v.push_back(static_cast<double>(text::count(t, k)));
  v.push_back(0.05);
  return v;
}

struct World {
  ostrel::testing::TempDir tmp;
  std::string root;
  std::string mem;
  MemoryEngine engine;
  std::atomic<int> embed_calls{0};

  World() : root((data_root(), tmp.path())), mem(entrylog::project_memory_dir(root)) {
    fsx::make_dirs(mem);
    engine.models().embedder = [this](const std::vector<std::string>& texts) {
      ++embed_calls;
      std::vector<std::vector<double>> out;
      for (const std::string& t : texts) out.push_back(keyword_vector(t));
      return std::optional(out);
    };
  }

  std::string add(const std::string& text, entrylog::NewEntryOptions opts = {},
                  const std::string& kind = "semantic") {
    Json e = entrylog::new_entry(text, kind, opts);
    entrylog::append_entry(entrylog::jsonl_path(mem), e);
    return e["id"].get<std::string>();
  }
  Json add_json(Json e) {
    entrylog::append_entry(entrylog::jsonl_path(mem), e);
    return e;
  }
};

}  // namespace ostrel::engine::testing_world
