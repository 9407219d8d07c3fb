// Help, usage errors and the version, as the user sees them: whole streams and the exit code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace kest::test {
namespace {

// The usage block as far as the command list, with neither flags nor the closing hint. It stops
// there because the root prints two forms: an unknown help topic gives this text followed directly
// by kRootMore, while help and flag errors put a Flags block between the two.
const std::string kRootUsage =
    "Usage:\n"
    "  kest [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  connect     Пробросить локальную модель в облако через туннель\n"
    "  help        Help about any command\n"
    "  scan        Автообнаружение запущенных локальных моделей (llama.cpp, Ollama, vLLM, LM "
    "Studio)\n"
    "  serve       Запустить локальный OpenAI-совместимый шлюз с каскадом\n"
    "  setup       Вывести готовые настройки для вашей IDE и терминала\n"
    "  version     Показать версию утилиты\n";

// The leading newline makes the empty line before the hint part of this string, so it can follow
// the command list or the Flags block with nothing added.
const std::string kRootMore =
    "\nUse \"kest [command] --help\" for more information about a command.\n";

// Built from kRootUsage and kRootMore when the program starts. Constants of one source file are
// initialised in the order they are written, so both must stay above this one or it would be
// joined from strings not yet constructed.
const std::string kRootHelp =
    "KestrelHub CLI (kest) — сверхбыстрая утилита для разработчиков:\n"
    "автообнаружение локальных LLM (Ollama, llama.cpp, vLLM, LM Studio),\n"
    "локальный OpenAI-совместимый шлюз и каскадный роутинг.\n"
    "\n" +
    kRootUsage +
    "\n"
    "Flags:\n"
    "  -h, --help   help for kest\n" +
    kRootMore;

// Compared byte for byte, so the column widths and the order of the flags are part of the
// expectation. Neighbouring literals join into one output line until a \n, as with the --api-key
// line, whose text ends in the literal below it. The description is kept out because a usage error
// prints this block without it.
const std::string kServeUsage =
    "Usage:\n"
    "  kest serve [flags]\n"
    "\n"
    "Aliases:\n"
    "  serve, proxy\n"
    "\n"
    "Flags:\n"
    "      --api-key string        Ключ шлюза, без которого запросы получают 401 (по умолчанию: "
    "KEST_API_KEY)\n"
    "  -h, --help                  help for serve\n"
    "      --host string           Хост (default \"127.0.0.1\")\n"
    "      --llama-url string      URL сервера llama.cpp (по умолчанию: http://127.0.0.1:8080)\n"
    "      --lmstudio-url string   URL сервера LM Studio (по умолчанию: http://127.0.0.1:1234)\n"
    "      --max-body-mb int       Наибольший размер тела запроса, МБ (default 32)\n"
    "      --model string          Имя модели и её цель: ИМЯ=ЦЕЛЬ, где цель — модель локального "
    "сервера, local/<провайдер> или cloud; можно несколько раз (по умолчанию: KEST_MODELS)\n"
    "      --ollama-url string     URL сервера Ollama (по умолчанию: http://127.0.0.1:11434)\n"
    "  -p, --port int              Порт шлюза (default 8000)\n"
    "      --threads int           Число потоков шлюза (0: по числу процессоров, доступных "
    "процессу)\n"
    "      --vllm-url string       URL сервера vLLM (по умолчанию: http://127.0.0.1:8000)\n";
// Help is the one-line description, an empty line and the same block that errors print, so a
// changed flag is edited in one place for both.
const std::string kServeHelp =
    "Запустить локальный OpenAI-совместимый шлюз с каскадом\n\n" + kServeUsage;

// There is no --port among these flags; the error test relies on that when it expects `scan --port
// 1` to be refused as an unknown flag.
const std::string kScanUsage =
    "Usage:\n"
    "  kest scan [flags]\n"
    "\n"
    "Aliases:\n"
    "  scan, models\n"
    "\n"
    "Flags:\n"
    "  -h, --help                  help for scan\n"
    "      --llama-url string      URL сервера llama.cpp (по умолчанию: http://127.0.0.1:8080)\n"
    "      --lmstudio-url string   URL сервера LM Studio (по умолчанию: http://127.0.0.1:1234)\n"
    "      --ollama-url string     URL сервера Ollama (по умолчанию: http://127.0.0.1:11434)\n"
    "      --vllm-url string       URL сервера vLLM (по умолчанию: http://127.0.0.1:8000)\n";
const std::string kScanHelp =
    "Автообнаружение запущенных локальных моделей (llama.cpp, Ollama, vLLM, LM Studio)\n\n" +
    kScanUsage;

// The domain in the --token line is the default build setting.
const std::string kConnectHelp =
    "Пробросить локальную модель в облако через туннель\n"
    "\n"
    "Usage:\n"
    "  kest connect [flags]\n"
    "\n"
    "Aliases:\n"
    "  connect, tunnel\n"
    "\n"
    "Flags:\n"
    "      --gateway string    URL шлюза KestrelHub\n"
    "  -h, --help              help for connect\n"
    "      --name string       Имя модели в шлюзе (default \"local/llama\")\n"
    "      --token string      API токен kestrelhub.ru\n"
    "      --upstream string   Локальный URL (default \"http://127.0.0.1:8080\")\n";

// Unlike serve and scan, this command has no Aliases block, and its usage line lists the target
// words. Its --port carries a different description from serve's, so the two lines can't be
// shared.
const std::string kSetupUsage =
    "Usage:\n"
    "  kest setup [cursor|vscode|zed|env|claude|codex|copilot|opencode|all] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                  help for setup\n"
    "      --llama-url string      URL сервера llama.cpp (по умолчанию: http://127.0.0.1:8080)\n"
    "      --lmstudio-url string   URL сервера LM Studio (по умолчанию: http://127.0.0.1:1234)\n"
    "      --ollama-url string     URL сервера Ollama (по умолчанию: http://127.0.0.1:11434)\n"
    "  -p, --port int              Порт шлюза для генерации конфигов (default 8000)\n"
    "      --vllm-url string       URL сервера vLLM (по умолчанию: http://127.0.0.1:8000)\n";
const std::string kSetupHelp =
    "Вывести готовые настройки для вашей IDE и терминала\n\n" + kSetupUsage;

// Description and usage stay in one string, as no case here expects a usage error from this
// command.
const std::string kVersionHelp =
    "Показать версию утилиты\n"
    "\n"
    "Usage:\n"
    "  kest version [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for version\n";

const std::string kHelpHelp =
    "Help provides help for any command in the application.\n"
    "Simply type kest help [path to command] for full details.\n"
    "\n"
    "Usage:\n"
    "  kest help [command] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for help\n";

// completion only groups the shells, so three requests share this text with exit code 0: the bare
// word, its help switch, and a shell it doesn't know. An unknown word after the root is an error
// instead.
const std::string kCompletionHelp =
    "Generate the autocompletion script for the specified shell\n"
    "\n"
    "Usage:\n"
    "  kest completion [command]\n"
    "\n"
    "Available Commands:\n"
    "  bash        Generate the autocompletion script for bash\n"
    "  fish        Generate the autocompletion script for fish\n"
    "  powershell  Generate the autocompletion script for powershell\n"
    "  zsh         Generate the autocompletion script for zsh\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for completion\n"
    "\n"
    "Use \"kest completion [command] --help\" for more information about a command.\n";

// The shell's name goes into three places: the description, the usage line and the -h line. For
// "zsh" they read "script for zsh", "kest completion zsh [flags]" and "help for zsh"; the rest is
// common to all four shells tested.
std::string shellHelp(const std::string& shell) {
  return "Generate the autocompletion script for " + shell +
         "\n"
         "\n"
         "Usage:\n"
         "  kest completion " +
         shell +
         " [flags]\n"
         "\n"
         "Flags:\n"
         "  -h, --help              help for " +
         shell +
         "\n"
         "      --no-descriptions   disable completion descriptions\n";
}

// One run of the program and everything it must leave behind. Cases are written as plain braces,
// so the values are matched to the fields by position and the order of the fields must not change.
struct Case {
  // The words after the program name; an empty list means `kest` alone.
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int code;
};

// Runs the cases one after another and compares both streams whole, so output on the wrong stream
// fails as surely as wrong text. The checks are EXPECT, not ASSERT: a mismatch is recorded and the
// remaining cases still run.
void expectRuns(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string line;
    // Each argument gets its own brackets, so that one containing a tab or a space can be told
    // from two separate ones in a failure message.
    for (const auto& a : c.args) line += " [" + a + "]";
    // The trace lasts until the end of this pass of the loop and is attached to the three checks
    // below; without it a failure would not tell which case it came from.
    SCOPED_TRACE("kest" + line);
    test::Run run = RunKest(c.args);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.code, c.code);
  }
}

