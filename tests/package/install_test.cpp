// kest installed the way users get it: `cmake --install` of this build, and the Debian package
// made from it, each put the binary, the completion scripts and the manual page where the tools
// look for them without any set-up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "package/terminal.h"
#include "support/process.h"

namespace kest::test {
namespace {

namespace fs = std::filesystem;

const fs::path kBuild = KEST_BUILD_DIR;
const std::string kVersionLine = "kest version " KEST_VERSION " (Go build)\n";

// A directory of its own for one test, removed afterwards.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "kest-package-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() { fs::remove_all(path_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The regular files under `root`, as paths relative to it, sorted.
std::vector<std::string> filesUnder(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string gunzip(const fs::path& path) { return RunProgram("gzip", {"-dc", path.string()}).out; }

std::string completionScript(const std::string& shell) {
  return RunKest({"completion", shell}).out;
}

// The installed files under `prefix` ("usr/local"), with zsh's directory, checked against what
// the build made: the scripts as kest prints them and the page as generated.
void expectInstalled(const fs::path& root, const std::string& prefix, const std::string& zshDir) {
  const std::vector<std::string> want = {
      prefix + "/bin/kest",
      prefix + "/share/bash-completion/completions/kest",
      prefix + "/share/fish/vendor_completions.d/kest.fish",
      prefix + "/share/man/man1/kest.1.gz",
      prefix + "/share/zsh/" + zshDir + "/_kest",
  };
  EXPECT_EQ(filesUnder(root), want);
  const fs::path base = root / prefix;
  EXPECT_EQ(readFile(base / "share/bash-completion/completions/kest"), completionScript("bash"));
  EXPECT_EQ(readFile(base / "share/fish/vendor_completions.d/kest.fish"), completionScript("fish"));
  EXPECT_EQ(readFile(base / "share/zsh" / zshDir / "_kest"), completionScript("zsh"));
  EXPECT_EQ(gunzip(base / "share/man/man1/kest.1.gz"), readFile(kBuild / "apps/cli/kest.1"));
  EXPECT_EQ(RunProgram((base / "bin/kest").string(), {"version"}).out, kVersionLine);
}

// zsh reads share/zsh/vendor-completions under /usr and share/zsh/site-functions elsewhere.
TEST(CMakeInstall, PutsEachFileWhereItsShellLooks) {
  struct Case {
    std::string prefix, zshDir;
  };
  const Case cases[] = {
      {"/usr/local", "site-functions"},
      {"/usr", "vendor-completions"},
      {"/opt/kest", "site-functions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Scratch root;
    test::Run install = RunProgram(KEST_CMAKE, {"--install", kBuild.string(), "--prefix", c.prefix},
                                   {"DESTDIR=" + root.path().string()}, std::chrono::seconds(60));
    ASSERT_EQ(install.code, 0) << install.out << install.err;
    expectInstalled(root.path(), c.prefix.substr(1), c.zshDir);
  }
}

// The package made with cpack from this build and unpacked into a scratch root.
struct Package {
  Scratch scratch;
  fs::path deb = scratch.path() / "out" / ("kest_" KEST_VERSION "_amd64.deb");
  fs::path root = scratch.path() / "root";

  std::string field(const std::string& name) const {
    std::string value = RunProgram("dpkg-deb", {"-f", deb.string(), name}).out;
    return value.empty() ? value : value.substr(0, value.size() - 1);
  }

  // An environment that knows of the package only through its root.
  std::vector<std::string> env(const fs::path& home) const {
    return {"PATH=" + (root / "usr/bin").string() + ":/usr/bin:/bin",
            "HOME=" + home.string(),
            "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "XDG_DATA_DIRS=" + (root / "usr/share").string(),
            "TERM=xterm",
            "INPUTRC=/dev/null",
            "LC_ALL=C.UTF-8"};
  }
};

void expectControlAndFiles(const Package& package) {
  EXPECT_EQ(package.field("Package"), "kest");
  EXPECT_EQ(package.field("Version"), KEST_VERSION);
  EXPECT_EQ(package.field("Architecture"), "amd64");
  EXPECT_NE(package.field("Description"), "");
  expectInstalled(package.root, "usr", "vendor-completions");
}

std::set<std::string> dependencyNames(const std::string& depends) {
  std::set<std::string> names;
  std::istringstream in(depends);
  for (std::string item; std::getline(in, item, ',');) {
    std::size_t begin = item.find_first_not_of(' ');
    names.insert(item.substr(begin, item.find_first_of(" (", begin) - begin));
  }
  return names;
}

// libcurl is opened at run time, so no tool can find it in the binary; every library that the
// binary does link belongs to a package among the dependencies.
void expectDependencies(const Package& package) {
  const std::string field = package.field("Depends");
  std::set<std::string> depends = dependencyNames(field);
  EXPECT_TRUE(depends.count("libcurl4")) << field;

  test::Run elf = RunProgram("readelf", {"-d", (package.root / "usr/bin/kest").string()});
  ASSERT_EQ(elf.code, 0);
  std::istringstream lines(elf.out);
  int needed = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    std::string library = line.substr(line.find('[') + 1);
    library = library.substr(0, library.find(']'));
    SCOPED_TRACE(library);
    ++needed;
    // dpkg -S answers "package[:arch][, package...]: path" for each file of that name.
    test::Run owners = RunProgram("dpkg", {"-S", "*/" + library});
    ASSERT_EQ(owners.code, 0) << owners.err;
    bool covered = false;
    std::istringstream ownerLines(owners.out);
    for (std::string owner; std::getline(ownerLines, owner);) {
      std::istringstream packages(owner.substr(0, owner.find(": ")));
      for (std::string name; std::getline(packages, name, ',');) {
        name = name.substr(name.find_first_not_of(' '));
        covered = covered || depends.count(name.substr(0, name.find(':')));
      }
    }
    EXPECT_TRUE(covered) << owners.out << " not in " << field;
  }
  EXPECT_GT(needed, 0);
}

// A fresh interactive bash with bash-completion, as a Debian user's ~/.bashrc sets it up: TAB
// loads the installed script by the command's name and lists, then completes.
void expectBashCompletes(const Package& package) {
  Scratch home;
  const fs::path rc = home.path() / "bashrc";
  std::ofstream(rc) << "PS1='ready$ '\n. /usr/share/bash-completion/bash_completion\n";
  Terminal bash("bash", {"--noprofile", "--rcfile", rc.string(), "-i"}, package.env(home.path()));
  ASSERT_TRUE(bash.WaitFor("ready$ ")) << bash.Since();

  bash.Mark();
  bash.Type("kest se\t\t");
  EXPECT_TRUE(bash.WaitFor("setup")) << bash.Since();
  EXPECT_NE(bash.Since().find("serve"), std::string::npos) << bash.Since();

  bash.Type("\x15");  // Ctrl-U: clear the line
  bash.Mark();
  bash.Type("kest help ver\t\n");
  EXPECT_TRUE(bash.WaitFor("Usage:\n  kest version [flags]")) << bash.Since();
}

// zsh completes once its completion system is loaded (autoload -U compinit && compinit), from
// the directory that the package installs to.
void expectZshCompletes(const Package& package) {
  Scratch home;
  Terminal zsh("zsh", {"-f", "-i"}, package.env(home.path()));
  // The package's directory stands in for /usr/share/zsh/vendor-completions, which is on
  // Debian's fpath already.
  zsh.Type("PS1='ready%% '; fpath=(" +
           (package.root / "usr/share/zsh/vendor-completions").string() +
           " $fpath); autoload -U compinit && compinit -u -d " +
           (home.path() / "zcompdump").string() + "; print loaded-$((6 * 7))\n");
  ASSERT_TRUE(zsh.WaitFor("loaded-42")) << zsh.Since();

  zsh.Mark();
  zsh.Type("kest se\t");
  EXPECT_TRUE(zsh.WaitFor("setup")) << zsh.Since();
  EXPECT_NE(zsh.Since().find("serve"), std::string::npos) << zsh.Since();

  zsh.Type("\x15");
  zsh.Mark();
  zsh.Type("kest ver\t\n");
  EXPECT_TRUE(zsh.WaitFor(kVersionLine)) << zsh.Since();
}

void expectFishCompletes(const Package& package) {
  Scratch home;
  test::Run run = RunProgram("fish", {"-c", "complete -C 'kest se'"}, package.env(home.path()));
  EXPECT_EQ(run.out,
            "serve\tЗапустить локальный OpenAI-совместимый шлюз с каскадом\n"
            "setup\tВывести готовые настройки для вашей IDE и терминала\n");
  EXPECT_EQ(run.code, 0);
}

void expectManShowsThePage(const Package& package) {
  test::Run man =
      RunProgram("man", {"-l", (package.root / "usr/share/man/man1/kest.1.gz").string()},
                 {"LC_ALL=C.UTF-8", "MANWIDTH=80", "MANPAGER=cat", "PAGER=cat"});
  EXPECT_EQ(man.err, "");
  EXPECT_EQ(man.code, 0);
  EXPECT_EQ(man.out.rfind("KEST(1)", 0), 0u) << man.out;
  for (const char* text : {"\nИМЯ\n", "\nСИНТАКСИС\n", "\nКОМАНДЫ\n", "\nКОД ЗАВЕРШЕНИЯ\n",
                           "\nОКРУЖЕНИЕ\n", "\nФАЙЛЫ\n", "LLAMA_API_KEY", "kest " KEST_VERSION}) {
    EXPECT_NE(man.out.find(text), std::string::npos) << text;
  }
}

// One test, so that the package is made once per run (ctest runs each test in a process of its
// own); each part reports under its own trace.
TEST(DebianPackage, InstallsIntoAScratchRootWhereShellsAndManFindItsFiles) {
  Package package;
  test::Run cpack = RunProgram(KEST_CPACK,
                               {"-G", "DEB", "--config", (kBuild / "CPackConfig.cmake").string(),
                                "-B", (package.scratch.path() / "out").string()},
                               {}, std::chrono::seconds(120));
  ASSERT_EQ(cpack.code, 0) << cpack.out << cpack.err;
  ASSERT_TRUE(fs::exists(package.deb)) << cpack.out;
  test::Run unpack = RunProgram("dpkg-deb", {"-x", package.deb.string(), package.root.string()});
  ASSERT_EQ(unpack.code, 0) << unpack.err;

  struct Part {
    const char* name;
    void (*check)(const Package&);
  };
  const Part parts[] = {
      {"control fields and files", expectControlAndFiles},
      {"dependencies", expectDependencies},
      {"bash", expectBashCompletes},
      {"zsh", expectZshCompletes},
      {"fish", expectFishCompletes},
      {"man", expectManShowsThePage},
  };
  for (const Part& part : parts) {
    SCOPED_TRACE(part.name);
    part.check(package);
  }
}

}  // namespace
}  // namespace kest::test
