// Choosing the command, parsing flags and the texts of help and errors, on a small tree of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace kest::cli {
namespace {

// app
//   run (alias r): --name/-n text, --count/-c int, --verbose/-v, --all/-a
//   one [thing]: at most one argument
//   group
//     leaf
struct Tree {
  // The flags and actions under `root` hold pointers to this object's other members, so a Tree
  // must stay where it was constructed.
  std::unique_ptr<Command> root = std::make_unique<Command>("app", "The app");
  std::string name;
  std::int64_t count = 0;
  bool verbose = false;
  bool all = false;
  std::string ran;  // path of the command whose action ran
  std::vector<std::string> args;

  Tree() {
    auto run = std::make_unique<Command>("run", "Run it");
    run->aliases = {"r"};
    run->TextFlag(&name, "name", "n", "", "Name");
    // The default differs from the field's initial 0, so a case that expects 3 without the flag
    // shows that the default was really stored.
    run->IntFlag(&count, "count", "c", 3, "How many");
    run->SwitchFlag(&verbose, "verbose", "v", "Talk more");
    run->SwitchFlag(&all, "all", "a", "Everything");
    run->action = record("run");
    root->Add(std::move(run));

    auto one = std::make_unique<Command>("one [thing]", "Take one");
    one->maxArgs = 1;
    one->action = record("one");
    root->Add(std::move(one));

    // The group gets a child but no action of its own, so reaching `leaf` takes two words.
    auto group = std::make_unique<Command>("group", "A group");
    auto leaf = std::make_unique<Command>("leaf", "A leaf");
    leaf->action = record("group leaf");
    group->Add(std::move(leaf));
    root->Add(std::move(group));
  }

  // `path` is captured by value because the action runs long after this call has returned.
  // Returning 0 makes the exit code show whether anything failed before the action.
  Action record(std::string path) {
    return [this, path](const std::vector<std::string>& a) {
      ran = path;
      args = a;
      return 0;
    };
  }

  struct Output {
    std::string out, err;
    int code;
  };
  // The streams are new for each run, but `ran`, `args` and the flag variables keep what an
  // earlier run on the same Tree left there.
  Output execute(const std::vector<std::string>& argv) {
    std::ostringstream out, err;
    int code = Execute(*root, argv, out, err);
    return {out.str(), err.str(), code};
  }
};

// Brackets keep argument borders and empty arguments visible in a failure trace: {"--url", ""}
// becomes [--url][].
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

TEST(Flags, EveryFormSetsTheVariables) {
  struct Case {
    std::vector<std::string> argv;
    std::string name;
    std::int64_t count;
    bool verbose, all;
    std::vector<std::string> args;
  };
  // Each row gives the full state after the run, defaults included. In "-vac7" the switches v and
  // a are set one by one, then c takes the remaining "7"; in "-van x" nothing is left after n, so
  // it takes "x". 0x1F40 is 8000, which shows that integers may be hexadecimal. After "--"
  // everything is an argument, even a second "--".
  const std::vector<Case> cases = {
      {{"run"}, "", 3, false, false, {}},
      {{"run", "--count", "9000"}, "", 9000, false, false, {}},
      {{"run", "--count=9000"}, "", 9000, false, false, {}},
      {{"run", "-c", "9000"}, "", 9000, false, false, {}},
      {{"run", "-c=9000"}, "", 9000, false, false, {}},
      {{"run", "-c9000"}, "", 9000, false, false, {}},
      {{"run", "-c", "-5"}, "", -5, false, false, {}},
      {{"run", "-c", "0x1F40"}, "", 8000, false, false, {}},
      {{"run", "--count", "1", "-c", "2", "--count=3"}, "", 3, false, false, {}},  // last wins
      {{"run", "-va"}, "", 3, true, true, {}},
      {{"run", "-vac7"}, "", 7, true, true, {}},       // a value letter takes the rest
      {{"run", "-van", "x"}, "x", 3, true, true, {}},  // or else the next argument
      {{"run", "-vn=x"}, "x", 3, true, false, {}},
      {{"run", "-v=false", "-a"}, "", 3, false, true, {}},
      {{"run", "--verbose=0"}, "", 3, false, false, {}},
      {{"run", "--name="}, "", 3, false, false, {}},
      {{"run", "--name", "--count"}, "--count", 3, false, false, {}},  // a value may look like a
                                                                       // flag
      {{"run", "-n", "-"}, "-", 3, false, false, {}},
      {{"run", "a", "-v", "b", "--name", "x", "c"}, "x", 3, true, false, {"a", "b", "c"}},
      {{"run", "-", "x"}, "", 3, false, false, {"-", "x"}},
      {{"run", "--", "-v", "--count=1"}, "", 3, false, false, {"-v", "--count=1"}},
      {{"run", "-v", "--", "--"}, "", 3, true, false, {"--"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.argv));
    // A new tree for each case, so that no value set by an earlier row can hide a flag that was
    // not parsed.
    Tree tree;
    auto result = tree.execute(c.argv);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(tree.ran, "run");
    EXPECT_EQ(tree.name, c.name);
    EXPECT_EQ(tree.count, c.count);
    EXPECT_EQ(tree.verbose, c.verbose);
    EXPECT_EQ(tree.all, c.all);
    EXPECT_EQ(tree.args, c.args);
  }
}

// A command with one repeatable text flag and one plain one; `repeat` off makes --url plain too,
// to hold the two kinds against each other.
struct ListTree {
  Command root{"app", "The app"};
  // Starts non-empty so that a test can see the declaration of the flag clear it.
  std::vector<std::string> urls{"left over"};
  std::string url, other;
  std::vector<std::string> args;