// A usage error: message, the command's usage block and an empty line, the message again.
std::string usageError(const std::string& message, const std::string& usage) {
  // `usage` must end with a newline of its own: the single "\n" after it is what makes the empty
  // line before the repeated message.
  return "Error: " + message + "\n" + usage + "\n" + "Error: " + message + "\n";
}

// For a word that is no command, a pointer to --help takes the place of the usage block.
// Suggestions are passed as part of `message`, so they are expected twice as well. When they end
// in a newline, as in "\tscan\n", the "\n" added here leaves an empty line before "Run".
std::string unknownCommand(const std::string& message) {
  return "Error: " + message + "\nRun 'kest --help' for usage.\nError: " + message + "\n";
}

// Help that was asked for goes to standard output with exit code 0. The help word and the help
// switch must lead to the same text, and an alias to the text of its command: `proxy -h` and `help
// proxy` both print serve's.
TEST(CliHelp, EveryWayToAskForHelp) {
  // `--port 9000 serve --help` reaches serve although the root has no --port: the search for the
  // command steps over the flag and its value, and serve then accepts the flag as its own.
  expectRuns({
      {{}, kRootHelp, "", 0},
      {{"-h"}, kRootHelp, "", 0},
      {{"--help"}, kRootHelp, "", 0},
      {{"help"}, kRootHelp, "", 0},
      // The help switch before the command word keeps the root chosen.
      {{"--help", "scan"}, kRootHelp, "", 0},
      {{"-h", "scan"}, kRootHelp, "", 0},
      // "--" ends the search for a command: the root runs and, having no action, helps.
      {{"--", "serve"}, kRootHelp, "", 0},
      {{"serve", "--help"}, kServeHelp, "", 0},
      {{"proxy", "-h"}, kServeHelp, "", 0},
      {{"help", "serve"}, kServeHelp, "", 0},
      {{"help", "proxy"}, kServeHelp, "", 0},
      {{"--port", "9000", "serve", "--help"}, kServeHelp, "", 0},
      {{"serve", "--help=true"}, kServeHelp, "", 0},
      {{"scan", "--help"}, kScanHelp, "", 0},
      {{"models", "-h"}, kScanHelp, "", 0},
      {{"connect", "--help"}, kConnectHelp, "", 0},
      {{"help", "tunnel"}, kConnectHelp, "", 0},
      {{"setup", "-h"}, kSetupHelp, "", 0},
      // Help wins over the limit of one positional argument.
      {{"setup", "--help", "cursor", "zed"}, kSetupHelp, "", 0},
      {{"version", "--help"}, kVersionHelp, "", 0},
      {{"help", "help"}, kHelpHelp, "", 0},
      {{"help", "--help"}, kHelpHelp, "", 0},
      {{"completion"}, kCompletionHelp, "", 0},
      {{"completion", "--help"}, kCompletionHelp, "", 0},
      {{"completion", "nosuchshell"}, kCompletionHelp, "", 0},
      {{"help", "completion"}, kCompletionHelp, "", 0},
      {{"completion", "bash", "--help"}, shellHelp("bash"), "", 0},
      {{"completion", "zsh", "-h"}, shellHelp("zsh"), "", 0},
      {{"help", "completion", "fish"}, shellHelp("fish"), "", 0},
      {{"completion", "powershell", "--help"}, shellHelp("powershell"), "", 0},
  });
}

