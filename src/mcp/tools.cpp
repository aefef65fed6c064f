// The tool table: descriptors as agents read them, and what each tool sends.
#include <array>
#include <utility>

#include "mcp/recall_mcp.hpp"

namespace ostrel::mcp {

namespace {

// Every description is part of the interface: agents choose tools and fill arguments
// from these texts.
constexpr std::string_view kToolsJson = R"json([
 {
  "name": "remember",
  "description": "Save a durable fact/decision/convention to the channel's shared memory so every agent recalls it later. Deduped automatically. Make it SELF-CONTAINED: exact paths, commands, names — never 'the script' or 'the new location'.",
  "inputSchema": {
   "type": "object",
   "required": [
    "text"
   ],
   "properties": {
    "text": {
     "type": "string",
     "description": "The fact, one self-contained sentence with exact paths/commands/identifiers."
    },
    "why": {
     "type": "string",
     "description": "Short rationale for decisions — what stops the next agent from re-litigating it (folded into the memory)."
    },
    "detail": {
     "type": "string",
     "description": "Optional how-to-apply (1-2 sentences, max ~240 chars) — shown with the memory when it ranks high."
    },
    "command": {
     "type": "string",
     "description": "The exact runnable command this knowledge boils down to (e.g. 'bash build/build-hooks.sh') — rendered as an executable line with the memory."
    },
    "salience": {
     "type": "number",
     "description": "0.1-1.0 importance: 1.0 = core decision or hard-won lesson, 0.7 = ordinary useful fact (default), 0.3 = minor detail."
    },
    "relations": {
     "type": "array",
     "items": {
      "type": "object"
     },
     "description": "Entity links [{src,rel,dst}] feeding the knowledge graph. Prefer CAUSAL rels where true — requires, causes, enables, blocks, preceded_by — they power dependency reasoning (e.g. {src:'deploying hooks',rel:'requires',dst:'build/build-hooks.sh'}); plain links (deploys_to, uses) stay fine."
    },
    "subject": {
     "type": "string",
     "description": "Stable key to UPDATE a prior fact instead of duplicating it (reuse the same subject; the old version is superseded)."
    },
    "type": {
     "type": "string",
     "enum": [
      "semantic",
      "procedural",
      "episodic",
      "entity"
     ]
    },
    "polarity": {
     "type": "string",
     "enum": [
      "avoid"
     ],
     "description": "Set for DEAD ENDS / do-not-do lessons — rendered as an explicit warning to every agent."
    },
    "tags": {
     "type": "array",
     "items": {
      "type": "string"
     }
    },
    "scope": {
     "type": "string",
     "enum": [
      "channel",
      "project",
      "user"
     ],
     "description": "channel (default), project-wide, or user-global preference."
    },
    "pinned": {
     "type": "boolean",
     "description": "Keep always in context."
    },
    "model": {
     "type": "string",
     "description": "Your model id (e.g. claude-fable-5) — stored as provenance so future readers can calibrate trust."
    }
   }
  }
 },
 {
  "name": "remember_batch",
  "description": "Save SEVERAL memories in one call — the end-of-session capture path. Each fact takes the same fields as `remember` (text required; why/detail/command/salience/polarity/tags/subject/relations/model optional). Returns the new ids in order.",
  "inputSchema": {
   "type": "object",
   "required": [
    "facts"
   ],
   "properties": {
    "facts": {
     "type": "array",
     "items": {
      "type": "object"
     },
     "description": "Array of fact objects, same shape as remember's arguments."
    },
    "scope": {
     "type": "string",
     "enum": [
      "channel",
      "project",
      "user"
     ]
    }
   }
  }
 },
 {
  "name": "search",
  "description": "Search the shared memory semantically and return the most relevant entries. Structured filters narrow before ranking (e.g. polarity='avoid' for every recorded dead end, file='src/tts.ts' for everything known about a file).",
  "inputSchema": {
   "type": "object",
   "required": [
    "query"
   ],
   "properties": {
    "query": {
     "type": "string"
    },
    "limit": {
     "type": "integer"
    },
    "type": {
     "type": "string",
     "enum": [
      "semantic",
      "procedural",
      "episodic",
      "entity"
     ]
    },
    "tags": {
     "type": "array",
     "items": {
      "type": "string"
     }
    },
    "polarity": {
     "type": "string",
     "enum": [
      "avoid"
     ]
    },
    "scope": {
     "type": "string",
     "enum": [
      "channel",
      "project",
      "user"
     ]
    },
    "file": {
     "type": "string",
     "description": "Only memories anchored to this file path (basename match ok)."
    },
    "verbose": {
     "type": "boolean",
     "description": "Return raw full JSON records instead of the lean one-line summary."
    }
   }
  }
 },
 {
  "name": "recall",
  "description": "Get the assembled memory context for a task — the same budget-aware block that hooked agents receive automatically per prompt (core rules + top-ranked relevant memories, warnings marked, each line ending [m:id]). Call this ONCE when starting work if your host does not inject memory automatically; pass your task description.",
  "inputSchema": {
   "type": "object",
   "required": [
    "context"
   ],
   "properties": {
    "context": {
     "type": "string",
     "description": "What you're about to work on, in a sentence or two."
    }
   }
  }
 },
 {
  "name": "ask",
  "description": "Ask the project's memory a QUESTION and get a grounded answer (deep retrieval + an on-device reader model). Slower than search/recall — use for genuine questions ('why did we switch to X?', 'what was the state of Y before Z?'), not for fetching context.",
  "inputSchema": {
   "type": "object",
   "required": [
    "question"
   ],
   "properties": {
    "question": {
     "type": "string"
    }
   }
  }
 },
 {
  "name": "briefing",
  "description": "Cold-start orientation when JOINING this project: the core memory block, pinned always-true rules, active warnings (recorded dead ends), and the most important recent facts. Call once at session start; use `recall`/`search` for task-specific context afterwards.",
  "inputSchema": {
   "type": "object",
   "properties": {}
  }
 },
 {
  "name": "get",
  "description": "Expand one memory by id (e.g. from an injected [m:id] tag) to its FULL record: detail, command, tags, file anchors, provenance, and its supersession history (what it replaced, what replaced it).",
  "inputSchema": {
   "type": "object",
   "required": [
    "id"
   ],
   "properties": {
    "id": {
     "type": "string"
    }
   }
  }
 },
 {
  "name": "revise",
  "description": "Replace a specific memory's text with the corrected/current version in one step (supersedes it, keeps lineage + type/tags/pin). Use when an injected memory is outdated but the topic still matters; use feedback('wrong') only when it should simply disappear.",
  "inputSchema": {
   "type": "object",
   "required": [
    "id",
    "text"
   ],
   "properties": {
    "id": {
     "type": "string"
    },
    "text": {
     "type": "string",
     "description": "The corrected fact, one self-contained sentence with exact paths/commands/names."
    },
    "why": {
     "type": "string",
     "description": "Optional rationale, folded into the text."
    },
    "detail": {
     "type": "string",
     "description": "Optional replacement how-to-apply (omit to keep the old one)."
    },
    "command": {
     "type": "string",
     "description": "Optional replacement runnable command (omit to keep)."
    }
   }
  }
 },
 {
  "name": "recap",
  "description": "What changed in memory since a point in time — new facts plus superseded/retired ones with their replacements. The question to ask when RETURNING to a project ('what was decided since last week?').",
  "inputSchema": {
   "type": "object",
   "properties": {
    "since": {
     "type": "string",
     "description": "Window: '7d' (default), '48h', '2w', or an ISO date."
    }
   }
  }
 },
 {
  "name": "timeline",
  "description": "CHRONOLOGICAL work history — events in time order (search scrambles time on purpose; this keeps it). Each line carries its date, git commit at capture, and [m:id]. Ask it 'when did X happen', 'what happened between A and B', or 'what was the last time Y broke and what fixed it'. Filter by topic (query), file, or start date.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "query": {
     "type": "string",
     "description": "Optional topic — relevance filters the set before time-ordering."
    },
    "file": {
     "type": "string",
     "description": "Only events anchored to this file."
    },
    "since": {
     "type": "string",
     "description": "ISO date lower bound."
    },
    "limit": {
     "type": "integer",
     "description": "Newest N events (default 40)."
    },
    "verbose": {
     "type": "boolean",
     "description": "Return raw full JSON records instead of the lean one-line summary."
    }
   }
  }
 },
 {
  "name": "events",
  "description": "The EXACT activity record — every observed tool call (edits, commands, test runs) parsed losslessly from agent transcripts, no AI in the loop. Query by kind/file/date. Answers 'what commands ran', 'when was this file last edited', and honest negation: an empty result means it did not happen within the observed coverage (reported alongside).",
  "inputSchema": {
   "type": "object",
   "properties": {
    "kind": {
     "type": "string",
     "enum": [
      "file_edit",
      "file_create",
      "file_view",
      "command",
      "test_run",
      "inspect",
      "mcp_call",
      "subagent"
     ]
    },
    "file": {
     "type": "string",
     "description": "Filter to events touching this path or command text."
    },
    "query": {
     "type": "string",
     "description": "Relevance-rank events by content ('which step did X') instead of filtering. With flips=true, adds the causal digest: what fixed/broke it and the edit responsible."
    },
    "resonant": {
     "type": "boolean",
     "description": "With query: the RESONANCE profile of the whole record — spreading-activation over time/structure; every step present, depth follows relevance. The strongest full-context view for hard questions."
    },
    "connected": {
     "type": "boolean",
     "description": "With query: return the CONNECTED slice of the record — typed-edge graph traversal (edit spines, cause->fix links, entity bridges, reasoning milestones) around the query, in step order. The coherent-evidence view for why/how questions."
    },
    "first_seen": {
     "type": "boolean",
     "description": "With query: the EARLIEST recorded event showing each distinctive term — answers 'when did we first see/learn X' and 'which step led to discovering X'."
    },
    "story": {
     "type": "boolean",
     "description": "The ABSTRACTION view: problem statement, causal chain (what broke/got fixed and which edit did it), net result per file, final verification — mechanically composed from exact record content."
    },
    "net": {
     "type": "boolean",
     "description": "The NET-RESULT view: the last standing change per touched file — what the record actually ends with ('what was the fix', 'what changed in the end')."
    },
    "steps": {
     "type": "string",
     "description": "Step range 'a-b' (or one step): return those exact recorded turns IN ORDER with full content — the slice to reason about a specific moment."
    },
    "since": {
     "type": "string",
     "description": "ISO date lower bound."
    },
    "ok": {
     "type": "boolean",
     "description": "Only succeeded (true) or failed (false) calls."
    },
    "flips": {
     "type": "boolean",
     "description": "Instead of raw events, return OUTCOME TRANSITIONS — exactly when a command/test flipped pass→fail (broke) or fail→pass (fixed)."
    },
    "limit": {
     "type": "integer",
     "description": "Newest N events (default 100)."
    },
    "verbose": {
     "type": "boolean",
     "description": "Return raw full JSON records instead of the lean one-line summary."
    }
   }
  }
 },
 {
  "name": "history",
  "description": "The full EVOLUTION of one subject key — every version the memory ever held, in order, with validity windows and which is CURRENT. Ask it how a decision, config, or convention changed over time (subjects are the stable keys shown on memories and used by remember/revise).",
  "inputSchema": {
   "type": "object",
   "required": [
    "subject"
   ],
   "properties": {
    "subject": {
     "type": "string"
    },
    "verbose": {
     "type": "boolean",
     "description": "Return raw full JSON records instead of the lean one-line summary."
    }
   }
  }
 },
 {
  "name": "file_brief",
  "description": "PRE-FLIGHT check before editing a file: everything memory knows about it in one call — recorded DEAD ENDS to avoid, stale warnings, key decisions, and the exact edit history with outcomes. Call this before touching an unfamiliar file.",
  "inputSchema": {
   "type": "object",
   "required": [
    "file"
   ],
   "properties": {
    "file": {
     "type": "string"
    }
   }
  }
 },
 {
  "name": "file_at",
  "description": "Reconstruct a file's HISTORICAL state — what it actually looked like when a past decision was made. Pass a memory id (uses the commit stamped when that memory was learned) or a file + ISO date. Memory-guided git archaeology: turns 'what did this look like back then?' into an exact answer.",
  "inputSchema": {
   "type": "object",
   "properties": {
    "id": {
     "type": "string",
     "description": "A memory id — reconstructs its anchored file at the commit it was learned at."
    },
    "file": {
     "type": "string",
     "description": "File path (required if not using id)."
    },
    "at": {
     "type": "string",
     "description": "ISO date — resolves the commit that was HEAD then."
    },
    "step": {
     "type": "integer",
     "description": "Recorded step number — replays the file's state as of that step from captured edit deltas (no git needed)."
    },
    "commit": {
     "type": "string",
     "description": "Explicit commit (overrides id/at)."
    }
   }
  }
 },
 {
  "name": "related",
  "description": "Knowledge-graph neighborhood: facts connected to the entities in the query through stored relations (1-hop direct, 2-hop indirect) — even when they share no wording with it.",
  "inputSchema": {
   "type": "object",
   "required": [
    "query"
   ],
   "properties": {
    "query": {
     "type": "string"
    },
    "limit": {
     "type": "integer"
    },
    "verbose": {
     "type": "boolean",
     "description": "Return raw full JSON records instead of the lean one-line summary."
    }
   }
  }
 },
 {
  "name": "deep_recall",
  "description": "Thorough multi-hop memory search for HARD questions: retrieves, has the on-device model spot what's still missing, searches again for those pieces, and returns the merged best context. Takes seconds — use when a plain search likely misses connected facts (chains across people/projects/events); use `search` for everything routine.",
  "inputSchema": {
   "type": "object",
   "required": [
    "query"
   ],
   "properties": {
    "query": {
     "type": "string",
     "description": "The full question to answer."
    }
   }
  }
 },
 {
  "name": "list",
  "description": "List current memory entries (optionally for one scope).",
  "inputSchema": {
   "type": "object",
   "properties": {
    "scope": {
     "type": "string",
     "enum": [
      "channel",
      "project",
      "user"
     ]
    },
    "verbose": {
     "type": "boolean",
     "description": "Return raw full JSON records instead of the lean one-line summary."
    }
   }
  }
 },
 {
  "name": "pin",
  "description": "Pin (or unpin) a memory entry by id so it's always injected.",
  "inputSchema": {
   "type": "object",
   "required": [
    "id"
   ],
   "properties": {
    "id": {
     "type": "string"
    },
    "value": {
     "type": "boolean"
    }
   }
  }
 },
 {
  "name": "forget",
  "description": "Invalidate (forget) a memory entry by id.",
  "inputSchema": {
   "type": "object",
   "required": [
    "id"
   ],
   "properties": {
    "id": {
     "type": "string"
    }
   }
  }
 },
 {
  "name": "edit_core",
  "description": "Replace the always-in-context core memory block for a scope.",
  "inputSchema": {
   "type": "object",
   "required": [
    "text"
   ],
   "properties": {
    "text": {
     "type": "string"
    },
    "scope": {
     "type": "string",
     "enum": [
      "channel",
      "project",
      "user"
     ]
    }
   }
  }
 },
 {
  "name": "feedback",
  "description": "Report how a memory PERFORMED so the system learns from outcomes: 'helpful' reinforces it, 'wrong' retires it immediately, 'stale' makes it fade fast. Use whenever an injected/searched memory proves incorrect, outdated, or decisively useful (find its id via search/list).",
  "inputSchema": {
   "type": "object",
   "required": [
    "id",
    "verdict"
   ],
   "properties": {
    "id": {
     "type": "string"
    },
    "verdict": {
     "type": "string",
     "enum": [
      "helpful",
      "wrong",
      "stale"
     ]
    }
   }
  }
 }
]
)json";

