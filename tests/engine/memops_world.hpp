// A workspace for the memory-operation tests: the retrieval world, entries with chosen
// ids and times, and the shared user memory directory emptied around each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fsx.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "engine/retrieval_world.hpp"
#include "stores/entrylog.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::engine::testing_world {

class MemopsTest : public ::testing::Test {
 protected:
  MemopsTest() { std::filesystem::remove_all(entrylog::user_memory_dir()); }
  ~MemopsTest() override { std::filesystem::remove_all(entrylog::user_memory_dir()); }

  // Appends an entry with this id (and time, when given) to mem_dir's entry log.
  static Json put_in(const std::string& mem_dir, const std::string& id, const std::string& text,
                     const std::string& at = "", Json extra = Json::object()) {
    Json e = entrylog::new_entry(text, "semantic");
    e["id"] = id;
    if (!at.empty()) e["created_at"] = e["valid_from"] = at;
    for (auto& [k, v] : extra.items()) e[k] = v;
    entrylog::append_entry(entrylog::jsonl_path(mem_dir), e);
    return e;
  }
  Json put(const std::string& id, const std::string& text, const std::string& at = "",
           Json extra = Json::object()) {
    return put_in(w.mem, id, text, at, std::move(extra));
  }
  static std::string user() {
    const std::string d = entrylog::user_memory_dir();
    fsx::make_dirs(d);
    return d;
  }
  // The parsed lines of a JSON-lines file.
  static std::vector<Json> lines_of(const std::string& path) {
    const std::string data = ostrel::testing::read_all(path);
    std::vector<Json> out;
    for (std::string_view l : text::split_records(data)) {
      out.push_back(json::loads(l).value_or(Json(std::string(l))));
    }
    return out;
  }
  static std::vector<std::string> ids_of(const Json& list) {
    std::vector<std::string> out;
    for (const Json& e : list) out.push_back(json::get_str(e, "id"));
    return out;
  }
  static std::vector<std::string> current_ids(const std::string& mem_dir) {
    std::vector<std::string> out;
    const auto current =
        entrylog::current_entries(entrylog::load_entries(entrylog::jsonl_path(mem_dir)));
    for (const auto& e : *current) out.push_back(json::get_str(e->json(), "id"));
    return out;
  }

  World w;
};

}  // namespace ostrel::engine::testing_world
