// What this system injects into an agent host, and how it is recognised when the host
// writes it back into a transcript: the memory block of the prompt hook (its header
// paragraph, then the block to the end of the text it came in, or to a line that closes
// a tag around it), the voice instructions, and the managed block of a host's
// instruction file; the records that Claude Code writes under the user's role itself (a
// compaction's summary, a command run in the host and its output) or in the model's
// place (an API error, the filler after a turn cut off); the wrapper Codex puts around
// an attached image, and the messages Codex writes under the user's or the assistant's
// role itself (a "!" command's result, an interrupt's note, a review's prompt and
// wrapper, the prompt of /init, a compaction's summary). Capture never extracts such
// text: it would store our own memories, the block's header, or the host's words as the
// user's or the assistant's. Pure functions; safe anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_fwd.hpp"

namespace ostrel::catchup {

// The first line of the prompt hook's memory block.
inline constexpr std::string_view BLOCK_HEAD = "## Shared channel memory";
// The lead of every voice instruction the prompt hook gives.
inline constexpr std::string_view VOICE_LEAD = "[Ostrel voice]";
// The markers around the managed block of a host's instruction file (AGENTS.md).
inline constexpr std::string_view MD_BEGIN =
    "<!-- ostrel-memory:begin (managed \u2014 do not edit inside) -->";
inline constexpr std::string_view MD_END = "<!-- ostrel-memory:end -->";

// text without what we injected; text unchanged (same bytes) when it holds none. A
// managed block without its end marker is dropped to the end of the text.
std::string strip_echoes(std::string_view text);

// Whether text may hold something strip_echoes removes (a cheap test for hot paths).
bool may_hold_echoes(std::string_view text);

// The user's own words in one Codex rollout record, stripped and without what we
// injected, from any record kind that carries them: event_msg "user_message" (its
// "message"), response_item "message" of role "user" and event_msg "item_completed" of
// a "UserMessage" item (the "text" of each content item, joined by "\n"). The host's
// wrapper of an attached image is left out: an "input_text" item that is wholly its
// opener (<image name=[Image #1] path="...">), the items after it to the next one that
// is wholly "</image>", that one too; an opener with no closer after it is text like any
// other. Where the host marks a message's items (its
// "internal_chat_message_metadata_passthrough": "content_item_kinds" and
// "content_item_metadata"[i]."provenance"."type"), the marks decide for each item: a kind
// "user.*", or without a telling kind ("unknown", none) a provenance "user", is the
// user's; "shell.user_command" is a command the user ran with "!", of which only the
// command goes, as "!command" (its result, exit code and duration are the host's); any
// other kind or provenance is the host's. Without marks the message's text is told by how
// it begins: the host's environment context, instruction files, interrupted turn
// (<turn_aborted>), review wrapper (<user_action>), and <user_shell_command> as above.
// nullopt for every other record (the "developer" role's included), for blank words, for
// the prompt of /init ("Generate a file named AGENTS.md that serves as a contributor
// guide for this repository.", marked as typed words), and, given the rollout's own
// thread id, for an item_completed of another thread (a review's prompt, passed on to the
// thread that asked for the review).
std::optional<std::string> codex_user_text(const Json& rec, std::string_view thread = {});

// Whether a Codex rollout record is an assistant message the host wrote itself: the
// summary of a compaction (a set "metadata"."compaction_output"), which restates turns
// already read.
bool codex_host_answer(const Json& rec);

// Whether the "source" of a rollout's session_meta payload is that of a review's own
// thread ({"subagent": "review"}): its prompt is the host's, and its review reaches the
// rollout of the thread that asked for it as an assistant message.
bool codex_review_source(const Json& source);

// Whether a Claude Code transcript record is one the host wrote itself rather than words
// the user gave or the model said: an "assistant" record whose message's "model" is
// "<synthetic>" (written in the model's place, which was never asked: an API error such
// as "Prompt is too long", "No response requested." after a turn cut off); a "user"
// record the host marks as its own (a set "isCompactSummary", "isMeta" or
// "isVisibleInTranscriptOnly": a compaction's summary, the caveat before a command's
// output, a command's expanded prompt), or whose text (the content text, or its first
// text item) begins, after white space, with a wrapper of the host: a command the user
// ran in it (<command-name>, <command-message>, <command-args>, its arguments
// included), the output of such a command or of a shell command (<local-command-stdout>,
// <local-command-stderr>, <local-command-caveat>, <bash-stdout>, <bash-stderr>), a
// background task's report (<task-notification>), or the mark of an interrupted turn
// ("[Request interrupted by user"). False for every other record: an assistant record
// of a model is never the host's, whatever it holds. The user's words that a command's
// record carries are claude_command_line's.
bool claude_host_record(const Json& rec);

// The line the user typed to run a command that Claude Code sends to the model as a
// prompt (a custom command, a skill), when they gave it arguments: "/note the metrics
// host is named otter-9" of a "user" record without the host's flags whose text (as for
// claude_host_record) begins, after white space, with <command-message> and holds
// <command-name>/note</command-name> and <command-args>...</command-args> (to the last
// closer), name and arguments stripped. nullopt for every other record: a command
// without arguments (the prompt it expands to is the host's, in an "isMeta" record), and
// a command the host runs itself (/model, /compact), whose record opens with
// <command-name>: its arguments are settings of the host, not words to the model.
std::optional<std::string> claude_command_line(const Json& rec);

// What extraction reads of a turn sent by a hook or a client. A transcript of JSON
// records (a line that parses to an object with a text "type") keeps only its whole
// "user" and "assistant" records, with what we injected removed from their text (a
// record so changed is written again with json::dumps), each ended by "\n": the host's
// own records, and a line cut at either end, are dropped. Plain text loses only what we
// injected.
std::string turn_conversation(std::string_view transcript);

}  // namespace ostrel::catchup