  // The actions and flags point into this object, as in Tree. Only one of `urls` and `url` is
  // bound; the other keeps its initial value.
  explicit ListTree(bool repeat = true) {
    auto get = std::make_unique<Command>("get", "Get them");
    if (repeat) {
      get->TextListFlag(&urls, "url", "u", "Where (default: here)");
    } else {
      get->TextFlag(&url, "url", "u", "", "Where (default: here)");
    }
    get->TextFlag(&other, "other", "", "", "Other");
    get->action = [this](const std::vector<std::string>& a) {
      args = a;
      return 0;
    };
    root.Add(std::move(get));
  }

  // Joins both streams and the exit code into one string, so a single comparison covers all
  // visible behaviour. A silent success is exactly "exit 0".
  std::string execute(const std::vector<std::string>& argv) {
    std::ostringstream out, err;
    int code = Execute(root, argv, out, err);
    return out.str() + err.str() + "exit " + std::to_string(code);
  }
};

TEST(Flags, ARepeatableTextFlagKeepsEveryValueInOrder) {
  EXPECT_TRUE(ListTree().urls.empty());  // cleared when it is declared
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> urls;
  };
  // The second row and the long one cover the spellings "--url a", "--url=b", "-u c", "-ud" and
  // "-u=e", with another flag in between. The last row shows that duplicates and empty values are
  // kept.
  const std::vector<Case> cases = {
      {{"get"}, {}},
      {{"get", "--url", "a"}, {"a"}},
      {{"get", "--url", "a", "--other", "o", "--url=b", "-u", "c", "-ud", "-u=e"},
       {"a", "b", "c", "d", "e"}},
      {{"get", "--url", "a", "--url", "a", "--url", ""}, {"a", "a", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.argv));
    ListTree tree;
    EXPECT_EQ(tree.execute(c.argv), "exit 0");
    EXPECT_EQ(tree.urls, c.urls);
    EXPECT_EQ(tree.url, "");
  }
}

// Help, completion and errors show it exactly as they show a plain text flag.
TEST(Flags, ARepeatableTextFlagLooksLikeAPlainOne) {
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"get", "--help"},
           {"help", "get"},
           {"__complete", "get", "--"},
           {"__complete", "get", "-"},
           {"__completeNoDesc", "get", "--u"},
           {"get", "--url"},
           {"get", "-u"},
       }) {
    SCOPED_TRACE(joined(argv));
    // The two kinds are compared with each other instead of with fixed text, so a change of
    // wording passes as long as it reaches both.
    EXPECT_EQ(ListTree(true).execute(argv), ListTree(false).execute(argv));
  }
}

