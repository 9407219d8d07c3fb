// The URL and authority reader on the inputs where its callers' decisions turn: which part is the
// host that a loopback or origin check looks at, and which shapes are refused.
#include "http/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kest::http {
namespace {

std::string show(const std::optional<URL>& url) {
  if (!url) return "none";
  return "scheme \"" + std::string(url->scheme) + "\" authority \"" + std::string(url->authority) +
         "\" rest \"" + std::string(url->rest) + "\"";
}

std::string show(const std::optional<Authority>& authority) {
  if (!authority) return "none";
  std::string text;
  if (authority->userinfo) text += "userinfo \"" + std::string(*authority->userinfo) + "\" ";
  text += "host \"" + std::string(authority->host) + "\"";
  if (authority->bracketed) text += " bracketed";
  if (authority->port) text += " port \"" + std::string(*authority->port) + "\"";
  return text;
}

TEST(URL, SplitsAtTheSchemeAndTheFirstDelimiterAfterTheAuthority) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/chat/completions?x=1#top",
       R"(scheme "http" authority "127.0.0.1:8080" rest "/v1/chat/completions?x=1#top")"},
      // The scheme is handed over as written; callers compare it without regard to case.
      {"HTTPS://Example.COM", R"(scheme "HTTPS" authority "Example.COM" rest "")"},
      {"http://localhost?model=a/b", R"(scheme "http" authority "localhost" rest "?model=a/b")"},
      {"http://localhost#a/b", R"(scheme "http" authority "localhost" rest "#a/b")"},
      // An '@' after the authority belongs to the path, not to a userinfo.
      {"http://127.0.0.1/x@evil.com", R"(scheme "http" authority "127.0.0.1" rest "/x@evil.com")"},
      {"http://[::1]:8080/", R"(scheme "http" authority "[::1]:8080" rest "/")"},
      {"http:///v1", R"(scheme "http" authority "" rest "/v1")"},
      {"vscode-webview://abc", R"(scheme "vscode-webview" authority "abc" rest "")"},
      // No scheme: a host and port alone, or a path.
      {"localhost:8080/v1", "none"},
      {"http:/localhost", "none"},
      {"", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(show(SplitURL(c.in)), c.want);
  }
}

TEST(URL, ReadsTheHostAndPortOfAnAuthority) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"localhost", R"(host "localhost")"},
      {"Example.COM:8080", R"(host "Example.COM" port "8080")"},
      {"127.0.0.1:08080", R"(host "127.0.0.1" port "08080")"},
      // An empty port is the caller's to refuse or take as the scheme's own.
      {"127.0.0.1:", R"(host "127.0.0.1" port "")"},
      {":80", R"(host "" port "80")"},
      {"", R"(host "")"},
      {"[::1]", R"(host "::1" bracketed)"},
      {"[::1]:8080", R"(host "::1" bracketed port "8080")"},
      {"[::1]:", R"(host "::1" bracketed port "")"},
      {"[]", R"(host "" bracketed)"},
      // A scope stays in the host, for the caller to refuse.
      {"[fe80::1%25eth0]:8080", R"(host "fe80::1%25eth0" bracketed port "8080")"},
      // The host's characters are the caller's to check.
      {"a]b:80", R"(host "a]b" port "80")"},
      // The userinfo runs to the last '@', so a password may hold one; what looks like a loopback
      // host before it is only a user name.
      {"user:p@ss@127.0.0.1:8080", R"(userinfo "user:p@ss" host "127.0.0.1" port "8080")"},
      {"127.0.0.1:8080@evil.com", R"(userinfo "127.0.0.1:8080" host "evil.com")"},
      {"[::1]@evil.com", R"(userinfo "[::1]" host "evil.com")"},
      {"user@[::1]:8080", R"(userinfo "user" host "::1" bracketed port "8080")"},
      {"@localhost", R"(userinfo "" host "localhost")"},
      {"[a@b]", R"(userinfo "[a" host "b]")"},
      // Refused: an IPv6 address without brackets, an unclosed '[', anything but ":port" after
      // the ']', a port that is not all digits.
      {"::1", "none"},
      {"fe80::1%eth0", "none"},
      {"[::1", "none"},
      {"[::1:8080", "none"},
      {"[::1]x", "none"},
      {"[::1]]:80", "none"},
      {"[::1]8080", "none"},
      {"[[::1]]", "none"},
      {"[::1]:80x", "none"},
      {"localhost:http", "none"},
      {"localhost:+80", "none"},
      {"localhost:-1", "none"},
      {"localhost: 80", "none"},
      {"localhost:80:90", "none"},
      {"user@[::1", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(show(ParseAuthority(c.in)), c.want);
  }
}

// A listen address has no userinfo: an '@' there stays in the host.
TEST(URL, HostPortAloneLeavesAnAtSignInTheHost) {
  auto read = ParseHostPort("user@localhost:80");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->host, "user@localhost");
  EXPECT_EQ(read->port, "80");
  EXPECT_FALSE(ParseHostPort("[::1]@x"));
}

}  // namespace
}  // namespace kest::http
