// Flags, managed blocks and Codex wiring on temporary home and project directories,
// with every configuration checked by a real TOML parser.
#include "codex/hostlinks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "codex/bridge_harness.hpp"
#include "codex/hostlinks_internal.hpp"
#include "codex/recorder.hpp"
#include "core/fsx.hpp"
#include "core/text.hpp"

namespace ostrel::hostlinks {
namespace {

using ostrel::testing::read_all;
using ostrel::testing::write_all;
using testing::BridgeTest;
using testing::Recorder;

// The command path handed to wire; the checks compare it with the command that the parsed
// configuration holds, so it only has to be a fixed absolute path.
const std::string kSelf = "/opt/ostrel/bin/ostrel-memory";

// The parsed document; a parse error fails the test with the text shown.
toml::table parse_toml(const std::string& txt) {
  // A parse error is reported through ADD_FAILURE and then an empty table is returned, so the test
  // keeps running and later lookups fall back to their value_or defaults instead of stopping the
  // test.
  try {
    return toml::parse(txt);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << "not TOML: " << e.description() << "\n" << txt;
    return {};
  }
}

std::string our_command(const toml::table& t) {
  return t["mcp_servers"]["ostrel-memory"]["command"].value_or(std::string("<none>"));
}

// Adds nothing to BridgeTest: home_, config(), agents_md() and sock() come from it unchanged.
class HostlinksTest : public BridgeTest {};

// Claude keeps its own names for some keys, while other hosts get memory-<host>-<key>. The host is
// used with its case as given, so "Claude" is not folded into "claude".
TEST_F(HostlinksTest, FlagNamesAndValues) {
  EXPECT_EQ(flag_name("claude", "capture"), "memory-extraction-mode");
  EXPECT_EQ(flag_name("claude", "inject"), "memory-inject");
  EXPECT_EQ(flag_name("claude", "context"), "memory-context-size");
  EXPECT_EQ(flag_name("claude", "wired"), "memory-claude-wired");
  EXPECT_EQ(flag_name("codex", "capture"), "memory-codex-capture");
  EXPECT_EQ(flag_name("Claude", "capture"), "memory-Claude-capture");

  EXPECT_EQ(flag("codex", "capture", "On"), "On");  // a default is returned as given
  set_flag("codex", "capture", "On");
  EXPECT_EQ(read_all(testing::data_root() + "/memory-codex-capture"), "On");
  // set_flag stores "On" byte for byte on disk, but flag reads it back lower-cased.
  EXPECT_EQ(flag("codex", "capture", "x"), "on");
  write_all(testing::data_root() + "/memory-codex-capture", "  OFF\n");
  // Surrounding blanks and the line end are trimmed before lower-casing, so "  OFF\n" reads as
  // "off".
  EXPECT_EQ(flag("codex", "capture", "x"), "off");
  write_all(testing::data_root() + "/memory-codex-capture", " \n\n");
  // A file of nothing but whitespace counts as unset, so the default comes back.
  EXPECT_EQ(flag("codex", "capture", "local"), "local");

  struct {
    const char* content;
    bool wired;
  } cases[] = {{"1", true}, {" 1\n", true}, {"01", false}, {"true", false}, {"yes", false}};
  EXPECT_FALSE(wired("codex"));
  for (const auto& c : cases) {
    write_all(testing::data_root() + "/memory-codex-wired", c.content);
    EXPECT_EQ(wired("codex"), c.wired) << c.content;
  }
}

// Each bad name is refused in either position of set_flag and as the host of flag. The cases are:
// empty, a leading dot, dot-dot, path separators, a blank, a control character and non-ASCII
// bytes.
TEST_F(HostlinksTest, FlagNamesThatAreNotOneSafeComponentAreRefused) {
  for (const char* bad : {"", ".hidden", "..", "a/b", "../x", "a b", "x\n", "caf\xc3\xa9"}) {
    EXPECT_THROW(set_flag("codex", bad, "1"), std::invalid_argument) << bad;
    EXPECT_THROW(set_flag(bad, "capture", "1"), std::invalid_argument) << bad;
    EXPECT_THROW(flag(bad, "capture", ""), std::invalid_argument) << bad;
  }
  // Dots, underscores, digits and hyphens are accepted inside a name.
  EXPECT_TRUE(safe_name("memory.v2_x-1"));
}

TEST_F(HostlinksTest, WireThenUnwireLeavesTheConfigurationByteIdentical) {
  // Each of these files has to come back byte for byte after wire and then unwire, whatever its
  // line ends, blank lines or neighbouring tables.
  const std::string configs[] = {
      "",
      "model = \"o3\"\n",
      "model = \"o3\"",                                         // no final line end
      "\n\n# settings\nmodel = \"o3\"\n\n",                     // blank lines at both ends
      "approval = \"never\"\r\n[tui]\r\ntheme = \"dark\"\r\n",  // CRLF kept
      "[mcp_servers.other]\ncommand = \"x\"\n[mcp_servers.ostrel-memory.env]\nK = \"v\"\n",
      "[tui]\nnotify = true\n",           // a notify in a table is not the top-level key
      "# notify = [\"say\"] was here\n",  // nor is one in a comment
  };
  for (const std::string& original : configs) {
    fsx::make_dirs(home_.file(".codex"));
    write_all(config(), original);
    // With the "mcp" argument, wire reports three things, and the first one is always the notify
    // hook for these configurations.
    std::vector<std::string> msgs = wire("codex", kSelf, {"mcp"});
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0], "codex: notify hook -> automatic capture after every turn") << original;
    const std::string wired_once = read_all(config());
    // The managed block is placed at the very start of the file, ahead of the user's text.
    EXPECT_TRUE(wired_once.starts_with(TOML_BEGIN)) << wired_once;
    toml::table t = parse_toml(wired_once);
    EXPECT_EQ(our_command(t), kSelf);
    EXPECT_EQ(t["mcp_servers"]["ostrel-memory"]["args"][0].value_or(std::string()), "mcp");
    EXPECT_EQ(t["mcp_servers"]["ostrel-memory"]["startup_timeout_sec"].value_or(0), 40);
    // The notify array's second element names the subcommand that the host runs after each turn.
    EXPECT_EQ(t["notify"][1].value_or(std::string()), "codex-notify");