TEST(Commands, TheFirstWordThatIsNoFlagOrValueChoosesTheCommand) {
  struct Case {
    std::vector<std::string> argv;
    std::string ran;
    std::vector<std::string> args;
  };
  // Finding the command means knowing which flags take a value before the command is known. In
  // "--name run run" the first "run" is consumed as a value and the second one chooses. A lone "-"
  // is an ordinary argument: it does not choose a command and is passed on to the action.
  const std::vector<Case> cases = {
      {{"run", "x"}, "run", {"x"}},
      {{"r", "x"}, "run", {"x"}},
      {{"--name", "v", "run", "x"}, "run", {"x"}},  // flags before the name are the command's
      {{"-n", "v", "run"}, "run", {}},
      {{"--name=v", "run"}, "run", {}},
      {{"-vc1", "run"}, "run", {}},  // a group stands alone
      {{"-", "run"}, "run", {"-"}},
      {{"--name", "run", "run"}, "run", {}},  // the first "run" is the value of --name
      {{"group", "leaf", "x"}, "group leaf", {"x"}},
      {{"run", "group"}, "run", {"group"}},
      {{"one", "x"}, "one", {"x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.argv));
    Tree tree;
    auto result = tree.execute(c.argv);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(tree.ran, c.ran);
    EXPECT_EQ(tree.args, c.args);
  }
  // The rows above check only the command and its arguments; this run checks that a flag given
  // before the name also reaches its variable.
  Tree tree;
  EXPECT_EQ(tree.execute({"--name", "v", "run"}).code, 0);
  EXPECT_EQ(tree.name, "v");

  // A flag with at most one argument after it ends the search: the root parses "-v run".
  Tree rootRuns;
  // -v belongs to `run` and not to the root, so parsing it there fails with code 1 and no action
  // is called.
  EXPECT_EQ(rootRuns.execute({"-v", "run"}).code, 1);
  EXPECT_EQ(rootRuns.ran, "");
}

// Flags are listed by long name, not in the order they were declared, and the help flag is among
// them. A default appears only when it says something: 3 for --count, nothing for the empty
// --name.
const char kRunUsage[] =
    "Usage:\n"
    "  app run [flags]\n"
    "\n"
    "Aliases:\n"
    "  run, r\n"
    "\n"
    "Flags:\n"
    "  -a, --all           Everything\n"
    "  -c, --count int     How many (default 3)\n"
    "  -h, --help          help for run\n"
    "  -n, --name string   Name\n"
    "  -v, --verbose       Talk more\n";

TEST(Errors, MessageUsageAndMessageAgain) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  // An error in a group names the letter and repeats the whole group: in "-vax" v and a are
  // accepted and x is reported. The letter is a whole UTF-8 character, as "ж" shows, not its first
  // byte. An empty value is an error for an integer, although "--name=" is fine for text.
  const std::vector<Case> cases = {
      {{"run", "--nope"}, "unknown flag: --nope"},
      {{"run", "--nope=1"}, "unknown flag: --nope"},
      {{"run", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"run", "-vax"}, "unknown shorthand flag: 'x' in -vax"},
      {{"run", "-vж"}, "unknown shorthand flag: 'ж' in -vж"},
      {{"run", "--count"}, "flag needs an argument: --count"},
      {{"run", "-vc"}, "flag needs an argument: 'c' in -vc"},
      {{"run", "-c", "x"},
       "invalid argument \"x\" for \"-c, --count\" flag: parsing \"x\": invalid syntax"},
      {{"run", "-c="},
       "invalid argument \"\" for \"-c, --count\" flag: parsing \"\": invalid syntax"},
      {{"run", "--verbose=yes"},
       "invalid argument \"yes\" for \"-v, --verbose\" flag: parsing \"yes\": invalid syntax"},
      {{"run", "---x"}, "bad flag syntax: ---x"},
      {{"run", "--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.argv));
    Tree tree;
    auto result = tree.execute(c.argv);
    EXPECT_EQ(result.out, "");
    // The message frames the usage text. kRunUsage already ends its last line, so the extra
    // newline makes the blank line before the second message.
    EXPECT_EQ(result.err,
              "Error: " + c.message + "\n" + kRunUsage + "\nError: " + c.message + "\n");
    EXPECT_EQ(result.code, 1);
    // Valid flags ahead of the bad one, as in "-vax", must not lead to the action being run.
    EXPECT_EQ(tree.ran, "");
  }

  Tree tree;
  // The count is checked against maxArgs before the action: two arguments against a limit of 1.
  auto tooMany = tree.execute({"one", "a", "b"});
  EXPECT_EQ(tooMany.err,
            "Error: accepts at most 1 arg(s), received 2\n"
            "Usage:\n  app one [thing] [flags]\n\nFlags:\n  -h, --help   help for one\n\n"
            "Error: accepts at most 1 arg(s), received 2\n");
  EXPECT_EQ(tooMany.code, 1);

  // An unknown command gets a hint at --help instead of the full usage. The suggestion is part of
  // the message, so it is printed both times.
  auto unknown = tree.execute({"runn"});
  EXPECT_EQ(unknown.err,
            "Error: unknown command \"runn\" for \"app\"\n\nDid you mean this?\n\trun\n\n"
            "Run 'app --help' for usage.\n"
            "Error: unknown command \"runn\" for \"app\"\n\nDid you mean this?\n\trun\n\n");
  EXPECT_EQ(unknown.code, 1);
}

TEST(Help, ColumnsGrowWithTheLongestNameAndHiddenCommandsStayOut) {
  // The blanks around this text are deliberate: the expected help keeps the leading ones and drops
  // the trailing ones and the newline.
  Command root("app", "  The app, with trailing blanks  \n");
  // Add takes ownership and returns the command inside the tree, which lets the caller still set
  // `hidden` afterwards.
  auto add = [&](std::string use, std::string help) -> Command& {
    auto c = std::make_unique<Command>(use, help);
    // Without an action or children a command is left out of the list, as "topic" below shows, so
    // these need one to appear.
    c->action = [](const std::vector<std::string>&) { return 0; };
    return root.Add(std::move(c));
  };
  add("a-rather-long-name", "Long");
  add("b", "Short");
  add("hidden", "Not shown").hidden = true;
  root.Add(std::make_unique<Command>("topic", "No action, no children"));
  std::string text;
  // A text default is shown in quotes with its own quotes escaped.
  root.TextFlag(&text, "text", "", "a \"quoted\" default", "Text");
  std::int64_t zero = 0;
  // A default of 0 is left out of the help, like an empty text.
  root.IntFlag(&zero, "zero", "z", 0, "Zero");

  std::ostringstream out, err;
  // The root has no action, so running it without arguments prints its help to `out` and succeeds.
  // The longest name has 18 characters, so every description starts after 19 columns.
  EXPECT_EQ(Execute(root, {}, out, err), 0);
  EXPECT_EQ(out.str(),
            "  The app, with trailing blanks\n"
            "\n"
            "Usage:\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  a-rather-long-name Long\n"
            "  b                  Short\n"
            "  completion         Generate the autocompletion script for the specified shell\n"
            "  help               Help about any command\n"
            "\n"
            "Flags:\n"
            "  -h, --help          help for app\n"
            "      --text string   Text (default \"a \\\"quoted\\\" default\")\n"
            "  -z, --zero int      Zero\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
  EXPECT_EQ(err.str(), "");
}

TEST(Execute, LeavesTheTreeAsItFoundIt) {
  Tree tree;
  auto first = tree.execute({"help", "run"});
  auto second = tree.execute({"run", "--help"});
  EXPECT_EQ(first.out, second.out);
  // Help lists `help` and `completion` as commands too, but after a run the root must again hold
  // only run, one and group.
  EXPECT_EQ(tree.root->Commands().size(), 3u);
  // The four flags declared for `run`; the -h shown in its help must not stay behind.
  EXPECT_EQ(tree.root->Commands()[0]->Flags().size(), 4u);
  // Completion offers the name for the prefix "r" and not the alias, with the description after a
  // tab.
  EXPECT_EQ(tree.execute({"__complete", "r"}).out, "run\tRun it\n");
  // Checked again because completion is another path that could leave commands in the tree.
  EXPECT_EQ(tree.root->Commands().size(), 3u);
  // After a help topic was asked for, the root's own help still has no flags section.
  auto topic = tree.execute({"help", "nope"});
  EXPECT_EQ(topic.err.find("Flags:"), std::string::npos);
}

}  // namespace
}  // namespace kest::cli