// Topics match case-sensitively, so `help Scan` fails, and without the suggestion that the command
// `Scan` would get.
TEST(CliHelp, UnknownHelpTopicGoesToStandardErrorWithExitZero) {
  // The root's usage without its flags: its help switch exists only while the root runs.
  std::string topics = "Unknown help topic [`foo`]\n" + kRootUsage + kRootMore;
  // Each word of the topic is quoted separately and they are joined by spaces inside one pair of
  // brackets. Standard output stays empty in all four cases.
  expectRuns({
      {{"help", "foo"}, "", topics, 0},
      {{"help", "foo", "bar"},
       "",
       "Unknown help topic [`foo` `bar`]\n" + kRootUsage + kRootMore,
       0},
      {{"help", "Scan"}, "", "Unknown help topic [`Scan`]\n" + kRootUsage + kRootMore, 0},
      // A word that cannot stand in backquotes is quoted instead.
      {{"help", "a`b"}, "", "Unknown help topic [\"a`b\"]\n" + kRootUsage + kRootMore, 0},
  });
}

// After "--" the word --help is an ordinary argument, so version prints its line instead of its
// help. --version is not a flag of the root and fails like any other unknown one.
TEST(CliVersion, PrintsTheVersionAndIgnoresExtraWords) {
  // The whole line is compared, so raising the program's version means changing it here too.
  const std::string version = "kest version 0.2.0 (Go build)\n";
  // The same as kRootHelp without its description: in a flag error the root is the running
  // command, so its Flags block is present.
  std::string rootUsage = kRootUsage + "\nFlags:\n  -h, --help   help for kest\n" + kRootMore;
  expectRuns({
      {{"version"}, version, "", 0},
      {{"version", "anything", "else"}, version, "", 0},
      {{"version", "--", "--help"}, version, "", 0},
      {{"--version"}, "", usageError("unknown flag: --version", rootUsage), 1},
  });
}