    // Wiring must be idempotent: a second call returns the same messages and leaves every byte as
    // it was.
    EXPECT_EQ(wire("codex", kSelf, {"mcp"}), msgs);
    EXPECT_EQ(read_all(config()), wired_once) << "wiring twice changed the file";

    unwire("codex");
    // When the file held nothing but the block, unwire deletes it instead of leaving it empty.
    if (original.empty()) {
      EXPECT_FALSE(pathx::exists(config())) << "a file that held only the block is removed";
    } else {
      EXPECT_EQ(read_all(config()), original);
    }
  }
}

// Blanks around the command are trimmed and its outer quotes dropped, so a path with spaces inside
// survives. With no args given, the configuration gets no args key.
TEST_F(HostlinksTest, WireOnAMissingConfigurationCreatesItAndSetsTheFlag) {
  wire("codex", "  \"/path with blanks/ostrel-memory\"  ");
  toml::table t = parse_toml(read_all(config()));
  EXPECT_EQ(our_command(t), "/path with blanks/ostrel-memory");
  EXPECT_FALSE(t["mcp_servers"]["ostrel-memory"]["args"]);
  EXPECT_TRUE(wired("codex"));
  // Nothing listens on sock() here, so there is no briefing to write and AGENTS.md is never
  // created.
  EXPECT_FALSE(pathx::exists(agents_md())) << "no server: AGENTS.md is left alone";

  // For claude, wire returns no messages but still sets the wired flag.
  EXPECT_TRUE(wire("claude", kSelf).empty());
  EXPECT_TRUE(wired("claude"));
}

