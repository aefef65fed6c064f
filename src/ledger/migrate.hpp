// One-time rewrite of everything a memory directory stores into root-token form
// ("." for the workspace root, "~" for the home directory).
//
// Files of the memory directory it touches, in this order:
//   ledger.jsonl      rewritten line by line under LEDGER_WRITE_LOCK (path; cmd, old, new)
//   graph.jsonl       rewritten under factweb::graph_write_mutex (node, src_raw, dst_raw,
//                     provenance.of; src and dst matched without regard to case)
//   memory.jsonl      entry log (text, detail, command, subject; files; file_state keys)
//   sessions.jsonl    session ledger (path)
//   memory.md, core.md  whole text through norm_text
//   ledger-vec.jsonl  deleted whenever it exists
//   embeddings.f32, embeddings.ids, embeddings.meta.json
//                     deleted when at least one line of memory.jsonl changed
//   .paths-migrated   the marker: the counts as one JSON object, no final line break
// A JSON-lines file is replaced (unique temporary file, fsync, rename) only when a path
// in one of its lines changes; that line is written anew with json::dumps, every other
// line is kept byte for byte, and blank lines are then dropped.
// Lines that are not JSON objects, or not valid UTF-8, are kept verbatim and not
// counted; a text file that is not valid UTF-8 is left alone. Keys the fixers do not
// name stay untouched.
// REQUIRES: no other writer is active on the directory except through the locks above
// (entries and sessions appended during the pass would be lost to its rewrite).
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace ostrel::eventbook {

// Migrates mem_dir against root (the workspace root; when empty, the root that owns
// mem_dir, and without one only the home directory is rewritten). Returns the counts,
// keyed by file name in the order reached: changed lines of each JSON-lines file that
// exists (0 included), 1 for a rewritten text file, -1 for a deleted file. Empties the
// parsed-ledger memo. Every pass does the whole work; the marker is written, never read.
// Throws std::system_error when a file cannot be read, written, replaced or deleted;
// files rewritten before stay rewritten and no marker is written. A failure to write
// the marker itself is ignored.
Json migrate_paths(const std::string& mem_dir, std::string_view root = {});

}  // namespace ostrel::eventbook