// Two kinds of likeness bring a suggestion here. "se" begins both serve and setup, and "COMPL"
// begins completion once case is ignored; "verison" is version with two letters swapped. "foo"
// resembles nothing and gets the bare message.
TEST(CliErrors, UnknownCommandsWithSuggestions) {
  // Starts with two newlines to leave an empty line after the message, then one name per line
  // behind a tab, serve before setup.
  const std::string seSuggestions = "\n\nDid you mean this?\n\tserve\n\tsetup\n";
  // In the last case the argument holds a real tab character, while the message must show it as a
  // backslash and a t: the word is escaped when quoted.
  expectRuns({
      {{"foo"}, "", unknownCommand("unknown command \"foo\" for \"kest\""), 1},
      // Names match case-sensitively; suggestions do not.
      {{"Scan"},
       "",
       unknownCommand("unknown command \"Scan\" for \"kest\"\n\nDid you mean this?\n\tscan\n"),
       1},
      {{"se"}, "", unknownCommand("unknown command \"se\" for \"kest\"" + seSuggestions), 1},
      // Aliases are never suggested, nor is help.
      {{"mod"}, "", unknownCommand("unknown command \"mod\" for \"kest\""), 1},
      {{"hepl"}, "", unknownCommand("unknown command \"hepl\" for \"kest\""), 1},
      {{"verison"},
       "",
       unknownCommand(
           "unknown command \"verison\" for \"kest\"\n\nDid you mean this?\n\tversion\n"),
       1},
      {{"COMPL"},
       "",
       unknownCommand(
           "unknown command \"COMPL\" for \"kest\"\n\nDid you mean this?\n\tcompletion\n"),
       1},
      // A flag's value is skipped before the command word is looked for.
      {{"--port", "9000", "foo"}, "", unknownCommand("unknown command \"foo\" for \"kest\""), 1},
      {{"tab\there"}, "", unknownCommand("unknown command \"tab\\there\" for \"kest\""), 1},
  });
}