// Three cases: a foreign notify, a notify pointing at another install of ours, and notify defined
// as a table. Each is kept, reported, and left exactly as it was after unwire.
TEST_F(HostlinksTest, AForeignTopLevelNotifyIsKeptAndNeverDuplicated) {
  for (std::string original : {"notify = [\"say\", \"done\"]\n",
                               "notify = [\"/usr/bin/ostrel-memory\", \"codex-notify\"]\n",
                               "model = \"o3\"\n[notify]\nx = 1\n"}) {
    fsx::make_dirs(home_.file(".codex"));
    write_all(config(), original);
    std::vector<std::string> msgs = wire("codex", kSelf, {"mcp"});
    EXPECT_TRUE(msgs[0].starts_with("codex: existing notify kept")) << msgs[0];
    // TOML rejects a repeated key, so a clean parse proves that wire did not add a second notify.
    toml::table t = parse_toml(read_all(config()));  // one notify key only
    EXPECT_EQ(our_command(t), kSelf);
    unwire("codex");
    EXPECT_EQ(read_all(config()), original);
  }
}

// A table or key defining mcp_servers or our server table makes wire throw before it writes
// anything. This covers the header, inline and dotted-key forms.
TEST_F(HostlinksTest, AConfigurationThatDefinesOurTablesIsRefusedUnchanged) {
  for (std::string original :
       {"[mcp_servers.ostrel-memory]\ncommand = \"old\"\n", "[mcp_servers]\n",
        "mcp_servers = { }\n", "mcp_servers.ostrel-memory.command = \"old\"\n"}) {
    fsx::make_dirs(home_.file(".codex"));
    write_all(config(), original);
    EXPECT_THROW(wire("codex", kSelf), std::runtime_error) << original;
    EXPECT_EQ(read_all(config()), original);
  }
}

// Backslashes, quotes, a tab, the control bytes 0x01 and 0x7f, and two- and four-byte UTF-8 must
// all come back unchanged through TOML escaping.
TEST_F(HostlinksTest, ValuesAreTomlBasicStrings) {
  const std::string nasty = "C:\\tools\\\"x\"\t\x01\x7f caf\xc3\xa9 \xf0\x9f\x98\x80";
  fsx::make_dirs(home_.file(".codex"));
  wire("codex", nasty, {"mcp", "a\"b\nc"});
  toml::table t = parse_toml(read_all(config()));
  EXPECT_EQ(our_command(t), nasty);
  EXPECT_EQ(t["mcp_servers"]["ostrel-memory"]["args"][1].value_or(std::string()), "a\"b\nc");
  // A byte that cannot begin a UTF-8 sequence is refused rather than written into a TOML string.
  EXPECT_THROW(toml_string("\xff"), std::invalid_argument);
}

// The three layouts are a begin marker with no end, an end with no begin, and an end before a
// begin. Both writing and removing refuse each one and touch no byte.
TEST_F(HostlinksTest, UnpairedMarkersLeaveTheFileUntouched) {
  const std::string b(MD_BEGIN), e(MD_END), tb(TOML_BEGIN), te(TOML_END);
  const std::string md_cases[] = {"intro\n" + b + "\nbody\n", "intro\n" + e + "\n",
                                  e + "\nx\n" + b + "\n"};
  for (const std::string& original : md_cases) {
    write_all(agents_md(), original);
    EXPECT_THROW(write_md_block(agents_md(), "new"), std::runtime_error);
    EXPECT_THROW(remove_md_block(agents_md()), std::runtime_error);
    EXPECT_EQ(read_all(agents_md()), original);
  }
  // The same three layouts of the TOML markers make wire and unwire throw while leaving
  // config.toml unchanged.
  const std::string toml_cases[] = {tb + "\nx = 1\n", "x = 1\n" + te + "\n", te + "\n" + tb + "\n"};
  for (const std::string& original : toml_cases) {
    fsx::make_dirs(home_.file(".codex"));
    write_all(config(), original);
    EXPECT_THROW(wire("codex", kSelf), std::runtime_error);
    EXPECT_THROW(unwire("codex"), std::runtime_error);
    EXPECT_EQ(read_all(config()), original);
  }
}