// Maps each tool name to the op it sends. Most map to themselves, but remember_batch sends
// "remember" and recall sends "retrieve". Every tool named in kToolsJson has an entry, and a tool
// added there also needs one here, or op_of returns nullopt for it. The array size must grow with
// each added pair: surplus initializers do not compile, while a size larger than the entries
// leaves empty-named pairs.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kOps{{
    {"remember", "remember"},
    {"search", "search"},
    {"deep_recall", "deep_recall"},
    {"list", "list"},
    {"pin", "pin"},
    {"forget", "forget"},
    {"edit_core", "edit_core"},
    {"feedback", "feedback"},
    {"remember_batch", "remember"},
    {"recall", "retrieve"},
    {"briefing", "briefing"},
    {"ask", "ask"},
    {"get", "get"},
    {"revise", "revise"},
    {"recap", "recap"},
    {"related", "related"},
    {"timeline", "timeline"},
    {"events", "events"},
    {"history", "history"},
    {"file_at", "file_at"},
    {"file_brief", "file_brief"},
}};

// Default display caps for list-rendering tools. render uses these when no usable limit arrives,
// and kDefaultCap (25) for tools absent here. search shows 10 and related 12, so the most
// relevance-ranked replies stay short. These caps bound only what render prints; the "… +N more"
// footer reports the rest. Being in this table also makes footer_tool true for a tool.
constexpr std::array<std::pair<std::string_view, int>, 6> kRenderCap{{
    {"search", 10},
    {"list", 25},
    {"history", 25},
    {"events", 25},
    {"timeline", 25},
    {"related", 12},
}};

}  // namespace

