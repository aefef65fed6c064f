// Root-token paths: tables of paths and texts under a fixed root and home.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/env.hpp"
#include "core/pathx.hpp"
#include "ledger/eventbook.hpp"
#include "support/tmpdir.hpp"

namespace ostrel::eventbook {
namespace {

// Built once on first call as a function-local static and shared by the tests below; the root and
// home sit one component apart, so a path just under home that merely starts with the root's name
// shows where matching must stop.
const VariantList& alice() {
  static const VariantList roots =
      variants_from_forms({"/home/alice/app"}, {"/home/alice"}, PathStyle::kPosix);
  return roots;
}

// The expected list holds three pairs: root first, then home, then the home's dashed spelling; no
// dashed form of the root appears.
TEST(NormRoots, OrderIsLongestFirstRootBeforeHome) {
  VariantList expect = {{"/home/alice/app", "."}, {"/home/alice", "~"}, {"-home-alice", "~"}};
  EXPECT_EQ(alice(), expect);
  // Root equal to home: both pairs kept, the root's first.
  VariantList same = variants_from_forms({"/home/bob", "/home/bob"}, {"/home/bob", "/home/bob"},
                                         PathStyle::kPosix);
  // Each form was passed twice, yet each pair appears once, so duplicate forms collapse.
  VariantList expect_same = {{"/home/bob", "."}, {"/home/bob", "~"}, {"-home-bob", "~"}};
  EXPECT_EQ(same, expect_same);
  // Root and home are the same directory, so both "./x" and "~/x" could match; the root pair comes
  // first and wins.
  EXPECT_EQ(norm_path("/home/bob/x", same, PathStyle::kPosix), "./x");
}

TEST(NormRoots, RealFormOfASymlinkedRootIsAVariantToo) {
  testing::TempDir dir;
  const std::string real = pathx::realpath(dir.file("real"));
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  // The root is given through the link with a trailing slash; the checks below show that the link
  // spelling and the resolved target both normalise to ".".
  VariantList roots = norm_roots(link + "/");
  EXPECT_EQ(norm_path(link + "/a.py", roots), "./a.py");
  EXPECT_EQ(norm_path(real + "/a.py", roots), "./a.py");
  EXPECT_EQ(norm_text("cat " + real + "/a.py", roots), "cat ./a.py");
  // Home variants are there without a root.
  const std::string home = pathx::expanduser("~");
  VariantList home_only = norm_roots("");
  // A home of "/" would make the probe "//n.md", so the check runs only when home has more than
  // one character.
  if (home.size() > 1) {
    EXPECT_EQ(norm_path(home + "/n.md", home_only), "~/n.md");
  }
  // With an empty root, every variant left belongs to the home directory.
  for (const auto& v : home_only) EXPECT_EQ(v.token, "~");
}

// One table row: fn names the normaliser by a short key, and input should come out as expect.
struct Case {
  const char* fn;
  std::string input;
  std::string expect;
};

// Dispatches a row to its normaliser; an unknown key records a failure and returns an empty string
// so the rest of the table still runs.
std::string apply(const Case& c, const VariantList& roots, PathStyle style) {
  std::string fn = c.fn;
  if (fn == "path") return norm_path(c.input, roots, style);
  if (fn == "text") return norm_text(c.input, roots, style);
  if (fn == "ci") return norm_text_ci(c.input, roots, style);
  if (fn == "ref") return norm_ref(c.input, roots, style);
  ADD_FAILURE() << "unknown function " << fn;
  return {};
}

TEST(NormPosix, Table) {
  const Case cases[] = {
      {"path", "/home/alice/app/src/x.py", "./src/x.py"},
      {"path", "/home/alice/app", "."},
      {"path", "/home/alice/notes.md", "~/notes.md"},
      // A variant matches at a separator boundary only.
      {"path", "/home/alice/application/x", "~/application/x"},
      {"path", "/home/alice/app/../app/x", "./x"},
      {"path", "src/x.py", "src/x.py"},
      // No match: the input comes back, not its normalised form.
      {"path", "/tmp//x", "/tmp//x"},
      {"path", "", ""},
      {"text", "see /home/alice/app/src/x.py and /home/alice/app-old/y",
       "see ./src/x.py and ~/app-old/y"},
      {"text", "/home/alicexyz", "/home/alicexyz"},
      {"text", "-home-alice-app", "~-app"},
      {"text", "cd /home/alice/app && ls", "cd . && ls"},
      {"text", "'/home/alice/app' \"/home/alice/app/a\" x=/home/alice", "'.' \"./a\" x=~"},
      // A word character after the root stops it; the home variant then matches.
      {"text", "/home/alice/app_x /home/alice/appé", "~/app_x ~/appé"},
      // The tail of a longer path is not the root or the home directory.
      {"text", "cd /x/home/alice/app", "cd /x/home/alice/app"},
      {"text", "/opt.old/home/alice/a x/y:/home/alice/b",
       "/opt.old/home/alice/a x/y:/home/alice/b"},
      // Option glue and quotes before a path are no path: the variant is replaced.
      {"text", "cc -I/home/alice/app/third_party/include", "cc -I./third_party/include"},
      {"text", "--file=/home/alice/app/a -/home/alice/b \"/home/alice/c\"",
       "--file=./a -~/b \"~/c\""},
      {"text", "x.-/home/alice/app\t/home/alice", "x.-.\t~"},
      // A dashed variant after a word character or "-" is option text.
      {"text", "ls -home-alice x-home-alice --home-alice", "ls ~ x-home-alice --home-alice"},
      {"text", "/r/-home-alice-app", "/r/~-app"},
      {"ci", "cc -I/HOME/ALICE/APP/x /y/home/alice", "cc -I./x /y/home/alice"},
      {"ci", "a-home-alice -HOME-ALICE", "a-home-alice ~"},
      {"text", "(/home/alice/app/a)", "(./a)"},
      {"text", "", ""},
      {"ci", "/HOME/ALICE/APP/x", "./x"},
      // The backslash stops the root variant; the home variant then matches.
      {"ci", "/home/alice/app\\x", "~/app\\x"},
      {"ci", "file:/home/alice/app", "file:."},
      {"ci", "/home/alice/appendix", "~/appendix"},
      {"ci", "/home/alice/app_x", "~/app_x"},
      {"ref", "home/alice/app/src/x.py", "./src/x.py"},
      {"ref", "/home/alice/app/src/x.py", "./src/x.py"},
      {"ref", "src/x.py", "src/x.py"},
      {"ref", "home/alice", "~"},
      {"ref", "notes about /home/alice/app/x", "notes about ./x"},
  };
  // The message prints fn(input), so a failing row can be found among the many that share a
  // function.
  for (const Case& c : cases) {
    EXPECT_EQ(apply(c, alice(), PathStyle::kPosix), c.expect) << c.fn << "(" << c.input << ")";
  }
}

// The home "/" gives the plain variant "/" and the dashed variant "-".
TEST(NormPosix, OneCharacterVariantsAreNeverReplacedInText) {
  // A home of "/" gives the variants "/" and "-": neither may eat text.
  VariantList roots = variants_from_forms({"/srv/app"}, {"/"}, PathStyle::kPosix);
  EXPECT_EQ(norm_text("a-b /srv/app/x c/d -", roots, PathStyle::kPosix), "a-b ./x c/d -");
  EXPECT_EQ(norm_text_ci("a- b/ /SRV/APP", roots, PathStyle::kPosix), "a- b/ .");
  // Path normalisation still maps the bare "/" to "~"; only text replacement skips one-character
  // variants.
  EXPECT_EQ(norm_path("/", roots, PathStyle::kPosix), "~");
  EXPECT_EQ(norm_path("/etc/x", roots, PathStyle::kPosix), "/etc/x");
}

// "/root" and "/h" each have one component, so only the plain variant exists, and "--root" and
// "-root-dir" in the command stay untouched.
TEST(NormRoots, DashedHomeOnlyForDirectoriesOfTwoComponents) {
  for (const char* home : {"/root", "/h"}) {
    VariantList roots = variants_from_forms({}, {home}, PathStyle::kPosix);
    ASSERT_EQ(roots.size(), 1u) << home;
    EXPECT_EQ(norm_text("pip install --root /opt/x pkg && ls -root-dir; du -h -s .", roots,
                        PathStyle::kPosix),
              "pip install --root /opt/x pkg && ls -root-dir; du -h -s .");
  }
  // The plain one-component home is still replaced when it starts a path.
  EXPECT_EQ(norm_text("cat /root/a", variants_from_forms({}, {"/root"}, PathStyle::kPosix),
                      PathStyle::kPosix),
            "cat ~/a");
  // On Windows the component count ignores the drive: "C:\\Users" has one component and gets no
  // dashed variant.
  EXPECT_EQ(variants_from_forms({}, {"C:\\Users"}, PathStyle::kWindows).size(), 1u);
}

TEST(NormWindows, Table) {
  VariantList roots =
      variants_from_forms({"C:\\Users\\alice\\app"}, {"C:\\Users\\alice"}, PathStyle::kWindows);
  // The dashed Windows home keeps the drive colon and turns only the backslashes into dashes; it
  // is the last entry.
  ASSERT_EQ(roots.back().variant, "C:-Users-alice");
  const Case cases[] = {
      {"path", "C:\\Users\\alice\\app\\src\\x.py", ".\\src\\x.py"},
      {"path", "C:/Users/alice/app/src/x.py", ".\\src\\x.py"},
      {"path", "C:\\Users\\alice\\notes.md", "~\\notes.md"},
      // Case-sensitive: another spelling of the drive is another path.
      {"path", "c:\\users\\alice\\app\\x", "c:\\users\\alice\\app\\x"},
      {"path", "src\\x.py", "src\\x.py"},
      {"text", "type C:\\Users\\alice\\app\\x", "type .\\x"},
      {"text", "C:-Users-alice-app", "~-app"},
      // Forward slashes do not spell the backslashed variant.
      {"text", "C:/Users/alice/app/x", "C:/Users/alice/app/x"},
      {"ref", "C:\\Users\\alice\\app\\x.py", ".\\x.py"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply(c, roots, PathStyle::kWindows), c.expect) << c.fn << "(" << c.input << ")";
  }
  // A ".\\" reference is joined as written, while "./" is dropped before joining, and a reference
  // on another drive comes back unchanged.
  EXPECT_EQ(resolve_norm("C:\\app", ".\\rel", PathStyle::kWindows), "C:\\app\\.\\rel");
  EXPECT_EQ(resolve_norm("C:\\app", "./rel", PathStyle::kWindows), "C:\\app\\rel");
  EXPECT_EQ(resolve_norm("C:\\app", "D:\\x", PathStyle::kWindows), "D:\\x");
  // Mixed separators in a Windows mem dir find no root at all.
  EXPECT_EQ(root_for_mem_dir("C:\\w\\.ostrel\\m", PathStyle::kWindows), "C:\\w");
  EXPECT_EQ(root_for_mem_dir("C:\\w/.ostrel/m", PathStyle::kWindows), std::nullopt);
}

TEST(ResolveNorm, Table) {
  // The home directory is read at run time, so the "~" rows hold on any machine.
  const std::string home = pathx::expanduser("~");
  struct R {
    std::string root, ref, expect;
  } cases[] = {
      {"/home/alice/app", "./src/x.py", "/home/alice/app/src/x.py"},
      {"/home/alice/app", ".", "/home/alice/app"},
      {"", ".", "."},
      {"", "./x", "x"},
      {"/home/alice/app/", "x", "/home/alice/app/x"},
      {"/home/alice/app", "~/notes.md", home + "/notes.md"},
      {"/home/alice/app", "~", home},
      {"/home/alice/app", "/etc/hosts", "/etc/hosts"},
      {"/home/alice/app", "", ""},
  };
  for (const R& c : cases) {
    EXPECT_EQ(resolve_norm(c.root, c.ref, PathStyle::kPosix), c.expect) << c.root << " + " << c.ref;
  }
}

// The root is everything before the first ".ostrel" component, and at least one component must
// follow it.
TEST(RootForMemDir, Table) {
  EXPECT_EQ(root_for_mem_dir("/home/alice/app/.ostrel/a/b"), "/home/alice/app");
  EXPECT_EQ(root_for_mem_dir("/a/.ostrel/x/.ostrel/y"), "/a");
  // An ".ostrel" directly under "/" yields an empty root, which differs from finding none
  // (nullopt).
  EXPECT_EQ(root_for_mem_dir("/.ostrel/x"), "");
  EXPECT_EQ(root_for_mem_dir("/tmp/mem"), std::nullopt);
  // A trailing ".ostrel" with nothing after it yields no root.
  EXPECT_EQ(root_for_mem_dir("/tmp/.ostrel"), std::nullopt);
  EXPECT_EQ(root_for_mem_dir(""), std::nullopt);
}

}  // namespace
}  // namespace ostrel::eventbook