// The block takes on the file's CRLF line ends, and a blank line separates it from the text before
// it.
TEST_F(HostlinksTest, MarkdownBlockKeepsTheTextAroundItByteForByte) {
  const std::string original = "# Project\r\n\r\nIntro.  \r\n";
  write_all(agents_md(), original);
  write_md_block(agents_md(), "first");
  write_md_block(agents_md(), "second\n\n");
  // Trailing line ends of the body are trimmed, so "second\n\n" is stored as one line.
  const std::string block = std::string(MD_BEGIN) + "\r\nsecond\r\n" + std::string(MD_END);
  EXPECT_EQ(read_all(agents_md()), original + "\r\n" + block + "\r\n");

  // Text the user adds after the block stays put when the block is rewritten.
  write_all(agents_md(), read_all(agents_md()) + "Tail\r\n");
  // Rewriting the block replaces it in place, so the user's "Tail" stays after it.
  write_md_block(agents_md(), "third");
  EXPECT_TRUE(read_all(agents_md()).ends_with(std::string(MD_END) + "\r\nTail\r\n"));

  // Removal also drops the separating line end that was added before the block, which restores the
  // original text plus the tail.
  remove_md_block(agents_md());
  EXPECT_EQ(read_all(agents_md()), original + "Tail\r\n");
  remove_md_block(agents_md());  // no block: nothing happens
  EXPECT_EQ(read_all(agents_md()), original + "Tail\r\n");
}

// Marker strings inside the body are altered, so the file still holds exactly one begin and one
// end.
TEST_F(HostlinksTest, MarkerStringsInsideABriefingAreNeutralised) {
  write_md_block(agents_md(), "quote: " + std::string(MD_END) + " and " + std::string(MD_BEGIN));
  const std::string txt = read_all(agents_md());
  EXPECT_EQ(text::count(txt, MD_END), 1u) << txt;
  EXPECT_EQ(text::count(txt, MD_BEGIN), 1u) << txt;
  // In a file created by the block alone, the line ends are LF and no blank line comes before the
  // begin marker.
  write_md_block(agents_md(), "clean");
  EXPECT_EQ(read_all(agents_md()),
            std::string(MD_BEGIN) + "\nclean\n" + std::string(MD_END) + "\n");
  // The file held only the block, so removing it deletes the file.
  remove_md_block(agents_md());
  EXPECT_FALSE(pathx::exists(agents_md()));
}

// AGENTS.md is checked before anything is written. The error names its path, config.toml is not
// created and the wired flag stays unset.
TEST_F(HostlinksTest, WireThatAFileWouldRefuseWritesNothing) {
  // A server that has a briefing: the issue's case, where AGENTS.md is reached at all.
  Recorder server(sock(), R"({"block": "Run the parser tests before committing."})");
  const std::string md = std::string(MD_BEGIN) + "\nhalf a block\n";
  write_all(agents_md(), md);
  try {
    wire("codex", kSelf, {"mcp"});
    ADD_FAILURE() << "wire took an AGENTS.md with unpaired markers";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(text::contains(e.what(), agents_md())) << e.what();
  }
  EXPECT_FALSE(pathx::exists(config())) << read_all(config());
  EXPECT_FALSE(wired("codex"));
  EXPECT_EQ(read_all(agents_md()), md);

  // Mended, the same call writes all three.
  write_all(agents_md(), "# Notes\n");
  // Once the markers are mended, wire returns three messages and writes the configuration, the
  // flag and the server's briefing.
  EXPECT_EQ(wire("codex", kSelf, {"mcp"}).size(), 3u);
  EXPECT_EQ(our_command(parse_toml(read_all(config()))), kSelf);
  EXPECT_TRUE(wired("codex"));
  EXPECT_TRUE(text::contains(read_all(agents_md()), "Run the parser tests"))
      << read_all(agents_md());
}