// The command is chosen first and its flags are parsed afterwards, so the usage block belongs to
// the chosen command, and to the root when none was found.
TEST(CliErrors, FlagAndArgumentErrorsPrintTheUsageOfTheChosenCommand) {
  // Used by the last two cases, where the search finds no command and the root itself meets the
  // flag.
  std::string rootUsage = kRootUsage + "\nFlags:\n  -h, --help   help for kest\n" + kRootMore;
  // One message serves `--port=abc`, `--port abc` and `-pabc`, because it names the flag by both
  // of its forms whichever was typed.
  const std::string abc =
      "invalid argument \"abc\" for \"-p, --port\" flag: parsing \"abc\": invalid syntax";
  // Shorthand letters are read one by one: in `-hx` the h is accepted, then x fails, and the error
  // wins over the help already asked for. Too many positional arguments lose to help instead, as
  // the help test shows. Twenty nines are well-formed digits but more than a 64-bit integer holds,
  // hence "value out of range" and not "invalid syntax".
  expectRuns({
      {{"scan", "--port", "1"}, "", usageError("unknown flag: --port", kScanUsage), 1},
      {{"serve", "--port=abc"}, "", usageError(abc, kServeUsage), 1},
      {{"serve", "--port", "abc"}, "", usageError(abc, kServeUsage), 1},
      {{"serve", "-pabc"}, "", usageError(abc, kServeUsage), 1},
      {{"serve", "-x"}, "", usageError("unknown shorthand flag: 'x' in -x", kServeUsage), 1},
      {{"setup", "-hx"}, "", usageError("unknown shorthand flag: 'x' in -hx", kSetupUsage), 1},
      {{"serve", "--port"}, "", usageError("flag needs an argument: --port", kServeUsage), 1},
      {{"serve", "-p"}, "", usageError("flag needs an argument: 'p' in -p", kServeUsage), 1},
      {{"setup", "-hp"}, "", usageError("flag needs an argument: 'p' in -hp", kSetupUsage), 1},
      {{"serve", "---x"}, "", usageError("bad flag syntax: ---x", kServeUsage), 1},
      {{"serve", "--=x"}, "", usageError("bad flag syntax: --=x", kServeUsage), 1},
      {{"setup", "-p", "99999999999999999999"},
       "",
       usageError("invalid argument \"99999999999999999999\" for \"-p, --port\" flag: parsing "
                  "\"99999999999999999999\": value out of range",
                  kSetupUsage),
       1},
      {{"serve", "--host"}, "", usageError("flag needs an argument: --host", kServeUsage), 1},
      {{"setup", "--help=maybe"},
       "",
       usageError("invalid argument \"maybe\" for \"-h, --help\" flag: parsing \"maybe\": invalid "
                  "syntax",
                  kSetupUsage),
       1},
      {{"setup", "cursor", "zed"},
       "",
       usageError("accepts at most 1 arg(s), received 2", kSetupUsage),
       1},
      {{"setup", "a", "b", "c"},
       "",
       usageError("accepts at most 1 arg(s), received 3", kSetupUsage),
       1},
      // With one argument left after it, a flag ends the search: the root parses it.
      {{"--port", "serve"}, "", usageError("unknown flag: --port", rootUsage), 1},
      {{"-p", "9000"}, "", usageError("unknown shorthand flag: 'p' in -p", rootUsage), 1},
  });
}

// Runs the program through a symbolic link with another name. Both help and errors must still say
// kest, so the texts can't be built from the name the program was started by.
TEST(CliProgramName, IsKestWhateverTheBinaryIsCalled) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("kest-name-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto link = dir / "other-tool";
  // A run that was killed may have left a link under the same process id, and create_symlink
  // throws if the path exists. remove merely returns false when there is nothing to delete.
  std::filesystem::remove(link);
  // The link stores the path as given, and a relative one would be looked up from `dir`, not from
  // the working directory.
  std::filesystem::create_symlink(KestBinary(), link);

  test::Run help = RunProgram(link.string(), {"--help"});
  EXPECT_EQ(help.out, kRootHelp);
  EXPECT_EQ(help.code, 0);
  test::Run error = RunProgram(link.string(), {"foo"});
  EXPECT_EQ(error.err, unknownCommand("unknown command \"foo\" for \"kest\""));
  EXPECT_EQ(error.code, 1);
  // Removes the link itself and not the binary it points to. The checks above are EXPECT, so a
  // failed one doesn't skip this.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kest::test