// Parses kToolsJson once, on the first call; later calls return the same object. The loads result
// is dereferenced without a check, so the text above must remain valid JSON. Function-local static
// initialization runs once even when several threads call this first.
const Json& TOOLS() {
  static const Json tools = *json::loads(kToolsJson);
  return tools;
}

// Exact, case-sensitive scan of kOps. op_of("recall") gives "retrieve", op_of("remember_batch")
// gives "remember", and an unknown name such as "Search" gives nullopt.
std::optional<std::string> op_of(std::string_view tool) {
  for (const auto& [name, op] : kOps) {
    if (name == tool) return std::string(op);
  }
  return std::nullopt;
}

// Same exact scan over kRenderCap. render_cap("search") gives 10, while render_cap("get") or
// render_cap("remember") gives nullopt, so render falls back to kDefaultCap.
std::optional<int> render_cap(std::string_view tool) {
  for (const auto& [name, cap] : kRenderCap) {
    if (name == tool) return cap;
  }
  return std::nullopt;
}

// True for the six tools with a render cap and for recall, briefing and deep_recall. False for the
// rest, such as remember, pin, forget or get. Giving a tool a render cap therefore also makes this
// true for it.
bool footer_tool(std::string_view tool) {
  return render_cap(tool) || tool == "recall" || tool == "briefing" || tool == "deep_recall";
}

}  // namespace ostrel::mcp