// Files that wire alone created are deleted by unwire, but the .codex folder stays in place.
TEST_F(HostlinksTest, UnwireDeletesOnlyTheFilesItsBlocksAloneMade) {
  Recorder server(sock(), R"({"block": "Run the parser tests before committing."})");
  wire("codex", kSelf, {"mcp"});
  ASSERT_TRUE(pathx::exists(agents_md()));
  ASSERT_TRUE(pathx::exists(config()));
  unwire("codex");
  EXPECT_FALSE(pathx::exists(agents_md()));
  EXPECT_FALSE(pathx::exists(config()));
  EXPECT_TRUE(pathx::isdir(home_.file(".codex"))) << "the host's folder is its own";

  // Text of the user's beside the block keeps the file, however little.
  for (const std::string& own :
       {std::string("\n"), std::string("x\n"), std::string("\xEF\xBB\xBF")}) {
    // Even a lone newline or a lone byte order mark counts as the user's own content, which keeps
    // both files after unwire.
    write_all(agents_md(), own);
    write_all(config(), own);
    wire("codex", kSelf, {"mcp"});
    unwire("codex");
    EXPECT_EQ(read_all(agents_md()), own);
    EXPECT_EQ(read_all(config()), own);
  }

  // A link to a file of the user's stays a link; its target is left empty.
  const std::string real = home_.file("dotfiles.toml");
  write_all(real, "");
  fsx::remove_file(config());
  // With config.toml a link to an empty file, unwire leaves the link in place and empties the
  // target rather than deleting it.
  ASSERT_EQ(::symlink(real.c_str(), config().c_str()), 0);
  wire("codex", kSelf, {"mcp"});
  unwire("codex");
  EXPECT_TRUE(pathx::islink(config()));
  EXPECT_EQ(read_all(real), "");
}

// Wire and unwire must write through the link into its target and keep mode 0600. A rewrite that
// replaced the path itself would turn the link into a plain file.
TEST_F(HostlinksTest, RewritesFollowSymlinksAndKeepTheFileMode) {
  fsx::make_dirs(home_.file("dotfiles"));
  fsx::make_dirs(home_.file(".codex"));
  const std::string real = home_.file("dotfiles/config.toml");
  write_all(real, "model = \"o3\"\n");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(real.c_str(), config().c_str()), 0);

  wire("codex", kSelf);
  EXPECT_TRUE(pathx::islink(config()));
  EXPECT_EQ(our_command(parse_toml(read_all(real))), kSelf);
  struct stat st;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  unwire("codex");
  EXPECT_TRUE(pathx::islink(config()));
  EXPECT_EQ(read_all(real), "model = \"o3\"\n");
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(HostlinksTest, ALeadingByteOrderMarkStaysFirstAndUnwireRestoresTheBytes) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string original;
    bool own_notify;
  };
  const Case configs[] = {
      {bom, false},
      {bom + "model = \"o3\"\n", false},
      {bom + "notify = [\"say\"]\n", true},  // the key right after the mark is still seen
      {bom + "\r\n[tui]\r\ntheme = \"dark\"\r\n", false},
  };
  for (const Case& c : configs) {
    fsx::make_dirs(home_.file(".codex"));
    write_all(config(), c.original);
    std::vector<std::string> msgs = wire("codex", kSelf, {"mcp"});
    EXPECT_EQ(msgs[0].starts_with("codex: existing notify kept"), c.own_notify) << msgs[0];
    const std::string wired_once = read_all(config());
    // The block goes after the byte order mark rather than before it, and the mark appears only
    // once.
    EXPECT_TRUE(wired_once.starts_with(bom + std::string(TOML_BEGIN))) << wired_once;
    EXPECT_EQ(text::count(wired_once, bom), 1u);
    toml::table t = parse_toml(wired_once);
    EXPECT_EQ(our_command(t), kSelf);
    wire("codex", kSelf, {"mcp"});
    EXPECT_EQ(read_all(config()), wired_once) << "wiring twice changed the file";
    unwire("codex");
    EXPECT_EQ(read_all(config()), c.original);
  }
  // For markdown as well, the mark stays first and appears once, and removing the block restores
  // the original bytes.
  for (const std::string& original : {bom, bom + "# Project\n", bom + "\n\nIntro.\n"}) {
    write_all(agents_md(), original);
    write_md_block(agents_md(), "brief");
    const std::string txt = read_all(agents_md());
    EXPECT_TRUE(txt.starts_with(bom)) << txt;
    EXPECT_EQ(text::count(txt, bom), 1u) << txt;
    remove_md_block(agents_md());
    EXPECT_EQ(read_all(agents_md()), original);
  }
}

