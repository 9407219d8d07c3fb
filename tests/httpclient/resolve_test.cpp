// Where a redirect leads. The Windows build reads a Location by rules of its own
// (http::ResolveReference); libcurl, which the Linux build follows redirects with, is the
// reference it must agree with.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/url.h"
#include "httpclient/curl_api.h"
#include "httpclient/httpclient.h"

namespace kest::httpclient {
namespace {

using curl::api;

// libcurl's reading of `location` against `base`, the fragment left out (neither side sends it).
std::string byLibcurl(const std::string& base, const std::string& location) {
  CURLU* url = api().url();
  std::string out = "none";
  if (api().url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      api().url_set(url, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) ==
          CURLUE_OK) {
    char* text = nullptr;
    if (api().url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
      out = text;
      api().free(text);
      out = out.substr(0, out.find('#'));
    }
  }
  api().url_cleanup(url);
  return out;
}

TEST(ResolveReference, AgreesWithLibcurl) {
  ASSERT_TRUE(Load().ok());
  const std::string base = "http://a.test:8080/b/c/d;p?q=1";
  struct Case {
    std::string location, want;
  };
  const Case cases[] = {
      // RFC 3986's own examples, against a base of the same shape.
      {"g", "http://a.test:8080/b/c/g"},
      {"./g", "http://a.test:8080/b/c/g"},
      {"g/", "http://a.test:8080/b/c/g/"},
      {"/g", "http://a.test:8080/g"},
      {"//other.test/g", "http://other.test/g"},
      {"?y", "http://a.test:8080/b/c/d;p?y"},
      {"g?y", "http://a.test:8080/b/c/g?y"},
      {"g#s", "http://a.test:8080/b/c/g"},
      {".", "http://a.test:8080/b/c/"},
      {"./", "http://a.test:8080/b/c/"},
      {"..", "http://a.test:8080/b/"},
      {"../", "http://a.test:8080/b/"},
      {"../g", "http://a.test:8080/b/g"},
      {"../..", "http://a.test:8080/"},
      {"../../g", "http://a.test:8080/g"},
      {"../../../g", "http://a.test:8080/g"},
      {"/./g", "http://a.test:8080/g"},
      {"/../g", "http://a.test:8080/g"},
      {"g.", "http://a.test:8080/b/c/g."},
      {"..g", "http://a.test:8080/b/c/..g"},
      {"./../g", "http://a.test:8080/b/g"},
      {"g/./h", "http://a.test:8080/b/c/g/h"},
      {"g/../h", "http://a.test:8080/b/c/h"},
      // What servers send: absolute URLs, other schemes, the landing page of a login.
      {"https://secure.test/x?y=1", "https://secure.test/x?y=1"},
      {"http://127.0.0.1:9/v1/models", "http://127.0.0.1:9/v1/models"},
      {"/landed?q=1", "http://a.test:8080/landed?q=1"},
      // Bytes a request line cannot carry.
      {"/with space", "http://a.test:8080/with%20space"},
      {"/caf\xc3\xa9", "http://a.test:8080/caf%c3%a9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(http::ResolveReference(base, c.location).value_or("none"), c.want);
    EXPECT_EQ(byLibcurl(base, c.location), c.want);
  }
  // A base without a path reads a relative Location from the root.
  EXPECT_EQ(http::ResolveReference("http://a.test", "g").value_or("none"), "http://a.test/g");
  EXPECT_EQ(byLibcurl("http://a.test", "g"), "http://a.test/g");
}

}  // namespace
}  // namespace kest::httpclient