// Only a directory at the host's folder path counts as installed, so a plain file does not. An
// unknown host throws out_of_range.
TEST_F(HostlinksTest, InstalledLooksForTheHostsFolder) {
  EXPECT_FALSE(installed("codex"));
  write_all(home_.file(".codex"), "a file, not a folder");
  EXPECT_FALSE(installed("codex"));
  fsx::make_dirs(home_.file(".claude"));
  EXPECT_TRUE(installed("claude"));
  EXPECT_THROW(installed("vim"), std::out_of_range);
}

// top_notify is set for a bare key, a quoted key or a [notify] table. It is not set for a key
// inside another table or inside a multi-line string. clash holds the normalised header of our
// server table, or "mcp_servers" for an inline definition, and stays empty for subtables and other
// servers.
TEST(TomlFactsTest, SeesTopLevelKeysAndTablesOnly) {
  struct {
    const char* txt;
    bool notify;
    const char* clash;
  } cases[] = {
      {"notify = [\"a\"]\n", true, ""},
      {"\"notify\" = 1\n", true, ""},
      {"[notify]\n", true, ""},
      {"[tui]\nnotify = true\n", false, ""},
      {"x = \"\"\"\nnotify = 1\n[mcp_servers]\n\"\"\"\n", false, ""},  // inside a string
      {"x = [\n  [1, 2],\n]\nnotify = 1\n", true, ""},                 // an array over lines
      {"[ mcp_servers . \"ostrel-memory\" ]\n", false, "[mcp_servers.ostrel-memory]"},
      {"[mcp_servers.ostrel-memory.env]\nA = 1\n", false, ""},
      {"mcp_servers.other.command = \"x\"\n", false, ""},
      {"mcp_servers = {}\n", false, "mcp_servers"},
  };
  for (const auto& c : cases) {
    TomlFacts f = toml_facts(c.txt);
    EXPECT_EQ(f.top_notify, c.notify) << c.txt;
    EXPECT_EQ(f.clash, c.clash) << c.txt;
  }
}

TEST(TomlFactsTest, RandomTextNeitherHangsNorCrashes) {
  // The seed is recorded through SCOPED_TRACE, so a failing run can be repeated with the same
  // text.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string alphabet = "[]{}=.\"'#\\\n\r abc_-notify";
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 79 characters, drawn from TOML punctuation, blanks, line ends and the
    // letters of "notify".
    std::string txt(rng() % 80, ' ');
    for (char& ch : txt) ch = alphabet[rng() % alphabet.size()];
    (void)toml_facts(txt);
    // A well-formed marker pair is appended so that strip_toml_block searches random text that
    // comes before a real block.
    try {
      (void)strip_toml_block(txt + std::string(TOML_BEGIN) + "\n" + std::string(TOML_END));
    } catch (const std::runtime_error&) {
      // Unpaired markers in the random text are refused; that is the contract.
    }
  }
}

}  // namespace
}  // namespace ostrel::hostlinks
